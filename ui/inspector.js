// The inspector: one route's captured requests as a live, filterable,
// virtualised list beside a detail pane, with Replay, Edit & Resend, Copy as
// cURL and Clear. It polls the application through the page bridge; every
// captured value reaches the page as text or an attribute.
'use strict';

const POLL_MS = 1500;
const ROW_OVERSCAN = 8;
const FEEDBACK_MS = 1200;
/// The proxy's designed port, for when its status can't be read.
const DEFAULT_PROXY_PORT = 8080;
/// Characters of a method a row's hover text shows at most.
const TITLE_CHARS = 256;
/// Characters of a path or method a row holds at most; the detail pane
/// shows them whole.
const ROW_TEXT_CHARS = 1024;
const METHODS = ['GET', 'POST', 'PUT', 'PATCH', 'DELETE', 'HEAD', 'OPTIONS'];
/// A detail without a record: empty headers and bodies, nothing cut.
const EMPTY_DETAIL = Object.freeze({
  reqHeaders: '',
  reqBody: '',
  respHeaders: '',
  respBody: '',
  reqHeadersCut: false,
  reqBodyCut: false,
  reqBodyText: true,
});

const { invoke, el } = kestrav;
const $ = (selector, root = document) => root.querySelector(selector);
const numberFormat = new Intl.NumberFormat();

const serviceSelect = $('[data-service]');
const originLabel = $('[data-origin]');
const queryInput = $('[data-query]');
const list = $('[data-list]');
const pathHead = $('.list-head > :nth-child(2)');
const emptyPane = $('[data-empty]');
const detailPane = $('[data-detail]');
const detailMethod = $('[data-detail-method]');
const detailPath = $('[data-detail-path]');
const detailStatus = $('[data-detail-status]');
const detailNotice = $('[data-detail-notice]');
const dump = $('[data-dump]');
const replayButton = $('[data-replay]');
const curlButton = $('[data-copy-curl]');
const copyWithoutBodyButton = $('[data-copy-without-body]');
const composer = $('[data-composer]');
const composerMethod = $('[data-composer-method]');
const composerUrl = $('[data-composer-url]');
const composerBody = $('[data-composer-body]');
const composerSend = $('[data-composer-send]');
const composerNotice = $('[data-composer-notice]');
const composerRefusal = $('[data-composer-refusal]');
const headerList = $('[data-panel="headers"]', composer);
const paramList = $('[data-panel="params"]', composer);

let services = [];
let service = { name: '', port: 0 };
let requests = [];
let filter = 'all';
let query = '';
let selectedId = null;
let detailTab = 'headers';
const detailCache = new Map();
let rowPitch = 32;
let visibleRows = [];
let composerOpen = false;
// The row the composer was opened on.
let composerRow = null;
// Counts the composer's openings: a send answered after its composer was
// left (or opened anew) is told apart.
let composerSession = 0;
// Moves whenever the rows on screen stop belonging to what a fetch in
// flight was asked for (another route, a clear): its answer is dropped.
let viewGeneration = 0;
// Built row elements by request id, for the rows of the current route.
let rowElements = new Map();
let paintPending = false;
// How many characters of a built row's path and method can show: past
// them, a character that would be written out ends the row's text, so a
// row's work does not grow with the characters its text holds.
let rowChars = 0;

// ---- Rows and their detail -------------------------------------------------------

function rowFromMeta(meta, now) {
  return {
    id: meta.seq,
    method: String(meta.method),
    path: String(meta.path),
    status: meta.status,
    ms: meta.duration_ms,
    size: meta.size,
    age: Math.max(0, Math.round((now - meta.at) / 1000)),
    detail: detailCache.get(meta.seq) || null,
  };
}

