// How a captured request is sent again: its header rows, why it can't be
// repeated as it was (from what the record knows of it, and the rules a
// request line and header follow), the framing of its body, and the curl
// command line that repeats it. Nothing here touches the page.
'use strict';

const CURL_SKIP_HEADERS = new Set(['host', 'content-length', 'connection']);

/// `text` with its ASCII letters in lower case, as HTTP compares names and
/// codings (no other letter becomes one of them).
const asciiLower = (text) => text.replace(/[A-Z]/g, (c) => String.fromCharCode(c.charCodeAt(0) + 32));

/// `text` without the note the record put after it when it was `cut`: the
/// note is its last line.
function withoutCutNote(text, cut) {
  if (!cut) return text;
  const end = text.lastIndexOf('\n');
  return end < 0 ? '' : text.slice(0, end);
}

/// `text` without the blanks (spaces and tabs) HTTP allows around a value;
/// other white space (a byte-order mark, a no-break space) is kept, as a
/// server keeps it.
const trimBlanks = (text) => text.replace(/^[ \t]+|[ \t]+$/g, '');

/// The rows of a captured header block: the first line (request or status
/// line) dropped, every other non-empty line split at its first ":" into
/// the name as captured and the value without the blanks around it. A line
/// that starts with a blank continues the header before it (a folded line):
/// it joins that header's value after one space, as HTTP reads it, and is
/// never a header of its own; one with no header before it is dropped.
function headerRows(text) {
  const rows = [];
  const lines = String(text || '').split('\n').slice(1);
  let previous = null;
  for (const line of lines) {
    if (line === '') continue;
    if (line[0] === ' ' || line[0] === '\t') {
      const more = trimBlanks(line);
      if (previous && more) previous.value = previous.value ? `${previous.value} ${more}` : more;
      continue;
    }
    const colon = line.indexOf(':');
    previous =
      colon < 0
        ? { name: line, value: '' }
        : { name: line.slice(0, colon), value: trimBlanks(line.slice(colon + 1)) };
    rows.push(previous);
  }
  return rows;
}

/// The captured request's header rows. Of a block the record cut, the note
/// is no header, and the line the cut went through is left out with it.
function requestHeaders(detail) {
  let text = withoutCutNote(detail.reqHeaders, detail.reqHeadersCut);
  if (detail.reqHeadersCut) text = text.slice(0, Math.max(0, text.lastIndexOf('\n')));
  return headerRows(text);
}

/// The captured request's headers as [name, value] pairs, every one of them
/// (a line that starts with ":" too, which the check refuses).
const headerPairs = (detail) => requestHeaders(detail).map((h) => [h.name, h.value]);

/// Why the captured request cannot be sent again exactly as it was, or
/// none, as the record tells: it cut the headers or the body, or the body's
/// bytes are not UTF-8 (the text shows them as U+FFFD).
function captureProblem(detail) {
  if (detail.reqHeadersCut) return 'headers-cut';
  if (detail.reqBodyCut) return 'body-cut';
  if (!detail.reqBodyText) return 'not-text';
  return null;
}

/// Why a capture can't be sent again as it was, after "Not replayed: " or
/// "Not copied: ".
const PROBLEMS = {
  'headers-cut': "the captured headers were cut short, so this request can't be sent as it was. Edit & Resend shows what was kept.",
  'body-cut': "the captured body was cut short, so this request can't be sent as it was. Edit & Resend shows what was kept.",
  'not-text': "the captured body is not valid text, so this request can't be sent as it was.",
  'bad-chunks': "the captured body's chunked framing can't be read, so this request can't be sent as it was.",
  'head-body': "curl can't send a body with a HEAD request, so this request can't be sent as it was.",
};
const replayRefusal = (problem) => `Not replayed: ${PROBLEMS[problem]}`;
const copyRefusal = (problem) => `Not copied: ${PROBLEMS[problem]}`;
/// Why the application did not send a request: its own text, after
/// `prefix` ("Not replayed: ", which says "Refused" already), as a sentence.
const sendFailure = (prefix, error) =>
  `${prefix}${String(error).replace(/^Refused: /, '').replace(/([^.])$/, '$1.')}`;

