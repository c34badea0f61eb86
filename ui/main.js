// The popover: the route cards with their switches, addresses, traffic
// sparklines and share controls, and the sign-in view while signed out. It
// polls the application through the page bridge; every value from an answer
// reaches the page as text or an attribute.
'use strict';

const AUTH_REFRESH_MS = 15 * 60 * 1000;
const TRAFFIC_REFRESH_MS = 2000;
const ONBOARDING_CMD = 'kestrav acme npm run dev';
const RESEND_COOLDOWN_SECS = 60;
const COPIED_MS = 900;
const SPARK_BARS = 9;
const SPARK_WINDOW_MS = 60000;
const ENTRANCE_STEP_MS = 45;
const ENTRANCE_MAX_INDEX = 6;

const { invoke, el } = kestrav;
const $ = (selector, root = document) => root.querySelector(selector);

const popover = $('.popover');
const routeList = $('[data-route-list]');
const searchBar = $('.search-bar');
const searchInput = $('[data-search]');
const routeSummary = $('[data-route-summary]');
const routeCount = $('[data-route-count]');
const routeUnit = $('[data-route-unit]');
const proxyStatus = $('.proxy-status');
const proxyText = $('[data-proxy-text]');
const themeToggle = $('[data-theme-toggle]');
const numberFormat = new Intl.NumberFormat();

let authState = { ok: false, code: '', message: '' };
let currentRoutes = [];
let lastRenderKey = null;
let trafficByService = new Map();
let refreshingAll = false;
let refreshingTraffic = false;
let loadedOnce = false;

// ---- Icons and small helpers ------------------------------------------------

function fromTemplate(id) {
  return kestrav.fillSlots(document.getElementById(id).content.firstElementChild.cloneNode(true));
}

function isVisible() {
  return document.visibilityState !== 'hidden';
}

// ---- Theme ------------------------------------------------------------------

function showThemeButton(theme) {
  themeToggle.setAttribute('aria-pressed', String(theme === 'light'));
  themeToggle.setAttribute(
    'aria-label',
    theme === 'dark' ? 'Switch to light theme' : 'Switch to dark theme',
  );
}

themeToggle.addEventListener('click', () => {
  const next = document.body.dataset.theme === 'dark' ? 'light' : 'dark';
  document.body.dataset.theme = next;
  localStorage.setItem('theme', next);
  showThemeButton(next);
});

// ---- Proxy status and summary -------------------------------------------------

async function loadProxyStatus() {
  let report;
  try {
    report = await invoke('proxy_status');
  } catch (error) {
    console.error('failed to load proxy status', error);
    return;
  }
  proxyText.textContent = report.message;
  proxyStatus.classList.toggle('is-down', !report.running);
  proxyStatus.classList.toggle('is-warn', Boolean(report.running && report.conflict));
}

function showRouteCount(n) {
  routeCount.textContent = String(n);
  routeUnit.textContent = n === 1 ? ' route · proxy :80' : ' routes · proxy :80';
}

// ---- Route list ---------------------------------------------------------------

async function loadRoutes() {
  if (!authState.ok) {
    currentRoutes = [];
    lastRenderKey = null;
    routeList.replaceChildren(el('p', 'list-empty', 'Sign in to use Kestrav'));
    showRouteCount(0);
    return;
  }
  renderRoutes(await invoke('list_routes'));
}

function renderRoutes(routes) {
  currentRoutes = Array.isArray(routes) ? routes : [];
  paintRoutes();
}

function routeMatches(route, query) {
  if (!query) return true;
  if (String(route.name).toLowerCase().includes(query)) return true;
  if (String(route.port).includes(query)) return true;
  return (route.hosts || []).some((host) => String(host).toLowerCase().includes(query));
}

function searchQuery() {
  return searchInput.value.trim().toLowerCase();
}

function renderKey(query, matches) {
  return JSON.stringify([query, matches.map((r) => [r.name, r.port, r.enabled, r.hosts])]);
}