async function ensureDetail(row) {
  if (row.detail) return row.detail;
  const cached = detailCache.get(row.id);
  if (cached) {
    row.detail = cached;
    return cached;
  }
  let answer;
  try {
    answer = await invoke('traffic_detail', { seq: row.id });
  } catch (error) {
    console.error('failed to load request detail', error);
    return null;
  }
  if (!answer) return null;
  // What the record knows of the request beyond its text: whether it cut
  // the header text or the body, and whether the body's bytes are UTF-8.
  const detail = {
    reqHeaders: String(answer.req_headers || ''),
    reqBody: String(answer.req_body || ''),
    respHeaders: String(answer.resp_headers || ''),
    respBody: String(answer.resp_body || ''),
    reqHeadersCut: answer.req_headers_truncated === true,
    reqBodyCut: answer.req_body_truncated === true,
    reqBodyText: answer.req_body_utf8 !== false,
  };
  detailCache.set(row.id, detail);
  row.detail = detail;
  return detail;
}

/// A Host value that names a host and nothing else: a name or an address,
/// and a port.
const PLAIN_HOST = /^(?:[A-Za-z0-9_.-]+|\[[0-9A-Fa-f:.]+\])(?::\d{1,5})?$/;

/// The captured Host header's value when it is a plain host (and port);
/// otherwise, or without one, the route's local host.
function hostOf(detail) {
  const host = requestHeaders(detail).find((h) => asciiLower(h.name) === 'host');
  return host && PLAIN_HOST.test(host.value) ? host.value : `${service.name}.localhost`;
}

/// The address a captured request was sent to: its Host header (else the
/// route's local host) and `path`; plain http for local hosts. A target that
/// is not a path still reads as one, so it never becomes part of the host.
function requestUrl(detail, path) {
  const host = hostOf(detail || EMPTY_DETAIL);
  const bare = host.replace(/:\d+$/, '');
  const scheme = bare.endsWith('.localhost') || bare.startsWith('localhost') ? 'http' : 'https';
  return `${scheme}://${host}${path.startsWith('/') ? '' : '/'}${path}`;
}

/// The composer's fields hold captured values as they are: a note names the
/// characters among them that a field doesn't show (the detail pane writes
/// them out), or is empty.
function hiddenIn(lines, body) {
  const found = new Set([
    ...lines.flatMap((text) => kestrav.hiddenControls(text)),
    ...kestrav.hiddenControls(body, { block: true }),
  ]);
  if (found.size === 0) return '';
  return `Some fields hold characters they don't show: ${[...found].join(' ')}.`;
}

const COMPOSER_WARNINGS = {
  'headers-cut': 'The captured headers were cut short: only the first ones are listed here.',
  'body-cut': 'The captured body was cut short: the Body tab holds only its start, and Send sends it as it stands.',
  'not-text': 'The captured body is not valid text: its unreadable bytes show as \uFFFD, and Send sends them that way.',
  'bad-chunks': "The captured body's chunked framing can't be read: the Body tab holds it as captured, and Send sends it as the body.",
};
const SENDING = 'Sending\u2026 waiting for the answer.';

// ---- Formatting ----------------------------------------------------------------

function statusClass(status) {
  if (status >= 400) return 'status-err';
  if (status >= 300 && status < 400) return 'status-muted';
  return 'status-ok';
}

function formatSize(size) {
  return size < 1024 ? `${size}B` : `${(size / 1024).toFixed(1)}kB`;
}

function formatAge(age) {
  return age < 60 ? `${age}s` : `${Math.floor(age / 60)}m`;
}

function dumpText(row, detail) {
  const d = detail || EMPTY_DETAIL;
  if (detailTab === 'payload') return d.reqBody || '\u2014 No request payload \u2014';
  if (detailTab === 'response') return d.respBody || '\u2014 No response body \u2014';
  return [
    '\u25B8 General',
    `Request URL:     ${requestUrl(d, row.path)}`,
    `Request Method:  ${row.method}`,
    `Status Code:     ${row.status}`,
    '',
    '\u25B8 Request Headers',
    d.reqHeaders || '(none)',
    '',
    '\u25B8 Response Headers',
    d.respHeaders || '(none)',
  ].join('\n');
}

// ---- The request list ------------------------------------------------------------

function recomputeVisible() {
  const q = query.trim().toLowerCase();
  visibleRows = requests.filter((row) => {
    if (filter === 'errors' && row.status < 400) return false;
    if (filter === 'ok' && (row.status < 200 || row.status >= 300)) return false;
    if (q && !`${row.method} ${row.path} ${row.status}`.toLowerCase().includes(q)) return false;
    return true;
  });
}

