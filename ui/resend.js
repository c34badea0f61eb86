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

/// The rows of a captured header block: the first line (request or status
/// line) dropped, every other non-empty line split at its first ":". A line
/// that starts with a blank continues the header before it (a folded line):
/// it joins that header's value after one space, as HTTP reads it, and is
/// never a header of its own; one with no header before it is dropped.
function headerRows(text) {
  const rows = [];
  const lines = String(text || '').split('\n').slice(1);
  let previous = null;
  for (const raw of lines) {
    const line = raw.trim();
    if (!line) continue;
    if (raw[0] === ' ' || raw[0] === '\t') {
      if (previous) previous.value = previous.value ? `${previous.value} ${line}` : line;
      continue;
    }
    const colon = line.indexOf(':');
    previous =
      colon < 0
        ? { name: line, value: '' }
        : { name: line.slice(0, colon).trim(), value: line.slice(colon + 1).trim() };
    rows.push(previous);
  }
  return rows;
}

/// The captured request's header rows; the note of a block the record cut
/// is no header and is left out.
const requestHeaders = (detail) => headerRows(withoutCutNote(detail.reqHeaders, detail.reqHeadersCut));

function headerPairs(detail) {
  return requestHeaders(detail)
    .filter((h) => h.name !== '')
    .map((h) => [h.name, h.value]);
}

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
const quotedName = (name) =>
  JSON.stringify(name.length > NAME_SHOWN ? `${name.slice(0, NAME_SHOWN)}\u2026` : name);
/// What is wrong with a header name that is no token: a server would not
/// read it as one, curl would not send it as one (a leading "@" even makes
/// it read header lines from a file).
const nameProblem = (name) => `header name ${quotedName(name)} is not a valid HTTP header name`;

/// Why a request of `method`, `path` and `headers` ([name, value] pairs)
/// can't be sent as one request (the application refuses it too), or none:
/// a CR or LF that would end a line early, a header name that is no token.
/// The header is named, as a notice shows it.
function partsProblem(method, path, headers) {
  const breaks = (text) => /[\r\n]/.test(text);
  if (breaks(method)) return 'method contains CR or LF';
  if (breaks(path)) return 'path contains CR or LF';
  for (const [name, value] of headers) {
    if (!TOKEN.test(name)) return nameProblem(name);
    if (breaks(value)) return `value of the header ${quotedName(name)} contains CR or LF`;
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

/// `text` without the blanks (spaces and tabs) HTTP allows around a value;
/// other white space (a byte-order mark, a no-break space) is kept, as a
/// server keeps it.
const trimBlanks = (text) => text.replace(/^[ \t]+|[ \t]+$/g, '');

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
/// Transfer-Encoding is left out, and curl sends the body's length. A header
/// name that is not a token is refused: curl would not send it as one (and
/// reads "@<file>" as a file of header lines). Answers { text }, or
/// { refusal } (the notice's text, and `bodyOnly` when leaving the body out
/// would help) when the capture can't be repeated; `withoutBody` leaves the
/// body (and its framing) out.
function curlCommand(row, detail, origin, { withoutBody = false } = {}) {
  const copyProblem =
    captureProblem(detail) || (detail.reqBody.includes('\0') ? 'not-text' : null);
  if (copyProblem === 'headers-cut' || (copyProblem && !withoutBody)) {
    return { refusal: copyRefusal(copyProblem), bodyOnly: copyProblem !== 'headers-cut' };
  }
  const headers = requestHeaders(detail).filter((h) => h.name !== '');
  const badName = headers.find((h) => !TOKEN.test(h.name));
  if (badName) {
    return { refusal: capturedRefusal('Not copied: ', nameProblem(badName.name)), bodyOnly: false };
  }
  const named = (name) => headers.filter((h) => asciiLower(h.name) === name);
  const { chunked, codings } = bodyFraming(headers);
  let body = null;
  if (!withoutBody && (detail.reqBody !== '' || chunked || named('content-length').length > 0)) {
    body = chunked ? unchunk(detail.reqBody) : detail.reqBody;
    if (body === null) return { refusal: copyRefusal('bad-chunks'), bodyOnly: true };
  }
  const direct = sendsUnchanged(row.path);
  const pieces = [`curl --globoff -X ${shellQuote(row.method)} ${shellQuote(direct ? origin + row.path : `${origin}/`)}`];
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
