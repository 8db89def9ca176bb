'use strict';
// The page's main script: shared helpers, the menu, sharing this computer and
// the settings. Sections are grouped by screen; the start-up section at the
// end wires each screen's controls and subscribes to the back end's events.
//
// Every text that comes from the back end, another computer or a server is
// written with textContent, never as markup.

// ---- Shared helpers -------------------------------------------------------

// Where the page looks when nothing else has been stored in local storage; the
// build fills in its settings VELTO_RELAY and VELTO_ACCOUNT_DOMAIN.
const DEFAULT_RELAY = '@VELTO_RELAY@';
const DEFAULT_ACCOUNTS_BASE = 'https://@VELTO_ACCOUNT_DOMAIN@';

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
// With `lend`, each message's buffer is the handler's only while it runs: the
// bridge fills it again with a later message instead of clearing a new one, so
// the handler keeps nothing of it.
function newPageChannel(onmessage, lend = false) {
  return new window.velto.Channel(onmessage, { lend });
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

// ---- Focus ------------------------------------------------------------------

// The element of the screen now shown that the keyboard starts from: the remote
// screen while viewing; on "Bu bilgisayar" the session or sharing button that
// shows; on "Bağlan" the ID field; elsewhere the menu item of the page.
function homeFocus() {
  if (viewing()) {
    return $('screen');
  }
  const page = document.querySelector('.page:not([hidden])');
  switch (page?.dataset.page) {
    case 'share':
      return ['session-end', 'share-stop', 'share-start'].map($).find((button) => !button.hidden);
    case 'connect':
      return $('remote-id');
    default:
      return document.querySelector('.nav-item.active');
  }
}

// Gives the focus to the screen's starting element when the element that had
// it has gone (hidden with its screen or on its own): otherwise the focus
// falls back to the page itself, where Tab first walks the window's edge and a
// keyboard user loses their place. A focus that is still on something shown
// stays where it is, and an open dialog keeps its own.
function keepFocus() {
  if (document.querySelector('dialog[open]') !== null) {
    return;
  }
  const active = document.activeElement;
  if (active === null || active === document.body || active.getClientRects().length === 0) {
    homeFocus()?.focus();
  }
}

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
    const active = item.dataset.page === name;
    item.classList.toggle('active', active);
    if (active) {
      item.setAttribute('aria-current', 'page');
    } else {
      item.removeAttribute('aria-current');
    }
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
  keepFocus();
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
    keepFocus();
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

// A closed dialog gives the focus back to what had it before; when that has
// gone meanwhile, the screen's starting element takes it.
function wireDialogFocus() {
  for (const dialog of document.querySelectorAll('dialog')) {
    dialog.addEventListener('close', () => setTimeout(keepFocus, 0));
  }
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

// ---- Connecting: the connect form -------------------------------------------

// A connect call is running; a second one is not started meanwhile.
let connecting = false;
// The "ended" reason that arrived while a connect call was still running, so
// that its late success does not open a viewer for a session already over.
let endedWhileConnecting = null;

function checkedAuthMode() {
  const checked = document.querySelector('input[name="auth-mode"]:checked');
  return checked === null ? 'code' : checked.value;
}

function setAuthMode(mode) {
  const password = mode === 'password';
  for (const radio of document.querySelectorAll('input[name="auth-mode"]')) {
    radio.checked = radio.value === mode;
  }
  const secret = $('remote-secret');
  setText('secret-label', password ? 'Parola' : 'Kod');
  secret.type = password ? 'password' : 'text';
  secret.placeholder = password ? 'Kalıcı parola' : 'ABCD-2345';
  secret.setAttribute('autocapitalize', password ? 'off' : 'characters');
  $('remember-row').hidden = !password;
  if (!password) {
    $('remember').checked = false;
  }
}

function setConnecting(running) {
  connecting = running;
  $('connect-button').disabled = running;
}

// Starts a connection from the form; `useSaved` signs in with the saved password.
async function connect(useSaved) {
  if (connecting) {
    return;
  }
  setConnecting(true);
  endedWhileConnecting = null;
  setText('connect-error', '');
  const mode = useSaved ? 'password' : checkedAuthMode();
  // Nothing of the computer seen last may show while this one is asked.
  resetViewer(mode === 'code' ? WAITING_FOR_APPROVAL : WAITING_FOR_PICTURE);
  const frames = newPageChannel(onFrameMessage, true);
  resetPermissions();
  try {
    await invoke('connect', {
      relay: relay(),
      id: $('remote-id').value,
      mode,
      secret: useSaved ? '' : $('remote-secret').value,
      remember: !useSaved && mode === 'password' && $('remember').checked,
      frames,
    });
    $('remote-secret').value = '';
    $('remember').checked = false;
    if (endedWhileConnecting === null) {
      showViewer();
    } else {
      resetViewer('');
      setText('connect-error', endedWhileConnecting);
    }
  } catch (error) {
    setText('connect-error', String(error));
  } finally {
    endedWhileConnecting = null;
    setConnecting(false);
  }
}

function wireConnectForm() {
  $('connect-form').addEventListener('submit', (event) => {
    event.preventDefault();
    connect(false);
  });
  for (const radio of document.querySelectorAll('input[name="auth-mode"]')) {
    radio.addEventListener('change', () => setAuthMode(checkedAuthMode()));
  }
}

// ---- Viewing: frame messages on the canvas ----------------------------------

const FRAME_HEADER = 16;
const RECT_HEADER = 16;

// The byte view of a channel message, or null for anything that is not bytes.
function frameBytes(message) {
  if (message instanceof ArrayBuffer) {
    return new Uint8Array(message);
  }
  if (ArrayBuffer.isView(message)) {
    return new Uint8Array(message.buffer, message.byteOffset, message.byteLength);
  }
  return null;
}

// The rectangles of a frame message as {x, y, w, h, at}, or null when the
// message is shorter than its header or than its rectangles claim.
function frameRects(view, count) {
  const rects = [];
  let at = FRAME_HEADER;
  for (let i = 0; i < count; i++) {
    if (view.byteLength - at < RECT_HEADER) {
      return null;
    }
    const rect = {
      x: view.getUint32(at, true),
      y: view.getUint32(at + 4, true),
      w: view.getUint32(at + 8, true),
      h: view.getUint32(at + 12, true),
      at: at + RECT_HEADER,
    };
    const size = rect.w * rect.h * 4;
    if (view.byteLength - rect.at < size) {
      return null;
    }
    rects.push(rect);
    at = rect.at + size;
  }
  return rects;
}

// Draws one frame message (little-endian words: width, height, keyframe flag,
// rectangle count, then per rectangle x, y, w, h and its RGBA rows) straight
// from the received bytes; a malformed message is dropped whole.
function drawFrame(message) {
  const bytes = frameBytes(message);
  if (bytes === null || bytes.byteLength < FRAME_HEADER) {
    return;
  }
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const rects = frameRects(view, view.getUint32(12, true));
  if (rects === null) {
    return;
  }
  const canvas = $('screen');
  const width = view.getUint32(0, true);
  const height = view.getUint32(4, true);
  if (canvas.width !== width || canvas.height !== height) {
    canvas.width = width;
    canvas.height = height;
  }
  const context = canvas.getContext('2d');
  for (const rect of rects) {
    if (rect.w === 0 || rect.h === 0) {
      continue;
    }
    const pixels = new Uint8ClampedArray(
      bytes.buffer,
      bytes.byteOffset + rect.at,
      rect.w * rect.h * 4,
    );
    context.putImageData(new ImageData(pixels, rect.w, rect.h), rect.x, rect.y);
  }
  if (!pictureShown) {
    picturesArrive();
  }
}

function onFrameMessage(message) {
  drawFrame(message);
}

// ---- Viewing: the overlay and its bar ---------------------------------------

const BAR_HIDE_MS = 2500;
const BAR_REVEAL_PX = 70;

let barTimer = null;

const WAITING_FOR_APPROVAL = 'Karşı tarafın onayı bekleniyor…';
const WAITING_FOR_PICTURE = 'Karşı tarafın ekranı bekleniyor…';

// A picture of this connection has been drawn; until then the stage says what
// it waits for and the bar shows no live mark.
let pictureShown = false;
// What the stage says until the first picture.
let waitingText = '';

function viewing() {
  return !$('viewer').hidden;
}

function barHasFocus() {
  return $('viewer-bar').contains(document.activeElement);
}

// Empties the viewer for a new connection (`waiting`: what it waits for) or
// for none (the empty text): no picture, name or monitor of an earlier one.
function resetViewer(waiting) {
  const canvas = $('screen');
  // A new size clears the canvas and gives up its memory.
  canvas.width = 0;
  canvas.height = 0;
  setText('remote-name', '');
  $('monitor').replaceChildren();
  $('monitor').hidden = true;
  pictureShown = false;
  waitingText = waiting;
  $('live-dot').hidden = true;
  $('stage-note').hidden = false;
  setText('viewer-status', '');
}

function picturesArrive() {
  pictureShown = true;
  $('live-dot').hidden = false;
  $('stage-note').hidden = true;
  setText('viewer-status', '');
}

function hideBarLater() {
  const bar = $('viewer-bar');
  if ($('permission-menu').open || bar.matches(':hover') || barHasFocus()) {
    return;
  }
  bar.classList.add('hidden');
}

function showBar() {
  $('viewer-bar').classList.remove('hidden');
  clearTimeout(barTimer);
  barTimer = setTimeout(() => {
    barTimer = null;
    hideBarLater();
  }, BAR_HIDE_MS);
}

function showViewer() {
  $('home').hidden = true;
  $('viewer').hidden = false;
  // Written once the status line shows, so that a screen reader announces it.
  if (!pictureShown) {
    setText('viewer-status', waitingText);
  }
  $('screen').focus();
  showBar();
}

function leaveViewer() {
  releaseHeld();
  pendingMove = null;
  $('viewer').hidden = true;
  $('home').hidden = false;
  resetViewer('');
  keepFocus();
  window.velto.window.setFullscreen(false).catch(ignore);
}

// The first control of the bar that shows.
function firstBarControl() {
  return [...$('viewer-bar').querySelectorAll('select, summary, button')].find(
    (control) => control.getClientRects().length > 0,
  );
}

// The keyboard chord: from the remote screen to the bar, from the bar back.
function switchKeyboard() {
  if (barHasFocus()) {
    giveKeyboardBack();
    return;
  }
  showBar();
  firstBarControl()?.focus();
}

function giveKeyboardBack() {
  $('permission-menu').open = false;
  $('screen').focus();
}

async function toggleFullscreen() {
  let full = false;
  try {
    full = (await window.velto.window.isFullscreen()) === true;
  } catch (error) {
    full = false;
  }
  window.velto.window.setFullscreen(!full).catch(ignore);
}

// ---- Viewing: permissions ---------------------------------------------------

const PERMISSION_NOTE =
  'Yönetici yetkisi (UAC, korumalı pencereler) için bir sistem hizmeti gerekiyor; henüz yok.';

const denyText = {
  declined: 'Karşı taraf izin vermedi.',
  unsupported: 'Bu bilgisayar bu yetkiyi henüz veremiyor: bunun için bir sistem hizmeti gerekiyor.',
  pending: 'Önceki istek hâlâ yanıt bekliyor.',
};

const requestNotes = {
  control: 'İstek gönderildi; karşı tarafın onaylaması bekleniyor.',
  elevated: 'İstek gönderildi.',
};

let permissions = { control: true, elevated: false };

function showPermissions() {
  setText('permission-control-state', permissions.control ? 'Var' : 'Yok');
  $('permission-control').hidden = permissions.control;
  setText('permission-elevated-state', permissions.elevated ? 'Var' : 'Henüz yok');
  $('permission-elevated').hidden = false;
  $('view-only-badge').hidden = permissions.control;
}

function resetPermissions() {
  permissions = { control: true, elevated: false };
  setText('permission-note', PERMISSION_NOTE);
  $('permission-menu').open = false;
  showPermissions();
}

async function requestPermission(kind) {
  setText('permission-note', requestNotes[kind]);
  try {
    await invoke('request_permission', { kind });
  } catch (error) {
    setText('permission-note', String(error));
  }
}

// ---- Viewing: events from the viewer session --------------------------------

function monitorLabel(monitor, index) {
  const name = typeof monitor.name === 'string' && monitor.name !== ''
    ? monitor.name
    : 'Ekran ' + String(index + 1);
  return name + ' (' + String(monitor.width) + '×' + String(monitor.height) + ')';
}

function showInfo(info) {
  setText('remote-name', String(info.name ?? '') + ' · ' + String(info.os ?? ''));
  const list = $('monitor');
  const monitors = Array.isArray(info.monitors) ? info.monitors : [];
  const options = monitors.map((monitor, index) => {
    const option = document.createElement('option');
    option.value = String(index);
    option.textContent = monitorLabel(monitor ?? {}, index);
    option.selected = index === info.shared;
    return option;
  });
  list.replaceChildren(...options);
  list.hidden = monitors.length < 2;
}

const viewerEvents = {
  info(payload) {
    showInfo(payload.info ?? {});
  },
  permissions(payload) {
    permissions = { control: payload.control === true, elevated: payload.elevated === true };
    showPermissions();
  },
  permissionAnswer(payload) {
    const answer = payload.granted === true
      ? 'izin verildi.'
      : lookup(denyText, payload.reason) ?? 'izin verilmedi.';
    setText('permission-note', permissionName(payload.permission) + ': ' + answer);
    $('permission-menu').open = true;
  },
  ended(payload) {
    const reason = String(payload.reason ?? '');
    if (connecting) {
      endedWhileConnecting = reason;
      return;
    }
    leaveViewer();
    setText('connect-error', reason);
  },
};

function onViewerEvent(event) {
  const payload = event.payload ?? {};
  const handler = lookup(viewerEvents, payload.kind);
  if (handler !== undefined) {
    handler(payload);
  }
}

// ---- Viewing: input ---------------------------------------------------------

const WHEEL_SCALE = [1, 40, 400];
// The bit of MouseEvent.buttons for each MouseEvent.button.
const BUTTON_BITS = [1, 4, 2, 8, 16];

let pendingMove = null;
// Buttons and keys pressed on the remote side and not yet released there:
// released when the window loses focus or the viewer closes. Keys are held by
// their physical code with the key value their press sent.
const heldButtons = new Set();
const heldKeys = new Map();
// Control and Alt pressed while the remote screen has the keyboard and not
// sent yet, by physical code with their key value: they go out with the next
// other key, button or wheel turn, or when they are let go alone, but never
// when they turn out to be part of the chord that takes the keyboard back.
const pendingModifiers = new Map();

// Sends one input record; false when it is dropped for want of control.
function send(record) {
  if (!permissions.control) {
    return false;
  }
  invoke('send_input', { event: record }).catch(ignore);
  return true;
}

function pointerPosition(event) {
  const box = $('screen').getBoundingClientRect();
  return {
    x: (event.clientX - box.left) / box.width,
    y: (event.clientY - box.top) / box.height,
  };
}

function sendPendingMove() {
  if (pendingMove !== null) {
    send({ type: 'move', x: pendingMove.x, y: pendingMove.y });
    pendingMove = null;
  }
}

function sendButton(button, down) {
  if (down) {
    heldButtons.add(button);
  } else {
    heldButtons.delete(button);
  }
  send({ type: 'button', button, down });
}

// Sends the Control and Alt presses held back so far, in the order pressed.
function sendPendingModifiers() {
  for (const [code, key] of pendingModifiers) {
    if (send({ type: 'key', key, down: true })) {
      heldKeys.set(code, key);
    }
  }
  pendingModifiers.clear();
}

function releaseHeld() {
  pendingModifiers.clear();
  for (const button of [...heldButtons]) {
    sendButton(button, false);
  }
  for (const code of [...heldKeys.keys()]) {
    releaseKey(code);
  }
}

function onPointerMove(event) {
  if (!viewing()) {
    return;
  }
  // A press or release of a further button while one is held comes as a move.
  if (event.button >= 0) {
    const down = (event.buttons & (BUTTON_BITS[event.button] ?? 0)) !== 0;
    sendPendingModifiers();
    sendPendingMove();
    pendingMove = pointerPosition(event);
    sendPendingMove();
    sendButton(event.button, down);
    return;
  }
  if (pendingMove === null) {
    requestAnimationFrame(sendPendingMove);
  }
  pendingMove = pointerPosition(event);
}

function onPointerDown(event) {
  if (!viewing()) {
    return;
  }
  event.preventDefault();
  const canvas = $('screen');
  canvas.focus();
  // The release then reaches the canvas wherever the pointer is.
  canvas.setPointerCapture(event.pointerId);
  const position = pointerPosition(event);
  pendingMove = null;
  sendPendingModifiers();
  send({ type: 'move', x: position.x, y: position.y });
  sendButton(event.button, true);
}

function onPointerUp(event) {
  if (!viewing()) {
    return;
  }
  event.preventDefault();
  sendButton(event.button, false);
}

function onWheel(event) {
  if (!viewing()) {
    return;
  }
  event.preventDefault();
  sendPendingModifiers();
  const scale = WHEEL_SCALE[event.deltaMode] ?? 1;
  send({ type: 'wheel', dx: event.deltaX * scale, dy: event.deltaY * scale });
}

// Keys work the page, not the remote screen, while the focus is in the bar or
// in a dialog (a question asked while viewing).
function keyIgnored(event) {
  return (
    !viewing() ||
    event.isComposing ||
    event.keyCode === 229 ||
    barHasFocus() ||
    document.activeElement?.closest('dialog') != null
  );
}

// Ctrl+Alt+Home: the chord that takes the keyboard back from the remote
// screen. Remote desktop users know it from the Windows client's connection
// bar, and neither desktops nor programs bind it, while a single key such as F8
// has uses of its own at the other end.
function isChord(event) {
  return (
    event.type === 'keydown' &&
    event.key === 'Home' &&
    event.ctrlKey &&
    event.altKey &&
    !event.shiftKey &&
    !event.metaKey
  );
}

function deferred(event) {
  return event.key === 'Control' || event.key === 'Alt';
}

// Keys of the page itself while viewing: the chord, and Escape in the bar.
// True when the key was one of them.
function viewerShortcut(event) {
  if (!viewing() || document.activeElement?.closest('dialog') != null) {
    return false;
  }
  if (isChord(event)) {
    event.preventDefault();
    pendingModifiers.clear();
    // A chord held down switches once, not to and fro with every repeat.
    if (!event.repeat) {
      switchKeyboard();
    }
    return true;
  }
  if (event.type === 'keydown' && event.key === 'Escape' && barHasFocus()) {
    event.preventDefault();
    giveKeyboardBack();
    return true;
  }
  return false;
}

// Releases the key held under physical `code` with the text its press sent.
function releaseKey(code) {
  const key = heldKeys.get(code);
  heldKeys.delete(code);
  send({ type: 'key', key, down: false });
}

function onKey(event) {
  if (viewerShortcut(event)) {
    return;
  }
  const down = event.type === 'keydown';
  const held = heldKeys.has(event.code);
  // A key pressed on the canvas is released at the other end whatever has the
  // focus when it comes up, or it would stay held there.
  if (keyIgnored(event) && (down || !held)) {
    if (!down) {
      pendingModifiers.delete(event.code);
    }
    return;
  }
  event.preventDefault();
  if (down && deferred(event) && !held) {
    if (!pendingModifiers.has(event.code)) {
      pendingModifiers.set(event.code, event.key);
    }
    return;
  }
  // Any other key, or a held-back modifier let go alone, sends those held back first.
  if (down || pendingModifiers.has(event.code)) {
    sendPendingModifiers();
  }
  // A release names the key by the text its press sent, never by its own: a
  // layout switch, an on-screen keyboard's borrowed key or a modifier let go
  // first can give it another text, and the other end would then release a
  // key it never pressed and keep the pressed one down. A release whose press
  // was never sent has nothing to release there.
  if (!down) {
    if (heldKeys.has(event.code)) {
      releaseKey(event.code);
    }
    return;
  }
  // A held key that repeats with another text (a modifier changed meanwhile)
  // lets its earlier text go first, so that every press sent has its release.
  if (held && heldKeys.get(event.code) !== event.key) {
    releaseKey(event.code);
  }
  if (send({ type: 'key', key: event.key, down: true })) {
    heldKeys.set(event.code, event.key);
  }
}

function onTopApproach(event) {
  if (viewing() && event.clientY < BAR_REVEAL_PX) {
    showBar();
  }
}

// ---- Viewing: wiring --------------------------------------------------------

function wireViewer() {
  const canvas = $('screen');
  canvas.addEventListener('pointermove', onPointerMove);
  canvas.addEventListener('pointerdown', onPointerDown);
  canvas.addEventListener('pointerup', onPointerUp);
  canvas.addEventListener('contextmenu', (event) => event.preventDefault());
  canvas.addEventListener('wheel', onWheel, { passive: false });
  window.addEventListener('keydown', onKey);
  window.addEventListener('keyup', onKey);
  window.addEventListener('blur', releaseHeld);
  document.addEventListener('mousemove', onTopApproach);
  // The bar shows while it has the focus and hides after the usual time when it
  // has lost it.
  const bar = $('viewer-bar');
  bar.addEventListener('focusin', showBar);
  bar.addEventListener('focusout', (event) => {
    if (viewing() && !bar.contains(event.relatedTarget)) {
      showBar();
    }
  });
  $('fullscreen').addEventListener('click', toggleFullscreen);
  $('disconnect').addEventListener('click', () => {
    releaseHeld();
    invoke('disconnect').catch(ignore);
  });
  $('monitor').addEventListener('change', () => {
    invoke('select_monitor', { index: Number($('monitor').value) }).catch(ignore);
  });
  $('permission-control').addEventListener('click', () => requestPermission('control'));
  $('permission-elevated').addEventListener('click', () => requestPermission('elevated'));
}

// ---- Connecting: the lists of computers -------------------------------------

// The item whose name the rename dialog is editing, or null.
let renaming = null;

const collator = new Intl.Collator('tr');
const dateFormat = new Intl.DateTimeFormat('tr-TR');

// How long ago Unix second `t` was, as the lists show it.
function relativeTime(t) {
  const seconds = Math.max(0, Date.now() / 1000 - t);
  if (seconds < 60) {
    return 'az önce';
  }
  if (seconds < 3600) {
    return String(Math.floor(seconds / 60)) + ' dk önce';
  }
  if (seconds < 86400) {
    return String(Math.floor(seconds / 3600)) + ' sa önce';
  }
  if (seconds < 30 * 86400) {
    return String(Math.floor(seconds / 86400)) + ' gün önce';
  }
  return dateFormat.format(new Date(t * 1000));
}

function nonEmpty(value) {
  return typeof value === 'string' && value !== '' ? value : null;
}

function favoriteKey(item) {
  return nonEmpty(item.nickname) ?? String(item.name ?? '');
}

// Runs a row's command; its error goes under the connect form, and the lists
// are drawn again as the back end now holds them.
async function rowCommand(command, args) {
  try {
    await invoke(command, args);
  } catch (error) {
    setText('connect-error', String(error));
  }
  await renderComputers();
}

function openRename(item) {
  const dialog = $('rename');
  renaming = item;
  // A cancelled dialog must not find the return value of the one before it.
  dialog.returnValue = '';
  $('rename-input').value = nonEmpty(item.nickname) ?? '';
  openModal(dialog);
}

// Enter in the field saves, as "Kaydet" does; the form's first button is the
// cancelling one, which a plain submit would pick.
function onRenameKey(event) {
  if (event.key === 'Enter' && !event.isComposing) {
    event.preventDefault();
    $('rename').close('ok');
  }
}

function onRenameClosed() {
  const item = renaming;
  renaming = null;
  if (item !== null && $('rename').returnValue === 'ok') {
    rowCommand('set_nickname', { id: item.id, nickname: $('rename-input').value });
  }
}

function pickComputer(item) {
  $('remote-id').value = String(item.display ?? '');
  if (item.savedPassword === true) {
    setAuthMode('password');
    $('remote-secret').value = '';
    connect(true);
  } else {
    $('remote-secret').focus();
  }
}

function pickButton(item) {
  const button = document.createElement('button');
  button.type = 'button';
  button.className = 'pick';
  button.dataset.kind = 'pick';
  button.title = item.savedPassword === true ? 'Kayıtlı parolayla bağlan' : "ID'yi doldur";
  const title = document.createElement('span');
  title.className = 'title';
  title.textContent =
    nonEmpty(item.nickname) ?? nonEmpty(item.name) ?? String(item.display ?? '');
  const detail = document.createElement('small');
  const lastConnected = Number(item.lastConnected);
  detail.textContent = [
    nonEmpty(item.display),
    nonEmpty(item.os),
    Number.isFinite(lastConnected) ? relativeTime(lastConnected) : null,
    item.savedPassword === true ? 'parola kayıtlı' : null,
  ]
    .filter((part) => part !== null)
    .join(' · ');
  button.append(title, detail);
  button.addEventListener('click', () => pickComputer(item));
  return button;
}

function iconButton(kind, character, label, action, className = 'icon') {
  const button = document.createElement('button');
  button.type = 'button';
  button.className = className;
  button.dataset.kind = kind;
  button.textContent = character;
  button.title = label;
  button.setAttribute('aria-label', label);
  button.addEventListener('click', (event) => {
    event.stopPropagation();
    action();
  });
  return button;
}

function computerRow(item) {
  const row = document.createElement('li');
  row.dataset.id = String(item.id);
  const favorite = item.favorite === true;
  row.append(pickButton(item));
  row.append(
    favorite
      ? iconButton('star', '★', 'Favorilerden çıkar', () =>
          rowCommand('set_favorite', { id: item.id, favorite: false }), 'icon starred')
      : iconButton('star', '☆', 'Favorilere ekle', () =>
          rowCommand('set_favorite', { id: item.id, favorite: true })),
  );
  if (favorite) {
    row.append(iconButton('rename', '✎', 'Ad ver', () => openRename(item)));
  }
  if (item.savedPassword === true) {
    row.append(iconButton('forget', '⚿', 'Kayıtlı parolayı unut', () =>
      rowCommand('forget_password', { id: item.id })));
  }
  row.append(iconButton('remove', '×', 'Listeden kaldır', () =>
    rowCommand('remove_computer', { id: item.id })));
  return row;
}

const LISTS = ['favorites', 'recents'];

// Where the keyboard focus is among the rows (the computer, the kind of button,
// the list and the row's place in it), or null: a redraw replaces every row,
// and a keyboard user would otherwise be sent back to the top of the page.
function focusedRowButton() {
  const active = document.activeElement;
  const row = active === null ? null : active.closest('li');
  const list = row === null ? null : row.parentElement;
  if (list === null || !LISTS.includes(list.id)) {
    return null;
  }
  return {
    id: row.dataset.id,
    kind: active.dataset.kind,
    list: list.id,
    index: [...list.children].indexOf(row),
  };
}

// Gives the focus back after a redraw: to the same button of the same computer
// (in whichever list it is now), else to its row, else to the row that took the
// removed one's place, else to the ID field.
function refocusRowButton(place) {
  if (place === null) {
    return;
  }
  const rows = LISTS.flatMap((list) => [...$(list).children]);
  const row = rows.find((candidate) => candidate.dataset.id === place.id);
  const same = row?.querySelector('[data-kind="' + place.kind + '"]');
  const left = [...$(place.list).children];
  const near = left[Math.min(place.index, left.length - 1)] ?? rows[0];
  const target = same ?? row?.querySelector('.pick') ?? near?.querySelector('.pick') ?? $('remote-id');
  target.focus();
}

function fillList(name, items) {
  $(name).replaceChildren(...items.map(computerRow));
  $(name + '-block').hidden = items.length === 0;
}

async function renderComputers() {
  let items = [];
  try {
    const answer = await invoke('list_computers');
    items = Array.isArray(answer) ? answer.filter((item) => item !== null && typeof item === 'object') : [];
  } catch (error) {
    items = [];
  }
  const favorites = items
    .filter((item) => item.favorite === true)
    .sort((a, b) => collator.compare(favoriteKey(a), favoriteKey(b)));
  const place = focusedRowButton();
  fillList('favorites', favorites);
  fillList('recents', items.filter((item) => item.favorite !== true));
  refocusRowButton(place);
}

function wireComputers() {
  $('rename').addEventListener('close', onRenameClosed);
  $('rename-input').addEventListener('keydown', onRenameKey);
  listen('computers-changed', () => renderComputers()).catch(ignore);
  renderComputers();
}

// ---- Start-up -------------------------------------------------------------

function start() {
  markPlatform();
  wireMenu();
  wireCopyButtons();
  wireSharing();
  wireQuestions();
  wireDialogFocus();
  wirePassword();
  wireConnectForm();
  wireViewer();
  wireComputers();
  listen('host-event', onHostEvent).catch(ignore);
  listen('viewer-event', onViewerEvent).catch(ignore);
  refreshPasswordStatus();
}

start();