// A row's element, kept across polls for as long as the request is listed:
// a capture never changes, only its age does.
function rowElement(row) {
  let node = rowElements.get(row.id);
  if (node) {
    const age = formatAge(row.age);
    if (node.lastElementChild.textContent !== age) node.lastElementChild.textContent = age;
    return node;
  }
  node = el('div', 'row row-grid');
  node.dataset.id = String(row.id);
  node.setAttribute('role', 'option');
  const method = el('span', 'cell-method');
  const limit = { limit: ROW_TEXT_CHARS, marksWithin: rowChars };
  const badge = kestrav.showText(el('span', 'method-badge'), row.method, limit);
  // The hover text is bounded too; the detail pane shows the whole method.
  const hover = row.method.length > TITLE_CHARS ? `${row.method.slice(0, TITLE_CHARS)}\u2026` : row.method;
  badge.title = kestrav.shown(hover);
  method.append(badge);
  node.append(
    method,
    kestrav.showText(el('span', 'cell-path'), row.path, limit),
    el('span', `cell-status ${statusClass(row.status)}`, String(row.status)),
    el('span', 'num', `${row.ms}ms`),
    el('span', 'num', formatSize(row.size)),
    el('span', 'num', formatAge(row.age)),
  );
  rowElements.set(row.id, node);
  return node;
}

/// Characters of a row's path and method that can show: more than its
/// path cell holds (no character of the rows' monospace font is narrower
/// than 6 pixels; the list head's Path column is as wide as that cell, or a
/// scroll bar wider), never fewer than 8.
function rowCharsNeeded() {
  return Math.max(8, Math.ceil((pathHead.clientWidth || list.clientWidth || 480) / 6));
}

/// Rows from now on are built for what the path cell holds; when it holds
/// more than the built rows show (a wider window), they are built again.
function fitRowsToWidth() {
  const needed = rowCharsNeeded();
  if (needed === rowChars) return;
  const wider = needed > rowChars && rowChars !== 0;
  rowChars = needed;
  if (wider) {
    rowElements = new Map();
    paintList();
  }
}

new ResizeObserver(fitRowsToWidth).observe(pathHead);

function spacer(height) {
  const node = el('div', 'list-spacer');
  node.style.height = `${Math.round(height)}px`;
  return node;
}

/// Builds only the rows in and around the viewport, between two spacers
/// that keep the scroll height of the whole list.
function paintList() {
  if (visibleRows.length === 0) {
    list.replaceChildren(el('div', 'list-empty', 'No matching requests'));
    return;
  }
  const viewport = list.clientHeight || 480;
  if (rowChars === 0) rowChars = rowCharsNeeded();
  const start = Math.max(0, Math.floor(list.scrollTop / rowPitch) - ROW_OVERSCAN);
  const count = Math.ceil(viewport / rowPitch) + 2 * ROW_OVERSCAN;
  const end = Math.min(visibleRows.length, start + count);
  const rows = [];
  for (let i = start; i < end; i += 1) {
    const node = rowElement(visibleRows[i]);
    const selected = visibleRows[i].id === selectedId;
    node.classList.toggle('is-selected', selected);
    node.setAttribute('aria-selected', String(selected));
    rows.push(node);
  }
  list.replaceChildren(
    spacer(start * rowPitch),
    ...rows,
    spacer((visibleRows.length - end) * rowPitch),
  );
  const measured = rows[0].getBoundingClientRect().height;
  if (measured > 0 && Math.abs(measured - rowPitch) > 0.1) rowPitch = measured;
}

function renderList() {
  recomputeVisible();
  paintList();
}

function renderCounts() {
  $('[data-count-total]').textContent = numberFormat.format(requests.length);
  const errors = requests.filter((row) => row.status >= 400).length;
  $('[data-count-errors]').textContent = numberFormat.format(errors);
}

list.addEventListener(
  'scroll',
  () => {
    if (paintPending) return;
    paintPending = true;
    requestAnimationFrame(() => {
      paintPending = false;
      paintList();
    });
  },
  { passive: true },
);

list.addEventListener('click', (event) => {
  const node = event.target.closest('.row');
  if (!node) return;
  selectedId = Number(node.dataset.id);
  detailTab = 'headers';
  paintList();
  renderRightPane();
});