function paintRoutes() {
  showRouteCount(currentRoutes.length);
  const query = searchQuery();
  const matches = currentRoutes.filter((route) => routeMatches(route, query));
  const key = renderKey(query, matches);
  if (key === lastRenderKey) return;
  lastRenderKey = key;
  routeList.replaceChildren();
  searchBar.hidden = currentRoutes.length === 0;

  if (currentRoutes.length === 0) {
    routeList.append(onboardingBlock());
    return;
  }
  if (matches.length === 0) {
    routeList.append(el('p', 'list-empty is-entering', 'No routes match your search'));
    return;
  }
  matches.forEach((route, index) => {
    const card = routeCard(route, index);
    routeList.append(card);
    applyRouteEnabled(card, Boolean(route.enabled));
  });
  applyShares();
}

function onboardingBlock() {
  const block = fromTemplate('onboarding');
  block.classList.add('is-entering');
  $('.command-text', block).textContent = ONBOARDING_CMD;
  $('[data-action="copy-cmd"]', block).dataset.copy = ONBOARDING_CMD;
  return block;
}

function routeCard(route, index) {
  const card = fromTemplate('route-card');
  const name = String(route.name);
  card.dataset.route = name;
  card.style.animationDelay = `${Math.min(index, ENTRANCE_MAX_INDEX) * ENTRANCE_STEP_MS}ms`;
  $('.route-name', card).textContent = name;
  $('.route-port', card).textContent = `localhost:${route.port}`;

  const rows = $('.url-rows', card);
  for (const host of route.hosts || []) {
    const row = fromTemplate('url-row');
    $('.url-host', row).textContent = String(host);
    rows.append(row);
  }

  const activity = $('.activity', card);
  activity.dataset.inspect = name;
  activity.setAttribute('aria-label', `Inspect ${name} traffic`);
  const sparkline = $('.sparkline', activity);
  for (let i = 0; i < SPARK_BARS; i += 1) sparkline.append(el('span', 'spark-bar'));
  drawActivity(card);
  return card;
}

function applyRouteEnabled(card, enabled) {
  const name = card.dataset.route;
  card.dataset.enabled = String(enabled);
  card.classList.toggle('disabled', !enabled);
  const toggle = $('[data-route-toggle]', card);
  toggle.checked = enabled;
  toggle.setAttribute('aria-label', `${enabled ? 'Disable' : 'Enable'} ${name} route`);
  const dot = $('.status-dot', card);
  dot.classList.toggle('status-ok', enabled);
  dot.classList.toggle('pulse', enabled);
  dot.classList.toggle('status-idle', !enabled);
}

searchInput.addEventListener('input', () => paintRoutes());

routeList.addEventListener('change', async (event) => {
  const toggle = event.target.closest('[data-route-toggle]');
  if (!toggle) return;
  const card = toggle.closest('.route-card');
  const enabled = toggle.checked;
  applyRouteEnabled(card, enabled);
  try {
    const route = await invoke('set_route_enabled', { name: card.dataset.route, enabled });
    applyRouteEnabled(card, Boolean(route.enabled));
    // The card now shows the route as it is: the list and its key follow,
    // so that a later change from elsewhere is seen as one.
    const known = currentRoutes.find((r) => r.name === route.name);
    if (known) {
      known.enabled = route.enabled;
      if (lastRenderKey !== null) {
        const query = searchQuery();
        lastRenderKey = renderKey(query, currentRoutes.filter((r) => routeMatches(r, query)));
      }
    }
  } catch (error) {
    console.error('failed to update route state', error);
  }
});

// ---- Traffic ----------------------------------------------------------------

/// Nine bar heights in percent for the request times `times` (milliseconds
/// since the epoch) over the minute before `now`, oldest bar first.
function sparkFromTimes(times, now = Date.now()) {
  const bins = new Array(SPARK_BARS).fill(0);
  const width = SPARK_WINDOW_MS / SPARK_BARS;
  for (const time of times) {
    const age = now - time;
    if (age < 0 || age > SPARK_WINDOW_MS) continue;
    bins[SPARK_BARS - 1 - Math.min(SPARK_BARS - 1, Math.floor(age / width))] += 1;
  }
  const max = Math.max(1, ...bins);
  return bins.map((count) => Math.round((count / max) * 100));
}

