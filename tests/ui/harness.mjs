// What the page tests share: the test host (a fresh one per test), Debian's
// Chromium driven by playwright-core, development servers, requests through
// the real proxy, routes registered through the local API, screenshots.
import { spawn } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';

const HOST_BINARY = process.env.KESTRAV_UI_HOST;
const SCREENSHOT_DIR = process.env.KESTRAV_SCREENSHOT_DIR || path.resolve('screenshots/ui');
const CHROMIUM = process.env.KESTRAV_CHROMIUM || '/usr/bin/chromium';

export const POPOVER = { width: 386, height: 504 };
export const INSPECTOR = { width: 960, height: 640 };

/// Debian's Chromium, headless, with a fresh profile of Playwright's making
/// and nothing that reaches out on its own.
export async function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--font-render-hinting=none',
    ],
  });
}

/// One browser for the tests of a file: launched before the first, closed
/// after the last. Returns `run(options, body)`, a test's body run with a
/// fresh host (see `withHost`).
export function browserForTests() {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser.close();
  });
  return (options, body) => withHost(() => browser, options, body);
}

/// Starts the test host; `signedOut` starts it without a session,
/// `replayTimeoutMs` shortens a resend's time-out (10 s) for a development
/// server that never answers.
export async function startHost({ signedOut = false, replayTimeoutMs } = {}) {
  if (!HOST_BINARY) throw new Error('KESTRAV_UI_HOST names no host binary');
  const args = signedOut ? ['--signed-out'] : [];
  if (replayTimeoutMs !== undefined) args.push('--replay-timeout-ms', String(replayTimeoutMs));
  const child = spawn(HOST_BINARY, args, {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const lines = createInterface({ input: child.stdout });
  const first = await Promise.race([
    new Promise((resolve) => lines.once('line', resolve)),
    exited.then((code) => {
      throw new Error(`the test host exited with ${code} before it was ready`);
    }),
  ]);
  const address = JSON.parse(first);
  const pagesUrl = new URL(address.pages);

  async function hostCall(method, pathname, body) {
    const answer = await request({
      port: Number(pagesUrl.port),
      method,
      path: pathname,
      headers: { 'x-kestrav-token': address.token },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    if (answer.status !== 200) throw new Error(`${pathname}: ${answer.status}`);
    return JSON.parse(answer.body);
  }

  return {
    ...address,
    pagesPort: Number(pagesUrl.port),
    /// What the pages asked of the desktop and the windows.
    record: () => hostCall('GET', '/__kestrav/record'),
    setProxyReport: (report) => hostCall('POST', '/__kestrav/proxy-report', report),
    /// Registers a route through the local API, as the launcher does.
    async register(name, port) {
      const answer = await request({
        port: address.api,
        method: 'POST',
        path: '/routes',
        headers: { host: `127.0.0.1:${address.api}`, 'content-type': 'application/json' },
        body: JSON.stringify({ name, port }),
      });
      if (answer.status !== 200) throw new Error(`register ${name}: ${answer.body}`);
      return JSON.parse(answer.body);
    },
    async setEnabled(name, enabled) {
      const answer = await request({
        port: address.api,
        method: 'POST',
        path: `/routes/${name}/enabled`,
        headers: { host: `127.0.0.1:${address.api}`, 'content-type': 'application/json' },
        body: JSON.stringify({ enabled }),
      });
      return JSON.parse(answer.body);
    },
    async routes() {
      const answer = await request({
        port: address.api,
        method: 'GET',
        path: '/routes',
        headers: { host: `127.0.0.1:${address.api}` },
      });
      return JSON.parse(answer.body).routes;
    },
    /// Raw bytes through the real proxy, as one connection left open for the
    /// answer; the answer's text once the proxy closes.
    proxiedRaw(bytes) {
      return new Promise((resolve, reject) => {
        const socket = net.connect(address.proxy, '127.0.0.1', () => socket.write(bytes));
        const chunks = [];
        socket.on('data', (chunk) => chunks.push(chunk));
        socket.on('error', reject);
        socket.on('close', () => resolve(Buffer.concat(chunks).toString('latin1')));
      });
    },
    /// One request through the real proxy to the route `name`; the answer
    /// once the log holds a record newer than any before it. The proxy
    /// records an exchange after both its sides have ended, which can be
    /// after the client has read the whole answer: without the wait, one
    /// request's record could come after the next one's.
    async proxied(name, { method = 'GET', path: target = '/', headers = {}, body } = {}) {
      const before = await hostCall('GET', '/__kestrav/newest-recorded');
      const answer = await request({
        port: address.proxy,
        method,
        path: target,
        headers: { host: `${name}.localhost:${address.proxy}`, ...headers },
        body,
      });
      const deadline = Date.now() + 10_000;
      while ((await hostCall('GET', '/__kestrav/newest-recorded')) <= before) {
        if (Date.now() > deadline) throw new Error(`nothing was recorded for ${method} ${target}`);
        await new Promise((resolve) => setTimeout(resolve, 5));
      }
      return answer;
    },
    async close() {
      child.stdin.end();
      await exited;
    },
  };
}

/// A page of the host in a fresh browser context: the run's token on every
/// request, the clipboard usable, `theme` stored before the page loads.
export async function openPage(
  browser,
  host,
  file,
  { viewport, theme, clipboard = true, clock = false } = {},
) {
  const context = await browser.newContext({
    viewport,
    extraHTTPHeaders: { 'x-kestrav-token': host.token },
    locale: 'en-US',
  });
  if (clipboard) {
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], {
      origin: host.pages.replace(/\/$/, ''),
    });
  }
  if (theme) {
    await context.addInitScript((value) => {
      if (!sessionStorage.getItem('kestrav-test-theme-set')) {
        localStorage.setItem('theme', value);
        sessionStorage.setItem('kestrav-test-theme-set', '1');
      }
    }, theme);
  }
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    const text = message.text();
    // A refused script, style or connection (the security policy) is a fault
    // of the page, never expected.
    if (/Content Security Policy|Refused to/i.test(text)) problems.push(text);
  });
  page.problems = problems;
  page.consoleLines = [];
  page.on('console', (message) => page.consoleLines.push(message.text()));
  if (clock) await page.clock.install();
  await page.goto(`${host.pages}${file}`);
  // From here time moves only when the test says so.
  if (clock) await page.clock.pauseAt(Date.now() + 1000);
  return page;
}

