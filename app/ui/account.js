'use strict';
// The page's account script: the device name in Settings, the optional account
// (the chip in the side bar, the sign-in and sign-up dialog, sign-out) and the
// account's computer list "Bilgisayarlarım" on the connect page.
//
// It uses app.js's shared helpers ($, invoke, stored, store, relay). The
// account session never reaches the page: the back end keeps the token and the
// page only sees the account status record {signedIn, address, offline,
// notice}. Every text from the back end or the account server is written with
// textContent, never as markup.

// ---- Shared account values ------------------------------------------------

// The account domain of the built-in account server: addresses read
// "name@domain".
const ACCOUNT_DOMAIN = new URL(DEFAULT_ACCOUNTS_BASE).host;

const SIGNED_OUT = Object.freeze({ signedIn: false });

// The last status record shown.
let account = SIGNED_OUT;
// A sign-in or sign-up call is running.
let accountBusy = false;
// An account_devices call is running.
let mineLoading = false;

// ---- Device name ----------------------------------------------------------

function sendDeviceName(name) {
  invoke('set_device_name', { name }).catch(ignore);
}

function commitDeviceName() {
  const raw = $('device-name').value;
  store('deviceName', raw.trim());
  sendDeviceName(raw);
}

function wireDeviceName() {
  const field = $('device-name');
  const saved = stored('deviceName', '');
  field.value = saved;
  if (saved !== '') {
    sendDeviceName(saved);
  }
  // "change" comes when the field loses the focus after an edit and on Enter.
  field.addEventListener('change', commitDeviceName);
}

// ---- Account chip ---------------------------------------------------------

// Shows `status` in the chip and the account's list; `notice` (a server's
// sentence after it ended the session) goes under the connect form.
function showAccount(status, notice) {
  account = status !== null && typeof status === 'object' ? status : SIGNED_OUT;
  const signedIn = account.signedIn === true;
  $('account-open').hidden = signedIn;
  $('account-signed').hidden = !signedIn;
  if (signedIn) {
    const address = String(account.address ?? '');
    setText(
      'account-address',
      account.offline === true ? address + ' (hesap sunucusuna ulaşılamıyor)' : address,
    );
  } else {
    setText('account-address', '');
  }
  if (typeof notice === 'string' && notice !== '') {
    setText('connect-error', notice);
  }
  renderMine();
}

// The back end's status record; an error counts as signed out.
async function currentAccount() {
  try {
    return await invoke('account_status');
  } catch (error) {
    return SIGNED_OUT;
  }
}

async function loadAccount() {
  const status = await currentAccount();
  showAccount(status, status?.notice);
}

async function signOut() {
  try {
    await invoke('account_sign_out');
    showAccount(SIGNED_OUT);
  } catch (error) {
    // The sign-out may not have happened: show what the back end now holds.
    setText('connect-error', String(error));
    showAccount(await currentAccount());
  }
}

// ---- Account dialog -------------------------------------------------------

function accountMode() {
  const checked = document.querySelector('input[name="account-mode"]:checked');
  return checked === null ? 'sign-in' : checked.value;
}

function setAccountMode(mode) {
  for (const radio of document.querySelectorAll('input[name="account-mode"]')) {
    radio.checked = radio.value === mode;
  }
  const signUp = mode === 'sign-up';
  $('sign-up-fields').hidden = !signUp;
  setText('account-submit', signUp ? 'Hesap oluştur' : 'Giriş yap');
  $('account-password').autocomplete = signUp ? 'new-password' : 'current-password';
  setText('account-error', '');
}

// The address the typed user name gives: trimmed, lower case, without the
// account domain when it was typed too.
function previewAddress(typed) {
  const suffix = '@' + ACCOUNT_DOMAIN;
  let name = typed.trim().toLowerCase();
  if (name.endsWith(suffix)) {
    name = name.slice(0, -suffix.length);
  }
  return name + suffix;
}

function showPreview() {
  setText('account-preview-address', previewAddress($('account-username').value));
}

// Empties what must not outlive the dialog: the passwords, the acknowledgement
// and the error line. The user name stays for the next opening.
function clearAccountForm() {
  $('account-password').value = '';
  $('account-password-repeat').value = '';
  $('account-acknowledge').checked = false;
  setText('account-error', '');
}

function openAccountDialog() {
  clearAccountForm();
  setAccountMode('sign-in');
  showPreview();
  openModal($('account-dialog'));
  $('account-username').focus();
}

function cancelAccountDialog() {
  clearAccountForm();
  closeModal($('account-dialog'));
}

