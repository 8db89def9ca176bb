'use strict';
// The page's main script: shared helpers, the menu, sharing this computer and
// the settings. Sections are grouped by screen; the start-up section at the
// end wires each screen's controls and subscribes to the back end's events.
//
// Every text that comes from the back end, another computer or a server is
// written with textContent, never as markup.

// ---- Shared helpers -------------------------------------------------------

// Where the page looks when nothing else has been stored in local storage.
const DEFAULT_RELAY = 'relay.velto.example:21116';
const DEFAULT_ACCOUNTS_BASE = 'https://velto.example';

const $ = (id) => document.getElementById(id);

// A command of the back end: resolves with its JSON result, rejects with the
// back end's error value (a display text).
async function invoke(command, args = {}) {
  return window.velto.invoke(command, args);
}

// Subscribes to a back-end event; the handler receives {payload}.
async function listen(event, handler) {
  return window.velto.listen(event, handler);
}

// A new binary channel for a command argument; `onmessage` gets each message.
function newPageChannel(onmessage) {
  return new window.velto.Channel(onmessage);
}

// The stored text under `key`, or `fallback` when it is absent, empty or unreadable.
function stored(key, fallback) {
  try {
    const value = window.localStorage.getItem(key);
    return typeof value === 'string' && value !== '' ? value : fallback;
  } catch (error) {
    return fallback;
  }
}

// Writes `value` under `key`; a failing storage drops the write.
function store(key, value) {
  try {
    window.localStorage.setItem(key, value);
  } catch (error) {
    // The value lasts as long as the page holds it.
  }
}

function relay() {
  return stored('relay', DEFAULT_RELAY);
}

function setText(id, text) {
  $(id).textContent = text;
}

// The own entry of a lookup table, so that names like "constructor" find nothing.
function lookup(table, key) {
  return Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined;
}

function openModal(dialog) {
  if (!dialog.open) {
    dialog.showModal();
  }
}

function closeModal(dialog) {
  if (dialog.open) {
    dialog.close();
  }
}

const ignore = () => {};

const permissionNames = {
  control: 'Klavye ve fare kontrolü',
  elevated: 'Yönetici yetkisi',
};

// ---- Platform -------------------------------------------------------------

// The drag strips show only where the window draws its content under the title bar.
function markPlatform() {
  const platform = navigator.platform || navigator.userAgent || '';
  if (platform.includes('Mac')) {
    document.body.classList.add('mac');
  }
}

// ---- Menu -----------------------------------------------------------------

function showPage(name) {
  for (const item of document.querySelectorAll('.nav-item')) {
    item.classList.toggle('active', item.dataset.page === name);
  }
  for (const page of document.querySelectorAll('.page')) {
    page.hidden = page.dataset.page !== name;
  }
}

function wireMenu() {
  for (const item of document.querySelectorAll('.nav-item')) {
    item.addEventListener('click', () => showPage(item.dataset.page));
  }
}

// ---- Copy buttons ---------------------------------------------------------

const COPY_RESET_MS = 1500;

async function copyValue(button) {
  const source = $(button.dataset.copy);
  const text = source === null ? '' : source.textContent.trim();
  if (text === '' || text === '—') {
    return;
  }
  try {
    await navigator.clipboard.writeText(text);
    button.title = 'Kopyalandı';
  } catch (error) {
    // The value stays selectable by hand.
  }
  setTimeout(() => {
    button.title = 'Kopyala';
  }, COPY_RESET_MS);
}

function wireCopyButtons() {
  for (const button of document.querySelectorAll('.copy')) {
    button.addEventListener('click', () => copyValue(button));
  }
}

// ---- Sharing: "Bu bilgisayar" ---------------------------------------------

function showShareStatus(text) {
  setText('share-status', text);
}

function setSharing(on) {
  $('share-status').classList.toggle('on', on);
  $('share-dot').hidden = !on;
  $('share-start').hidden = on;
  $('share-stop').hidden = !on;
  $('view-only').disabled = on;
  if (!on) {
    setText('my-id', '—');
    setText('my-code', '—');
    $('session-end').hidden = true;
  }
}

async function startSharing() {
  showShareStatus('Sunucuya bağlanılıyor…');
  try {
    await invoke('start_sharing', {
      relay: relay(),
      viewOnly: $('view-only').checked,
      deviceName: $('device-name').value,
    });
    setSharing(true);
  } catch (error) {
    showShareStatus(String(error));
  }
}

function permissionName(kind) {
  return lookup(permissionNames, kind) ?? String(kind);
}