// ---- Fetching ----------------------------------------------------------------------

/// Replaces the rows with the route's captured requests; false when the
/// fetch failed or its answer no longer belongs to the rows on screen.
async function fetchRows() {
  const generation = viewGeneration;
  let answer;
  try {
    answer = await invoke('list_traffic_meta', { service: service.name });
  } catch (error) {
    console.error('failed to load traffic', error);
    return false;
  }
  if (generation !== viewGeneration) return false;
  const now = Date.now();
  requests = answer.map((meta) => rowFromMeta(meta, now));
  const listed = new Set(requests.map((row) => row.id));
  for (const id of rowElements.keys()) if (!listed.has(id)) rowElements.delete(id);
  return true;
}

async function refresh() {
  if (!(await fetchRows())) return;
  renderList();
  renderCounts();
  if (!composerOpen) renderRightPane();
}

async function loadService(name) {
  service = services.find((s) => s.name === name) || services[0] || { name, port: 0 };
  viewGeneration += 1;
  serviceSelect.value = service.name;
  originLabel.textContent = `localhost:${service.port}`;
  document.title = `Kestrav Inspector \u2014 ${kestrav.shown(service.name)}`;
  requests = [];
  rowElements = new Map();
  selectedId = null;
  list.scrollTop = 0;
  await fetchRows();
  selectedId = null;
  renderList();
  renderRightPane();
  renderCounts();
}

serviceSelect.addEventListener('change', () => loadService(serviceSelect.value));

for (const button of document.querySelectorAll('[data-filter]')) {
  button.addEventListener('click', () => {
    filter = button.dataset.filter;
    for (const other of document.querySelectorAll('[data-filter]')) {
      const active = other === button;
      other.classList.toggle('is-active', active);
      other.setAttribute('aria-pressed', String(active));
    }
    renderList();
  });
}

queryInput.addEventListener('input', () => {
  query = queryInput.value;
  renderList();
});

// ---- The right pane ------------------------------------------------------------------

function selectedRow() {
  return selectedId === null ? null : requests.find((row) => row.id === selectedId) || null;
}

function setDump(text) {
  // Unchanged text is left alone, so a selection in it survives the polls.
  if (dump.textContent !== kestrav.shown(text, { block: true })) {
    kestrav.showText(dump, text, { block: true });
  }
}

function showTabs(container, attribute, active) {
  for (const tab of container.querySelectorAll(`[${attribute}]`)) {
    const on = tab.getAttribute(attribute) === active;
    tab.classList.toggle('is-active', on);
    tab.setAttribute('aria-selected', String(on));
  }
}

/// Shows `text` in a notice line, or hides it without text; `action` is
/// the one button shown beside the text, if any; a `pending` notice tells
/// of work under way, not of a fault.
function showNotice(line, text, action = null, { pending = false } = {}) {
  kestrav.showText(line, text || '');
  line.parentElement.hidden = !text;
  line.parentElement.classList.toggle('is-pending', pending);
  for (const button of line.parentElement.querySelectorAll('button')) {
    button.hidden = button !== action;
  }
}

let detailShownFor = null;

async function renderRightPane() {
  composer.hidden = true;
  composerOpen = false;
  const row = selectedRow();
  if (!row) {
    detailPane.hidden = true;
    emptyPane.hidden = false;
    detailShownFor = null;
    return;
  }
  emptyPane.hidden = true;
  detailPane.hidden = false;
  if (detailShownFor !== row.id) {
    // Another request: its head, notice and dump start afresh. A capture
    // never changes, so the polls leave its head (the whole path, however
    // many characters it writes out) as it is.
    showNotice(detailNotice, null);
    setDump(row.detail ? dumpText(row, row.detail) : '');
    kestrav.showText(detailMethod, row.method);
    detailMethod.title = kestrav.shown(row.method);
    kestrav.showText(detailPath, row.path);
    detailStatus.textContent = String(row.status);
    detailStatus.className = `detail-status ${statusClass(row.status)}`;
    detailShownFor = row.id;
  }
  showTabs(detailPane, 'data-tab', detailTab);
  const detail = await ensureDetail(row);
  if (selectedId === row.id && !composerOpen) setDump(dumpText(row, detail));
}