/// Polls `check` (sync or async) until it returns a truthy value; fails with
/// `what` and the last value after `timeout` milliseconds.
export async function until(check, what, timeout = 10000) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}; last: ${last}`);
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}

/// Waits until the text of `locator` equals `expected`.
export async function untilText(locator, expected, timeout) {
  let seen;
  await until(
    async () => (seen = await locator.textContent()) === expected,
    `text ${JSON.stringify(expected)} (seen ${JSON.stringify(seen)})`,
    timeout,
  );
}

export async function screenshot(page, name, options = {}) {
  mkdirSync(SCREENSHOT_DIR, { recursive: true });
  await page.screenshot({
    path: path.join(SCREENSHOT_DIR, `${name}.png`),
    animations: 'disabled',
    caret: 'hide',
    ...options,
  });
}

/// A development server on loopback that records every request (method,
/// target, headers, body) and answers by its path: "/status/<code>" with
/// that code, anything else with 200 and a small JSON body.
export async function devServer() {
  const requests = [];
  const server = http.createServer({ maxHeaderSize: 65536 }, (req, res) => {
    const chunks = [];
    req.on('data', (chunk) => chunks.push(chunk));
    req.on('end', () => {
      const body = Buffer.concat(chunks).toString('utf8');
      requests.push({ method: req.method, url: req.url, headers: req.headers, body });
      const match = /^\/status\/(\d{3})/.exec(req.url);
      const status = match ? Number(match[1]) : 200;
      const answer = JSON.stringify({ ok: status < 400, path: req.url });
      res.writeHead(status, {
        'content-type': 'application/json',
        'content-length': Buffer.byteLength(answer),
        'x-served-by': 'dev',
      });
      res.end(answer);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    port: server.address().port,
    requests,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

/// The first HTTP/1.1 request in `buffer`: its head lines as sent, header
/// fields (folded lines joined to the field before them), and its body, raw
/// and with a chunked framing removed; `length` is the bytes it took. None
/// while it is incomplete.
export function parseRequest(buffer) {
  const headEnd = buffer.indexOf('\r\n\r\n');
  if (headEnd < 0) return null;
  const lines = buffer.subarray(0, headEnd).toString('latin1').split('\r\n');
  const [method, target] = lines[0].split(' ');
  const headers = [];
  for (const line of lines.slice(1)) {
    if (/^[ \t]/.test(line) && headers.length > 0) {
      headers.at(-1)[1] = `${headers.at(-1)[1]} ${line.trim()}`.trim();
      continue;
    }
    const colon = line.indexOf(':');
    headers.push([line.slice(0, colon).trim(), line.slice(colon + 1).trim()]);
  }
  const field = (name) => headers.filter(([n]) => n.toLowerCase() === name).map(([, v]) => v);
  let at = headEnd + 4;
  let body = Buffer.alloc(0);
  if (field('transfer-encoding').some((v) => /chunked\s*$/i.test(v))) {
    const parts = [];
    for (;;) {
      const lineEnd = buffer.indexOf('\r\n', at);
      if (lineEnd < 0) return null;
      const size = parseInt(buffer.subarray(at, lineEnd).toString('latin1'), 16);
      if (Number.isNaN(size)) throw new Error(`bad chunk size at ${at}`);
      at = lineEnd + 2;
      if (size === 0) {
        const end = buffer.indexOf('\r\n\r\n', at - 2);
        if (end < 0) return null;
        at = end + 4;
        break;
      }
      if (buffer.length < at + size + 2) return null;
      parts.push(buffer.subarray(at, at + size));
      at += size + 2;
    }
    body = Buffer.concat(parts);
  } else if (field('content-length').length > 0) {
    const length = Number(field('content-length')[0]);
    if (buffer.length < at + length) return null;
    body = buffer.subarray(at, at + length);
    at += length;
  }
  return {
    method,
    target,
    lines: lines.slice(1),
    headers,
    field,
    rawBody: buffer.subarray(headEnd + 4, at).toString('latin1'),
    body: body.toString('utf8'),
    length: at,
  };
}

/// A development server that keeps every request exactly as it arrived
/// (`parseRequest`), answers 200 "ok" and closes; it counts connections too. Bytes left after a request
/// on its connection are kept as a request of their own (`stray`), so a
/// second request hidden in the first is counted too.
export async function rawDevServer() {
  const requests = [];
  let connections = 0;
  const server = net.createServer((socket) => {
    connections += 1;
    let buffer = Buffer.alloc(0);
    let answered = false;
    socket.on('error', () => {});
    socket.on('data', (chunk) => {
      if (answered) {
        requests.push({ stray: chunk.toString('latin1') });
        return;
      }
      buffer = Buffer.concat([buffer, chunk]);
      const request = parseRequest(buffer);
      if (!request) return;
      answered = true;
      requests.push(request);
      const rest = buffer.subarray(request.length);
      if (rest.length > 0) requests.push({ stray: rest.toString('latin1') });
      socket.end('HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok');
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    port: server.address().port,
    requests,
    /// Connections accepted, whether or not they carried a request.
    connections: () => connections,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

/// One HTTP/1.1 exchange on loopback; the answer's status, headers and text.
export function request({ port, method = 'GET', path: target = '/', headers = {}, body }) {
  const sent = { ...headers };
  // A body goes with its length, never chunked, as a browser sends it.
  if (body !== undefined) sent['content-length'] = Buffer.byteLength(body);
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: '127.0.0.1', port, method, path: target, headers: sent, agent: false },
      (res) => {
        const chunks = [];
        res.on('data', (chunk) => chunks.push(chunk));
        res.on('end', () =>
          resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString('utf8') }),
        );
      },
    );
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

/// Runs `body(ctx)` with a fresh host and closes everything after it; the
/// page problems (script errors, security-policy refusals) fail the test.
export function withHost(browserRef, options, body) {
  return async () => {
    const host = await startHost(options);
    const pages = [];
    const servers = [];
    const others = [];
    const ctx = {
      host,
      async open(file, pageOptions) {
        const page = await openPage(browserRef(), host, file, pageOptions);
        pages.push(page);
        return page;
      },
      /// A second host beside the first (its own proxy, routes and traffic
      /// log), closed with it; pages open on it with `openOn`.
      async otherHost(hostOptions = options) {
        const other = await startHost(hostOptions);
        others.push(other);
        return other;
      },
      async openOn(other, file, pageOptions) {
        const page = await openPage(browserRef(), other, file, pageOptions);
        pages.push(page);
        return page;
      },
      async dev() {
        const server = await devServer();
        servers.push(server);
        return server;
      },
      async rawDev() {
        const server = await rawDevServer();
        servers.push(server);
        return server;
      },
    };
    try {
      await body(ctx);
      for (const page of pages) {
        if (page.problems.length > 0) throw new Error(`page problems:\n${page.problems.join('\n')}`);
      }
    } finally {
      for (const page of pages) await page.context().close();
      for (const server of servers) await server.close();
      for (const other of others) await other.close();
      await host.close();
    }
  };
}