// Host events by kind: each does its part and may give the status line's text.
const hostMessages = {
  online(payload) {
    setText('my-id', String(payload.id));
    return 'Bağlantı bekleniyor. ID ve kodu yalnızca güvendiğiniz kişiye verin.';
  },
  offline(payload) {
    return 'Sunucuya ulaşılamıyor, yeniden deneniyor (' + String(payload.error ?? '') + ').';
  },
  code(payload) {
    setText('my-code', String(payload.code));
    return undefined;
  },
  wrongCode() {
    return 'Biri yanlış kod denedi.';
  },
  wrongPassword() {
    return 'Biri yanlış parola denedi.';
  },
  lockedOut() {
    return 'Çok fazla yanlış kod denendi. Paylaşım durduruldu.';
  },
  passwordLockedOut() {
    $('password-reenable').hidden = false;
    refreshPasswordStatus(
      'Çok fazla yanlış parola denendi; parolayla erişim kapatıldı. ' +
        "Ayarlar'dan yeniden açabilirsiniz.",
    );
    return 'Çok fazla yanlış parola denendi. Parolayla erişim kapatıldı (kod çalışmaya devam ediyor).';
  },
  ask() {
    openModal($('approve'));
    return 'Biri bağlanmak istiyor.';
  },
  askPermission(payload) {
    setText('permission-ask-kind', permissionName(payload.permission));
    openModal($('permission-ask'));
    return 'Bağlı kişi ek yetki istiyor.';
  },
  started(payload) {
    $('session-end').hidden = false;
    return payload.password === true
      ? 'Oturum açık (kalıcı parola ile): ekranınız paylaşılıyor.'
      : 'Oturum açık: ekranınız paylaşılıyor.';
  },
  ended() {
    $('session-end').hidden = true;
    closeModal($('permission-ask'));
    return 'Oturum bitti. Kod yenilendi.';
  },
  stopped() {
    setSharing(false);
    return 'Paylaşım kapalı.';
  },
  account(payload) {
    switch (payload.state) {
      case 'bound':
        if (typeof renderMine === 'function') {
          renderMine();
        }
        return undefined;
      case 'disabled':
        return 'Bu sunucuda hesap özellikleri kapalı; bilgisayar “Bilgisayarlarım” listesine eklenmedi.';
      case 'rejected':
        return 'Sunucu hesap doğrulamasını kabul etmedi; yenileniyor.';
      default:
        return undefined;
    }
  },
};

function onHostEvent(event) {
  const payload = event.payload ?? {};
  const handler = lookup(hostMessages, payload.kind);
  if (handler === undefined) {
    return;
  }
  const text = handler(payload);
  if (text !== undefined) {
    showShareStatus(text);
  }
}

function wireSharing() {
  $('share-start').addEventListener('click', startSharing);
  $('share-stop').addEventListener('click', () => invoke('stop_sharing').catch(ignore));
  $('session-end').addEventListener('click', () => invoke('end_session').catch(ignore));
}

// ---- Approval and permission dialogs --------------------------------------

// The dialog's two buttons and Escape each close it and send one answer.
function wireQuestion(dialog, allowButton, denyButton, command) {
  const answer = (allow) => {
    closeModal(dialog);
    invoke(command, { allow }).catch(ignore);
  };
  allowButton.addEventListener('click', () => answer(true));
  denyButton.addEventListener('click', () => answer(false));
  dialog.addEventListener('cancel', () => invoke(command, { allow: false }).catch(ignore));
}

function wireQuestions() {
  wireQuestion($('approve'), $('allow'), $('deny'), 'answer_approval');
  wireQuestion(
    $('permission-ask'),
    $('permission-allow'),
    $('permission-deny'),
    'answer_permission',
  );
}

// ---- Settings: permanent password -----------------------------------------

// A password call is running: further clicks send nothing until it answers.
let passwordBusy = false;

function showPasswordStatus(text) {
  setText('password-status', text);
}

async function refreshPasswordStatus(message) {
  let set = false;
  try {
    set = (await invoke('password_status')) === true;
  } catch (error) {
    set = false;
  }
  $('password-clear').hidden = !set;
  setText('password-save', set ? 'Parolayı değiştir' : 'Parolayı kaydet');
  showPasswordStatus(
    message ??
      (set
        ? 'Kalıcı parola ayarlı: parolayla gelen bağlantılar onay sormadan kabul edilir.'
        : 'Kalıcı parola ayarlı değil.'),
  );
}

function setPasswordBusy(busy) {
  passwordBusy = busy;
  for (const id of ['password-save', 'password-clear', 'password-reenable']) {
    $(id).disabled = busy;
  }
}

// Runs one password call unless one is already running.
async function passwordCall(work) {
  if (passwordBusy) {
    return;
  }
  setPasswordBusy(true);
  try {
    await work();
  } finally {
    setPasswordBusy(false);
  }
}

function savePassword() {
  const password = $('password-new').value;
  if (passwordBusy) {
    return;
  }
  if (password !== $('password-repeat').value) {
    showPasswordStatus('İki parola aynı değil.');
    return;
  }
  passwordCall(async () => {
    try {
      await invoke('set_password', { password });
    } catch (error) {
      showPasswordStatus(String(error));
      return;
    }
    $('password-new').value = '';
    $('password-repeat').value = '';
    $('password-reenable').hidden = true;
    await refreshPasswordStatus('Parola kaydedildi.');
  });
}

function clearPassword() {
  passwordCall(async () => {
    try {
      await invoke('clear_password');
    } catch (error) {
      showPasswordStatus(String(error));
      return;
    }
    $('password-reenable').hidden = true;
    await refreshPasswordStatus('Parola kaldırıldı: parolayla bağlanılamaz.');
  });
}

function reenablePassword() {
  passwordCall(async () => {
    try {
      await invoke('reenable_password');
    } catch (error) {
      return;
    }
    $('password-reenable').hidden = true;
    await refreshPasswordStatus();
  });
}

function wirePassword() {
  $('password-save').addEventListener('click', savePassword);
  $('password-clear').addEventListener('click', clearPassword);
  $('password-reenable').addEventListener('click', reenablePassword);
}

// ---- Start-up -------------------------------------------------------------

function start() {
  markPlatform();
  wireMenu();
  wireCopyButtons();
  wireSharing();
  wireQuestions();
  wirePassword();
  listen('host-event', onHostEvent).catch(ignore);
  refreshPasswordStatus();
}

start();