/// A header name as HTTP reads one: a token.
const TOKEN = /^[!#$%&'*+\-.^_`|~0-9A-Za-z]+$/;
/// Names shown in a notice are cut after this many characters.
const NAME_SHOWN = 60;
function quotedName(name) {
  const chars = Array.from(name);
  return JSON.stringify(chars.length > NAME_SHOWN ? `${chars.slice(0, NAME_SHOWN).join('')}\u2026` : name);
}

/// Why a request of `method`, `path` and `headers` ([name, value] pairs, as
/// they would be sent) can't be sent as one request, or none: a CR, LF or
/// NUL that would end or cut a line, a header name that is no token. The
/// one check of every way out (Copy as cURL, Replay, Edit & Resend), in the
/// application's words (it refuses the same, after "Refused: the "); the
/// first header at fault is named, as a notice shows it.
function partsProblem(method, path, headers) {
  const breaks = (text) => /[\r\n\0]/.test(text);
  if (breaks(method)) return 'method contains CR, LF or NUL';
  if (breaks(path)) return 'path contains CR, LF or NUL';
  for (const [name, value] of headers) {
    if (!TOKEN.test(name)) return `header name ${quotedName(name)} is not a valid HTTP header name`;
    if (breaks(value)) return `value of the header ${quotedName(name)} contains CR, LF or NUL`;
  }
  return null;
}
const capturedRefusal = (prefix, problem) =>
  `${prefix}the captured ${problem}, so this request can't be sent as it was.`;

function shellQuote(value) {
  return `'${String(value).replaceAll("'", "'\\''")}'`;
}

/// Whether curl sends `target`, put after the origin in its URL, exactly as
/// it stands: an absolute path of visible ASCII without "#" (curl cuts a
/// fragment off) and without "." or ".." segments (curl folds them away).
function sendsUnchanged(target) {
  if (!/^\/[!-~]*$/.test(target) || target.includes('#')) return false;
  const path = target.split('?')[0];
  return !path.split('/').some((segment) => segment === '.' || segment === '..');
}

/// UTF-8 bytes as text, every byte kept (a leading byte-order mark too);
/// none when they are not UTF-8.
function exactText(bytes) {
  try {
    return new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(bytes);
  } catch (notText) {
    return null;
  }
}

/// The body of a chunked message: its chunks joined; none when the framing
/// can't be read or carries trailer fields (curl can't send those).
function unchunk(body) {
  const bytes = new TextEncoder().encode(body);
  const parts = [];
  let at = 0;
  for (;;) {
    let end = at;
    while (end + 1 < bytes.length && !(bytes[end] === 13 && bytes[end + 1] === 10)) end += 1;
    if (end + 1 >= bytes.length) return null;
    const size = trimBlanks((exactText(bytes.subarray(at, end)) || '').split(';')[0]);
    if (!/^[0-9A-Fa-f]{1,8}$/.test(size)) return null;
    const length = parseInt(size, 16);
    at = end + 2;
    if (length === 0) break;
    if (at + length + 2 > bytes.length || bytes[at + length] !== 13 || bytes[at + length + 1] !== 10) {
      return null;
    }
    parts.push(bytes.subarray(at, at + length));
    at += length + 2;
  }
  if (at + 2 !== bytes.length || bytes[at] !== 13 || bytes[at + 1] !== 10) return null;
  const joined = new Uint8Array(parts.reduce((sum, part) => sum + part.length, 0));
  let offset = 0;
  for (const part of parts) {
    joined.set(part, offset);
    offset += part.length;
  }
  return exactText(joined);
}

/// How a resend or a copy frames the body, by the application's rule for
/// a resend: the transfer codings of every Transfer-Encoding row, read as
/// one list in order (as HTTP joins repeated fields), frame it when the last
/// one is chunked; `codings` is then that list. A server reads no length
/// from any other, so such a Transfer-Encoding is left out and the body
/// goes with its length.
function bodyFraming(rows) {
  const codings = rows
    .filter((h) => asciiLower(h.name) === 'transfer-encoding')
    .flatMap((h) => h.value.split(','))
    .map(trimBlanks)
    .filter((coding) => coding !== '');
  const chunked = codings.length > 0 && asciiLower(codings.at(-1)) === 'chunked';
  return { chunked, codings };
}

/// `text` framed as a chunked body: its UTF-8 bytes as one chunk (none when
/// it is empty), then the last chunk.
function chunkFramed(text) {
  const length = new TextEncoder().encode(text).length;
  return length === 0 ? '0\r\n\r\n' : `${length.toString(16)}\r\n${text}\r\n0\r\n\r\n`;
}

/// What Edit & Resend shows of a captured body: the body without the
/// record's cut note and, when the captured headers frame it chunked,
/// without that framing (Send frames what it sends to match the headers it
/// sends); `framingKept` when that framing can't be read, and stays.
function bodyToEdit(detail) {
  const text = withoutCutNote(detail.reqBody, detail.reqBodyCut);
  if (text === '' || !bodyFraming(requestHeaders(detail)).chunked) return { text, framingKept: false };
  const joined = unchunk(text);
  return joined === null ? { text, framingKept: true } : { text: joined, framingKept: false };
}

/// Headers curl adds by itself unless told otherwise: removed when the
/// capture has none of that name (Content-Type only matters with a body).
const CURL_OWN_HEADERS = ['User-Agent', 'Accept'];

/// The curl command line that sends the captured request again: to
/// `origin`, the route's own address on the proxy (never to where the
/// captured Host points), with the captured method, target, headers and
/// body; every piece quoted for a POSIX shell, URL globbing off, the body as
/// it is (--data-raw). A chunked body is joined and sent chunked again by curl,
/// under one Transfer-Encoding line that lists every captured coding (curl
/// reads only the first such line to decide whether it chunks); any other
/// Transfer-Encoding is left out, and curl sends the body's length. A HEAD
/// request is made with --head, so that curl reads no body after the head
/// of its answer; curl sends no body with one. The parts are checked as a
/// resend checks them (`partsProblem`): a header name that is not a token
/// would not be sent as one (and curl reads "-H @<file>" as a file of header
/// lines), a CR, LF or NUL would end or cut a line. Answers { text }, or
/// { refusal } (the notice's text, and `bodyOnly` when leaving the body out
/// would help) when the capture can't be repeated; `withoutBody` leaves the
/// body (and its framing) out.
function curlCommand(row, detail, origin, { withoutBody = false } = {}) {
  const copyProblem =
    captureProblem(detail) || (detail.reqBody.includes('\0') ? 'not-text' : null);
  if (copyProblem === 'headers-cut' || (copyProblem && !withoutBody)) {
    return { refusal: copyRefusal(copyProblem), bodyOnly: copyProblem !== 'headers-cut' };
  }
  const headers = requestHeaders(detail);
  const problem = partsProblem(row.method, row.path, headerPairs(detail));
  if (problem) return { refusal: capturedRefusal('Not copied: ', problem), bodyOnly: false };
  const named = (name) => headers.filter((h) => asciiLower(h.name) === name);
  const { chunked, codings } = bodyFraming(headers);
  const head = row.method === 'HEAD';
  let body = null;
  if (!withoutBody && (detail.reqBody !== '' || chunked || named('content-length').length > 0)) {
    body = chunked ? unchunk(detail.reqBody) : detail.reqBody;
    if (body === null) return { refusal: copyRefusal('bad-chunks'), bodyOnly: true };
    if (head && body !== '') return { refusal: copyRefusal('head-body'), bodyOnly: true };
    if (head) body = null;
  }
  const direct = sendsUnchanged(row.path);
  const method = head ? '--head' : `-X ${shellQuote(row.method)}`;
  const pieces = [`curl --globoff ${method} ${shellQuote(direct ? origin + row.path : `${origin}/`)}`];
  if (!direct) pieces.push(`--request-target ${shellQuote(row.path)}`);
  let framed = false;
  for (const { name, value } of headers) {
    const lower = asciiLower(name);
    if (CURL_SKIP_HEADERS.has(lower)) continue;
    if (lower === 'transfer-encoding') {
      // The framing goes once, where the first Transfer-Encoding line was.
      if (body !== null && chunked && !framed) {
        pieces.push(`-H ${shellQuote(`${name}: ${codings.join(', ')}`)}`);
      }
      framed = true;
      continue;
    }
    // "Name:" alone would tell curl to remove the header; "Name;" sends it empty.
    pieces.push(`-H ${shellQuote(value === '' ? `${name};` : `${name}: ${value}`)}`);
  }
  const own = body === null ? CURL_OWN_HEADERS : [...CURL_OWN_HEADERS, 'Content-Type'];
  for (const name of own) {
    if (named(name.toLowerCase()).length === 0) pieces.push(`-H ${shellQuote(`${name}:`)}`);
  }
  if (body !== null) pieces.push(`--data-raw ${shellQuote(body)}`);
  return { text: pieces.join(' \\\n  ') };
}