$('[data-detail-tabs]').addEventListener('click', (event) => {
  const tab = event.target.closest('[data-tab]');
  if (!tab) return;
  detailTab = tab.dataset.tab;
  showTabs(detailPane, 'data-tab', detailTab);
  const row = selectedRow();
  if (row) setDump(dumpText(row, row.detail || detailCache.get(row.id)));
});

const feedbackTimers = new Map();

function flash(button, label, idleLabel, className) {
  clearTimeout(feedbackTimers.get(button));
  const text = $('.button-label', button);
  text.textContent = label;
  if (className) button.classList.add(className);
  feedbackTimers.set(
    button,
    setTimeout(() => {
      text.textContent = idleLabel;
      if (className) button.classList.remove(className);
    }, FEEDBACK_MS),
  );
}

// ---- Replay, Copy as cURL, Clear ----------------------------------------------------------

replayButton.addEventListener('click', async () => {
  const row = selectedRow();
  if (!row) return;
  const detail = (await ensureDetail(row)) || EMPTY_DETAIL;
  const problem = captureProblem(detail);
  if (problem) {
    showNotice(detailNotice, replayRefusal(problem));
    return;
  }
  const headers = headerPairs(detail);
  const partsRefusal = partsProblem(row.method, row.path, headers);
  if (partsRefusal) {
    console.error('replay failed', partsRefusal);
    showNotice(detailNotice, capturedRefusal('Not replayed: ', partsRefusal));
    return;
  }
  let answer;
  try {
    answer = await invoke('send_request', {
      service: service.name,
      method: row.method,
      path: row.path,
      headers,
      body: detail.reqBody,
    });
  } catch (error) {
    console.error('replay failed', error);
    if (selectedId === row.id) showNotice(detailNotice, sendFailure('Not replayed: ', error));
    return;
  }
  if (answer) selectedId = answer.seq;
  await refresh();
  flash(replayButton, 'Replayed', 'Replay', 'is-done');
});

/// The proxy's port, for the copied command's address.
async function proxyPort() {
  try {
    const report = await invoke('proxy_status');
    if (report && report.port) return report.port;
  } catch (error) {
    console.error('failed to load proxy status', error);
  }
  return DEFAULT_PROXY_PORT;
}

async function copyCurl(options) {
  const row = selectedRow();
  if (!row) return;
  const detail = (await ensureDetail(row)) || EMPTY_DETAIL;
  const origin = `http://${service.name}.localhost:${await proxyPort()}`;
  const command = curlCommand(row, detail, origin, options);
  if (command.refusal) {
    showNotice(detailNotice, command.refusal, command.bodyOnly ? copyWithoutBodyButton : null);
    return;
  }
  showNotice(detailNotice, null);
  try {
    await kestrav.copy(command.text);
  } catch (error) {
    console.error('failed to copy', error);
    return;
  }
  flash(curlButton, 'Copied', 'Copy as cURL');
}

curlButton.addEventListener('click', () => copyCurl());
copyWithoutBodyButton.addEventListener('click', () => copyCurl({ withoutBody: true }));

$('[data-clear]').addEventListener('click', async () => {
  try {
    await invoke('clear_traffic', { service: service.name });
  } catch (error) {
    console.error('failed to clear traffic', error);
  }
  viewGeneration += 1;
  requests = [];
  rowElements = new Map();
  detailCache.clear();
  selectedId = null;
  renderList();
  renderRightPane();
  renderCounts();
});

// ---- Edit & Resend ---------------------------------------------------------------------------

// A field's captured text, and what the field made of it (a text field
// drops CR and LF, a text area turns CR LF into LF): while the field holds
// that, Send sends the captured text. `crlf` when every line of the captured
// text ended with CR LF.
const exactTexts = new WeakMap();

function setExact(field, text) {
  field.value = text;
  exactTexts.set(field, { text, shown: field.value, crlf: /\n/.test(text) && !/\r(?!\n)|(?<!\r)\n/.test(text) });
}