function setAccountBusy(busy) {
  accountBusy = busy;
  $('account-submit').disabled = busy;
}

async function submitAccount(event) {
  // The dialog closes only when the account call succeeds.
  event.preventDefault();
  if (accountBusy) {
    return;
  }
  const signUp = accountMode() === 'sign-up';
  const password = $('account-password').value;
  if (signUp) {
    if (password !== $('account-password-repeat').value) {
      setText('account-error', 'İki parola aynı değil.');
      return;
    }
    if (!$('account-acknowledge').checked) {
      setText('account-error', 'Devam etmek için bilgilendirmeyi onaylayın.');
      return;
    }
  }
  const args = {
    base: stored('accountsBase', DEFAULT_ACCOUNTS_BASE),
    username: $('account-username').value,
    password,
  };
  setAccountBusy(true);
  setText('account-error', signUp ? 'Hesap oluşturuluyor…' : 'Giriş yapılıyor…');
  try {
    const status = signUp
      ? await invoke('account_sign_up', { ...args, acknowledge: true })
      : await invoke('account_sign_in', args);
    clearAccountForm();
    closeModal($('account-dialog'));
    showAccount(status);
  } catch (error) {
    setText('account-error', String(error));
  } finally {
    setAccountBusy(false);
  }
}

function wireAccountDialog() {
  const dialog = $('account-dialog');
  $('account-open').addEventListener('click', openAccountDialog);
  for (const radio of document.querySelectorAll('input[name="account-mode"]')) {
    radio.addEventListener('change', () => setAccountMode(radio.value));
  }
  $('account-username').addEventListener('input', showPreview);
  $('account-cancel').addEventListener('click', cancelAccountDialog);
  // Escape closes the dialog by itself; the fields are emptied as on "Vazgeç".
  dialog.addEventListener('cancel', clearAccountForm);
  $('account-form').addEventListener('submit', submitAccount);
  $('account-sign-out').addEventListener('click', signOut);
}

// ---- Bilgisayarlarım ------------------------------------------------------

const MINE_NOTE = 'Aynı hesapta olmak bağlantıyı açmaz: kod ya da kalıcı parola yine gerekir.';
const MINE_EMPTY =
  'Henüz bilgisayar yok. Bir bilgisayarda giriş yapıp paylaşımı başlatınca burada görünür.';

// Fills the connect form's ID; being on the same account opens nothing, so the
// code or the permanent password is still asked for.
function pickMine(display) {
  $('remote-id').value = display;
  $('remote-secret').focus();
}

function mineRow(item) {
  const display = String(item.display ?? '');
  const name = typeof item.name === 'string' ? item.name : '';
  const online = item.online === true;

  const dot = document.createElement('span');
  dot.className = online ? 'online-dot on' : 'online-dot';
  const title = document.createElement('span');
  title.className = 'title';
  title.append(dot, document.createTextNode(name !== '' ? name : display));

  const parts = [display, online ? 'çevrim içi' : 'çevrim dışı'];
  if (display !== '' && display === $('my-id').textContent) {
    parts.push('bu bilgisayar');
  }
  const detail = document.createElement('small');
  detail.textContent = parts.join(' · ');

  const pick = document.createElement('button');
  pick.type = 'button';
  pick.className = 'pick';
  pick.title = "ID'yi doldur";
  pick.append(title, detail);
  pick.addEventListener('click', () => pickMine(display));

  const row = document.createElement('li');
  row.append(pick);
  return row;
}

async function renderMine() {
  const signedIn = account.signedIn === true;
  $('mine-block').hidden = !signedIn;
  if (!signedIn) {
    $('mine').replaceChildren();
    return;
  }
  if (mineLoading) {
    return;
  }
  mineLoading = true;
  try {
    const items = await invoke('account_devices', { relay: relay() });
    if (account.signedIn !== true) {
      return;
    }
    const list = Array.isArray(items) ? items : [];
    $('mine').replaceChildren(...list.map(mineRow));
    setText('mine-status', list.length > 0 ? MINE_NOTE : MINE_EMPTY);
  } catch (error) {
    if (account.signedIn === true) {
      $('mine').replaceChildren();
      setText('mine-status', String(error));
    }
  } finally {
    mineLoading = false;
  }
}

// ---- Start-up -------------------------------------------------------------

function startAccount() {
  wireDeviceName();
  wireAccountDialog();
  $('mine-refresh').addEventListener('click', renderMine);
  loadAccount();
}

startAccount();
