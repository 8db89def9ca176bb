'use strict';
// Placeholder page script: shows that the page and its bridge are loaded.
document.getElementById('status').textContent =
  window.velto !== undefined ? 'Hazır.' : 'Sayfa köprüsü bulunamadı.';