/// The text a field sends: the captured text while the field is unchanged,
/// else what it holds, its line breaks as CR LF when the captured text's
/// were (a form's parts are framed by CR LF lines).
function fieldText(field) {
  const exact = exactTexts.get(field);
  if (!exact) return field.value;
  if (exact.shown === field.value) return exact.text;
  return exact.crlf ? field.value.replace(/\n/g, '\r\n') : field.value;
}

function kvRow(name, value) {
  const row = kestrav.fillSlots(document.getElementById('kv-row').content.firstElementChild.cloneNode(true));
  setExact($('.kv-name', row), name);
  setExact($('.kv-value', row), value);
  return row;
}

function fillKvList(container, rows) {
  container.querySelectorAll('.kv-row').forEach((row) => row.remove());
  const add = $('[data-add-row]', container);
  for (const { name, value } of rows) container.insertBefore(kvRow(name, value), add);
}

function kvValues(container) {
  return [...container.querySelectorAll('.kv-row')].map((row) => ({
    name: fieldText($('.kv-name', row)),
    value: fieldText($('.kv-value', row)),
  }));
}

function decodePart(text) {
  try {
    return decodeURIComponent(text);
  } catch (malformed) {
    return text;
  }
}

function queryParams(path) {
  const mark = path.indexOf('?');
  if (mark < 0) return [];
  return path
    .slice(mark + 1)
    .split('&')
    .map((piece) => {
      const eq = piece.indexOf('=');
      return eq < 0
        ? { name: decodePart(piece), value: '' }
        : { name: decodePart(piece.slice(0, eq)), value: decodePart(piece.slice(eq + 1)) };
    });
}

function showComposerPanel(panel) {
  showTabs(composer, 'data-panel-tab', panel);
  for (const node of composer.querySelectorAll('[data-panel]')) {
    node.hidden = node.dataset.panel !== panel;
  }
}

$('[data-edit]').addEventListener('click', async () => {
  const row = selectedRow();
  if (!row) return;
  const detail = (await ensureDetail(row)) || EMPTY_DETAIL;
  composerRow = row;
  composerSession += 1;
  composerMethod.value = row.method;
  const mark = row.path.indexOf('?');
  composerUrl.value = requestUrl(detail, mark < 0 ? row.path : row.path.slice(0, mark));
  fillKvList(headerList, requestHeaders(detail));
  fillKvList(paramList, queryParams(row.path));
  openedParams = paramFields();
  const body = bodyToEdit(detail);
  setExact(composerBody, body.text);
  const problem = captureProblem(detail);
  // What the fields hold (a text field drops line breaks), and the method.
  const fields = [...kvValues(headerList), ...kvValues(paramList)].flatMap(({ name, value }) => [
    name,
    value,
  ]);
  const hidden = hiddenIn([row.method, composerUrl.value, ...fields], body.text);
  const warnings = [
    problem ? COMPOSER_WARNINGS[problem] : '',
    body.framingKept ? COMPOSER_WARNINGS['bad-chunks'] : '',
    hidden,
  ];
  showNotice(composerNotice, warnings.filter((text) => text !== '').join(' ') || null);
  showNotice(composerRefusal, null);
  composerSend.disabled = false;
  showComposerPanel('headers');
  emptyPane.hidden = true;
  detailPane.hidden = true;
  composer.hidden = false;
  composerOpen = true;
});

$('[data-composer-tabs]').addEventListener('click', (event) => {
  const tab = event.target.closest('[data-panel-tab]');
  if (tab) showComposerPanel(tab.dataset.panelTab);
});

composer.addEventListener('click', (event) => {
  if (event.target.closest('[data-composer-cancel]')) {
    renderRightPane();
    return;
  }
  const remove = event.target.closest('.kv-remove');
  if (remove) {
    remove.closest('.kv-row').remove();
    return;
  }
  const add = event.target.closest('[data-add-row]');
  if (add) {
    const row = kvRow('', '');
    add.before(row);
    $('.kv-name', row).focus();
  }
});

/// The path to send for the URL field's text: an absolute URL's normalised
/// path (its host, query and fragment are not used), else the text without
/// a leading scheme and host.
function composerPath(text) {
  try {
    return new URL(text).pathname || '/';
  } catch (notAbsolute) {
    return text.replace(/^https?:\/\/[^/]*/i, '') || '/';
  }
}