function figuresOf(service) {
  return trafficByService.get(service) || { total: 0, err: 0, times: [] };
}

// Rewrites a card's sparkline bars and figures only.
function drawActivity(card) {
  const figures = figuresOf(card.dataset.route);
  const heights = sparkFromTimes(figures.times);
  $('.sparkline', card).querySelectorAll('.spark-bar').forEach((bar, i) => {
    bar.style.height = `${heights[i]}%`;
  });
  $('.figure-total', card).textContent = `${numberFormat.format(figures.total)} reqs`;
  $('.figure-err', card).textContent =
    figures.err > 0 ? ` · ${numberFormat.format(figures.err)} err` : '';
}

function updateActivityStrips() {
  routeList.querySelectorAll('.route-card').forEach(drawActivity);
}

async function loadTraffic() {
  let entries;
  try {
    entries = await invoke('list_traffic_meta', { service: null });
  } catch (error) {
    console.error('failed to load traffic', error);
    return;
  }
  const next = new Map();
  for (const entry of entries) {
    let figures = next.get(entry.service);
    if (!figures) {
      figures = { total: 0, err: 0, times: [] };
      next.set(entry.service, figures);
    }
    figures.total += 1;
    if (entry.status >= 400) figures.err += 1;
    figures.times.push(entry.at);
  }
  trafficByService = next;
  updateActivityStrips();
}

routeList.addEventListener('click', (event) => {
  const strip = event.target.closest('.activity');
  if (!strip) return;
  invoke('open_inspector', { route: strip.dataset.inspect }).catch((error) => {
    console.error('failed to open inspector', error);
  });
});

// ---- Sharing ------------------------------------------------------------------