/// What the parameter rows hold: while it is what the composer opened
/// with, Send sends the captured query as it was.
const paramFields = () => JSON.stringify([...paramList.querySelectorAll('.kv-row input')].map((f) => f.value));
let openedParams = null;

/// The query to send, from its "?": the captured one while the parameter
/// rows are unchanged (taken apart and put together again, a query can
/// change: a "+" would become "%2B", a parameter without a name would go);
/// else the rows with a name, percent-encoded, each name and value without
/// the blanks at its ends.
function composedQuery() {
  if (composerRow && paramFields() === openedParams) {
    const mark = composerRow.path.indexOf('?');
    return mark < 0 ? '' : composerRow.path.slice(mark);
  }
  const params = kvValues(paramList)
    .map(({ name, value }) => ({ name: trimBlanks(name), value: trimBlanks(value) }))
    .filter(({ name }) => name !== '');
  if (params.length === 0) return '';
  return `?${params.map(({ name, value }) => `${encodeURIComponent(name)}=${encodeURIComponent(value)}`).join('&')}`;
}

composerSend.addEventListener('click', async () => {
  const path = composerPath(composerUrl.value.trim()) + composedQuery();
  // Names go as they stand: the check refuses one that is no token (a
  // blank around it included) rather than mend it. A row whose name is
  // empty or blanks only is left out.
  const rows = kvValues(headerList).filter(({ name }) => trimBlanks(name) !== '');
  const headers = rows.map(({ name, value }) => [name, value]);
  // The body goes framed as the headers sent say: chunked, or by its length.
  const text = fieldText(composerBody);
  const body = bodyFraming(rows).chunked ? chunkFramed(text) : text;
  // A captured method outside the list leaves the drop-down without a
  // choice; the request then keeps that method.
  const method = composerMethod.value || (composerRow ? composerRow.method : 'GET');
  // A refused request leaves the composer open, with what was typed and why
  // it was not sent.
  const problem = partsProblem(method, path, headers);
  if (problem) {
    console.error('send failed', problem);
    showNotice(composerRefusal, `Not sent: the ${problem}.`);
    return;
  }
  // Until the answer comes (or the time-out), the composer says so.
  const session = composerSession;
  const stillOpen = () => composerOpen && session === composerSession;
  composerSend.disabled = true;
  showNotice(composerRefusal, SENDING, null, { pending: true });
  let answer;
  try {
    answer = await invoke('send_request', { service: service.name, method, path, headers, body });
  } catch (error) {
    console.error('send failed', error);
    const reason = sendFailure('Not sent: ', error);
    if (stillOpen()) {
      composerSend.disabled = false;
      showNotice(composerRefusal, reason);
    } else {
      // The composer was left meanwhile: the detail pane tells why.
      showNotice(detailNotice, reason);
    }
    return;
  }
  if (session === composerSession) composerSend.disabled = false;
  // A composer opened anew meanwhile stays; the list shows the exchange.
  if (composerOpen && !stillOpen()) {
    await refresh();
    return;
  }
  selectedId = answer.seq;
  await refresh();
  renderRightPane();
});

// ---- Theme and start ---------------------------------------------------------------------------

window.addEventListener('storage', (event) => {
  if (event.key === 'theme' || event.key === null) {
    document.body.dataset.theme = (event.key && event.newValue) || 'dark';
  }
});

async function start() {
  kestrav.fillSlots(document.body);
  for (const method of METHODS) composerMethod.append(el('option', '', method));
  try {
    const routes = await invoke('list_routes');
    if (Array.isArray(routes) && routes.length > 0) {
      services = routes.map((route) => ({ name: String(route.name), port: route.port }));
    }
  } catch (error) {
    console.error('failed to load routes', error);
  }
  for (const { name } of services) {
    const option = el('option', '', kestrav.shown(name));
    option.value = name;
    serviceSelect.append(option);
  }
  const wanted = new URLSearchParams(window.location.search).get('route');
  await loadService(wanted !== null ? wanted : services.length > 0 ? services[0].name : '');
  setInterval(refresh, POLL_MS);
}

start();