function withoutScheme(url) {
  return String(url).replace(/^https?:\/\//, '');
}

function showShared(card, url) {
  $('[data-public-host]', card).textContent = withoutScheme(url);
  const share = $('[data-share-toggle]', card);
  share.hidden = true;
  share.setAttribute('aria-expanded', 'true');
  $('[data-public-row]', card).hidden = false;
  card.classList.add('sharing');
}

function showUnshared(card) {
  $('[data-public-row]', card).hidden = true;
  const share = $('[data-share-toggle]', card);
  share.hidden = false;
  share.setAttribute('aria-expanded', 'false');
  card.classList.remove('sharing');
}

async function applyShares() {
  let shares;
  try {
    shares = await invoke('list_shares');
  } catch (error) {
    return;
  }
  const byRoute = new Map(shares.map(([route, url]) => [route, url]));
  routeList.querySelectorAll('.route-card').forEach((card) => {
    const url = byRoute.get(card.dataset.route);
    if (url !== undefined) showShared(card, url);
    else if (card.classList.contains('sharing')) showUnshared(card);
  });
}

routeList.addEventListener('click', async (event) => {
  const start = event.target.closest('[data-share-toggle]');
  if (start) {
    const card = start.closest('.route-card');
    try {
      showShared(card, await invoke('start_public_share', { name: card.dataset.route }));
    } catch (error) {
      console.error('failed to start share', error);
    }
    return;
  }
  const stop = event.target.closest('[data-share-stop]');
  if (stop) {
    const card = stop.closest('.route-card');
    const stopped = invoke('stop_public_share', { name: card.dataset.route });
    showUnshared(card);
    stopped.catch((error) => console.error('failed to stop share', error));
  }
});

// ---- Copy and open ------------------------------------------------------------

function flagCopied(button) {
  button.dataset.copied = 'true';
  setTimeout(() => button.removeAttribute('data-copied'), COPIED_MS);
}

document.addEventListener('click', async (event) => {
  const button = event.target.closest('[data-action]');
  if (!button) return;
  const action = button.dataset.action;
  if (action === 'copy-cmd' || action === 'copy') {
    const text =
      action === 'copy-cmd'
        ? button.dataset.copy
        : $('.url-text', button.closest('.url-row')).textContent.trim();
    try {
      await kestrav.copy(text);
      flagCopied(button);
    } catch (error) {
      console.error('failed to copy', error);
    }
    return;
  }
  const url = $('.url-text', button.closest('.url-row')).textContent.trim();
  invoke('open_route_url', { url }).catch((error) => console.error('failed to open url', error));
});

$('[data-quit-app]').addEventListener('click', () => {
  invoke('quit_app').catch((error) => console.error('failed to quit', error));
});

// ---- Sign-in view ---------------------------------------------------------------

const authPanel = $('[data-auth-panel]');
const authMain = $('[data-auth-main]');
const authTitle = $('[data-auth-title]');
const authMessage = $('[data-auth-message]');
const authForm = $('[data-auth-form]');
const authEmail = $('[data-auth-email]');
const authSubmit = $('[data-auth-submit]');
const emailError = $('[data-email-error]');
const codeView = $('[data-auth-code]');
const codeEmail = $('[data-code-email]');
const codeInput = $('[data-code-input]');
const codeBoxes = [...document.querySelectorAll('[data-code-boxes] .otp-box')];
const codeError = $('[data-code-error]');
const codeVerify = $('[data-code-verify]');
const codeResend = $('[data-code-resend]');
const codeBack = $('[data-code-back]');

let authStep = 'email';
let pendingEmail = '';
let codeVerifying = false;
let resendTimer = null;

function setButtonBusy(button, busy, label) {
  button.classList.toggle('is-busy', busy);
  button.disabled = busy;
  $('.button-label', button).textContent = label;
}

/// Error texts come from outside (the account backend, the relay): shown
/// with their controls written out.
function showError(line, text) {
  kestrav.showText(line, text);
  line.hidden = false;
}

function hideError(line) {
  line.hidden = true;
  line.textContent = '';
}

function rejectionText(error, fallback) {
  return typeof error === 'string' && error !== '' ? error : fallback;
}

function setLocked(locked) {
  authPanel.hidden = !locked;
  popover.classList.toggle('is-locked', locked);
  routeSummary.hidden = locked;
}

async function loadAuthStatus() {
  let status;
  try {
    status = await invoke('auth_status');
  } catch (error) {
    console.error('failed to load auth status', error);
    return;
  }
  renderAuth(status);
}

function renderAuth(status) {
  if (status) authState = status;
  if (authStep === 'code') return;
  const signedOut = !authState.ok;
  setLocked(signedOut);
  if (!signedOut) return;
  authTitle.textContent = 'Sign in with email';
  kestrav.showText(authMessage, authState.message || '');
  authMessage.hidden = !authState.message;
  authForm.hidden = false;
}

authForm.addEventListener('submit', async (event) => {
  event.preventDefault();
  const email = authEmail.value.trim();
  if (!email) return;
  hideError(emailError);
  setButtonBusy(authSubmit, true, 'Sending…');
  try {
    await invoke('auth_request_code', { email });
    showCodeStep(email);
  } catch (error) {
    showError(emailError, rejectionText(error, "Couldn't send a code. Try again."));
  } finally {
    setButtonBusy(authSubmit, false, 'Continue with email');
  }
});

function clearCode() {
  codeInput.value = '';
  renderOtp();
}

function showCodeStep(email) {
  authStep = 'code';
  pendingEmail = email;
  codeEmail.textContent = email;
  hideError(codeError);
  clearCode();
  setLocked(true);
  authMain.hidden = true;
  codeView.hidden = false;
  startResendCooldown(RESEND_COOLDOWN_SECS);
  codeInput.focus();
}

function showEmailStep() {
  authStep = 'email';
  clearCode();
  hideError(codeError);
  stopResendCooldown();
  codeView.hidden = true;
  authMain.hidden = false;
}

function otpDigits() {
  return codeInput.value.replace(/\D/g, '').slice(0, 6);
}

function renderOtp() {
  const digits = otpDigits();
  if (codeInput.value !== digits) codeInput.value = digits;
  const focused = document.activeElement === codeInput;
  const active = focused && digits.length < 6 ? digits.length : -1;
  codeBoxes.forEach((box, i) => {
    box.replaceChildren();
    if (i < digits.length) box.textContent = digits[i];
    else if (i === active) box.append(el('span', 'otp-caret'));
    box.classList.toggle('is-active', i === active);
    box.classList.toggle('is-filled', i < digits.length);
  });
}

codeInput.addEventListener('input', () => {
  renderOtp();
  hideError(codeError);
  if (otpDigits().length === 6) submitCode();
});
codeInput.addEventListener('focus', renderOtp);
codeInput.addEventListener('blur', renderOtp);

async function submitCode() {
  const code = otpDigits();
  if (codeVerifying || code.length !== 6) return;
  codeVerifying = true;
  hideError(codeError);
  setButtonBusy(codeVerify, true, 'Verifying…');
  try {
    const status = await invoke('auth_verify_code', { email: pendingEmail, code });
    if (status.code === 'invalid_code' || status.code === 'verification_unavailable') {
      showError(codeError, status.message || 'That code is incorrect or has expired.');
      clearCode();
      codeInput.focus();
    } else {
      showEmailStep();
      renderAuth(status);
      await refreshAll();
    }
  } catch (error) {
    showError(codeError, rejectionText(error, "Couldn't verify. Try again."));
  } finally {
    codeVerifying = false;
    setButtonBusy(codeVerify, false, 'Verify & sign in');
  }
}

codeVerify.addEventListener('click', () => submitCode());

codeResend.addEventListener('click', async () => {
  if (codeResend.disabled || !pendingEmail) return;
  hideError(codeError);
  codeResend.disabled = true;
  codeResend.textContent = 'Sending…';
  try {
    await invoke('auth_request_code', { email: pendingEmail });
    clearCode();
    codeInput.focus();
    startResendCooldown(RESEND_COOLDOWN_SECS);
  } catch (error) {
    showError(codeError, rejectionText(error, "Couldn't resend. Try again."));
    stopResendCooldown();
  }
});

function startResendCooldown(seconds) {
  stopResendCooldown();
  let remaining = seconds;
  codeResend.disabled = true;
  codeResend.textContent = `Resend code in ${remaining}s`;
  resendTimer = setInterval(() => {
    remaining -= 1;
    if (remaining <= 0) stopResendCooldown();
    else codeResend.textContent = `Resend code in ${remaining}s`;
  }, 1000);
}

function stopResendCooldown() {
  if (resendTimer !== null) clearInterval(resendTimer);
  resendTimer = null;
  codeResend.disabled = false;
  codeResend.textContent = 'Resend code';
}

codeBack.addEventListener('click', () => {
  pendingEmail = '';
  showEmailStep();
  authEmail.focus();
});

// ---- Refreshing ---------------------------------------------------------------

async function refreshAll() {
  await loadProxyStatus();
  await loadRoutes();
  await loadTraffic();
  await applyShares();
}

async function refreshAllWithAuth() {
  if (refreshingAll) return;
  refreshingAll = true;
  try {
    await loadAuthStatus();
    await refreshAll();
  } catch (error) {
    console.error(loadedOnce ? 'failed to refresh Kestrav' : 'failed to load Kestrav routes', error);
  } finally {
    loadedOnce = true;
    refreshingAll = false;
  }
}

function refreshVisible() {
  if (isVisible()) refreshAllWithAuth();
}

async function refreshTraffic() {
  if (!authState.ok || currentRoutes.length === 0 || refreshingTraffic) return;
  refreshingTraffic = true;
  try {
    await loadTraffic();
  } catch (error) {
    console.error('failed to refresh Kestrav traffic', error);
  } finally {
    refreshingTraffic = false;
  }
}

function refreshTrafficVisible() {
  if (isVisible()) refreshTraffic();
}

// ---- Start ----------------------------------------------------------------------

document.addEventListener('contextmenu', (event) => event.preventDefault());
showThemeButton(document.body.dataset.theme);
routeSummary.hidden = true;
refreshAllWithAuth();
setInterval(refreshVisible, AUTH_REFRESH_MS);
setInterval(refreshTrafficVisible, TRAFFIC_REFRESH_MS);
window.addEventListener('focus', refreshVisible);
document.addEventListener('visibilitychange', refreshVisible);
