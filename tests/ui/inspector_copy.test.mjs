// The inspector repeats what was captured and nothing else. The copied curl
// command, run by sh, makes exactly one request, to the route through the
// proxy, with the captured method, target, headers and body, whatever the
// capture holds (glob characters, a hostile Host, a folded line, a target
// that is no plain path, a chunked body, a byte-order mark); nothing reaches
// where the captured data points and nothing local is read. Replay and the
// copy send one framing and the header lines as they were. Captures that
// can't be repeated are refused with the page's explanation. Long methods
// stay inside their badge.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { browserForTests, screenshot, until, untilText } from './harness.mjs';
import {
  BEFORE,
  clickCopy,
  clipboard,
  copied,
  openInspector,
  raw,
  select,
  setTheme,
  sh,
  shStatus,
  without,
} from './inspector_helpers.mjs';

const hosted = browserForTests();
const run = (body) => hosted({}, body);

test(
  'the copied command makes exactly one request, to the route, with what was captured',
  run(async ({ host, open, rawDev }) => {
    const dev = await rawDev();
    // Where captured data would send a copy that trusted it.
    const trap = await rawDev();
    await host.register('web', dev.port);
    const routeHost = `web.localhost:${host.proxy}`;
    const cases = [
      {
        what: 'glob characters',
        method: 'GET',
        target: '/g[1-5]{a,b,c}?r={y,z}',
        lines: [`Host: ${routeHost}`, 'User-Agent: kestrav-test', 'Accept: */*', 'X-Glob: {a,b}[1-2]'],
        url: `http://${routeHost}/g[1-5]{a,b,c}?r={y,z}`,
      },
      {
        what: 'a hostile Host',
        method: 'POST',
        target: '/h',
        lines: [`Host: ${routeHost}@127.0.0.1:${trap.port}`, 'Content-Type: text/plain', 'Content-Length: 11'],
        body: "it's $(id)!",
        url: 'http://web.localhost/h',
      },
      {
        what: 'a folded line',
        method: 'GET',
        target: '/f',
        lines: ['X-Note: a', ` Host: 127.0.0.1:${trap.port}`, `Host: ${routeHost}`, 'Accept: text/html', 'X-Empty:'],
        url: `http://${routeHost}/f`,
      },
      {
        what: 'a target that is no plain path',
        method: 'DELETE',
        target: `@127.0.0.1:${trap.port}/a/./b/../c#x`,
        lines: [`Host: ${routeHost}`],
        url: `http://${routeHost}/@127.0.0.1:${trap.port}/a/./b/../c#x`,
      },
      {
        what: 'a chunked body',
        method: 'POST',
        target: '/c',
        lines: [`Host: ${routeHost}`, 'Content-Type: text/plain', 'Transfer-Encoding: chunked'],
        body: "5\r\nhello\r\n8;ext=1\r\n wörld'\r\n0\r\n\r\n",
        url: `http://${routeHost}/c`,
        chunked: true,
        check: (again) => assert.equal(again.body, "hello wörld'"),
      },
      {
        what: 'a chunked body that starts with a byte-order mark',
        method: 'POST',
        target: '/bom-chunked',
        lines: [`Host: ${routeHost}`, 'Content-Type: text/plain', 'Transfer-Encoding: chunked'],
        body: '8\r\n\uFEFFhello\r\n0\r\n\r\n',
        url: `http://${routeHost}/bom-chunked`,
        chunked: true,
        check: (again) => assert.equal(Buffer.byteLength(again.body), 8),
      },
      {
        what: 'a body of known length that starts with a byte-order mark',
        method: 'PUT',
        target: '/bom',
        lines: [`Host: ${routeHost}`, 'Content-Type: text/plain', 'Content-Length: 8'],
        body: '\uFEFFhello',
        url: `http://${routeHost}/bom`,
        check: (again) => assert.equal(again.body, '\uFEFFhello'),
      },
      {
        // A server reads no length from a Transfer-Encoding that does not end
        // in chunked: the copy leaves it out, and the length frames the body.
        what: 'a Transfer-Encoding that does not end in chunked',
        method: 'POST',
        target: '/identity',
        lines: [`Host: ${routeHost}`, 'Transfer-Encoding: identity', 'Content-Type: text/plain', 'Content-Length: 5'],
        body: 'hello',
        url: `http://${routeHost}/identity`,
        dropped: ['transfer-encoding'],
        check: (again) => assert.deepEqual(again.field('transfer-encoding'), []),
      },
    ];
    for (const c of cases) {
      c.at = dev.requests.length;
      await host.proxiedRaw(raw(c.method, c.target, c.lines, c.body));
      await until(() => dev.requests.length === c.at + 1, `the captured ${c.what}`);
    }
    const page = await openInspector(open, 'web');
    await until(async () => (await page.locator('[data-list] .row').count()) === cases.length, 'the captures');

    for (const c of cases) {
      await select(page, c.target);
      // The detail pane names the address the request was sent to, never
      // one that captured data chose.
      const dump = await page.locator('[data-dump]').textContent();
      assert.ok(dump.includes(`Request URL:     ${c.url}\n`), `${c.what}: ${dump}`);

      const command = await copied(page, '[data-copy-curl]');
      assert.match(command, /^curl --globoff -X /, c.what);
      const sent = dev.requests.length;
      await sh(command);
      assert.equal(dev.requests.length, sent + 1, `${c.what}: exactly one request`);
      assert.equal(trap.connections(), 0, `${c.what}: nothing went elsewhere`);
      const original = dev.requests[c.at];
      const again = dev.requests.at(-1);
      assert.equal(again.method, c.method, c.what);
      assert.equal(again.target, c.target, c.what);
      assert.equal(again.target, original.target, c.what);
      // The route's own host, through the proxy; every other header as
      // captured, in order, folded lines read as HTTP reads them.
      assert.deepEqual(again.field('host'), [routeHost], c.what);
      const own = ['host', 'connection', 'content-length', ...(c.dropped || [])];
      assert.deepEqual(without(again, own), without(original, own), c.what);
      assert.equal(again.body, original.body, c.what);
      if (c.chunked) {
        assert.deepEqual(again.field('content-length'), [], `${c.what}: one framing`);
      } else {
        assert.deepEqual(again.field('content-length'), original.field('content-length'), c.what);
      }
      if (c.check) c.check(again);
    }
  }),
);

test(
  'Replay sends one framing and the captured header lines as they were',
  run(async ({ host, open, rawDev }) => {
    const dev = await rawDev();
    await host.register('web', dev.port);
    const routeHost = `web.localhost:${host.proxy}`;
    const cases = [
      {
        target: '/folded',
        lines: ['X-Note: a', '\tHost: 127.0.0.1:9', `Host: ${routeHost}`],
        check(again) {
          assert.deepEqual(again.lines.filter((line) => /^host\s*:/i.test(line)), [`Host: ${routeHost}`]);
          assert.deepEqual(again.field('x-note'), ['a Host: 127.0.0.1:9']);
        },
      },
      {
        target: '/chunked',
        lines: [`Host: ${routeHost}`, 'Transfer-Encoding: chunked', 'Content-Length: 99'],
        body: '5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n',
        check(again, original) {
          assert.deepEqual(again.field('transfer-encoding'), ['chunked']);
          assert.deepEqual(again.field('content-length'), []);
          assert.equal(again.rawBody, original.rawBody);
          assert.equal(again.body, 'hello world');
        },
      },
      {
        target: '/identity',
        lines: [`Host: ${routeHost}`, 'Transfer-Encoding: identity', 'Content-Length: 5'],
        body: 'hello',
        dropped: ['transfer-encoding'],
        check(again) {
          assert.deepEqual(again.field('transfer-encoding'), []);
          assert.deepEqual(again.field('content-length'), ['5']);
          assert.equal(again.body, 'hello');
        },
      },
    ];
    for (const c of cases) {
      c.at = dev.requests.length;
      await host.proxiedRaw(raw('POST', c.target, c.lines, c.body));
      await until(() => dev.requests.length === c.at + 1, c.target);
    }
    const page = await openInspector(open, 'web');
    for (const c of cases) {
      await select(page, c.target);
      const sent = dev.requests.length;
      await page.locator('[data-replay]').click();
      await until(() => dev.requests.length > sent, `the replay of ${c.target}`);
      await untilText(page.locator('[data-replay] .button-label'), 'Replayed');
      assert.equal(dev.requests.length, sent + 1, `${c.target}: one request`);
      const original = dev.requests[c.at];
      const again = dev.requests.at(-1);
      assert.equal(again.target, c.target);
      const own = ['connection', 'content-length', ...(c.dropped || [])];
      assert.deepEqual(without(again, own), without(original, own), c.target);
      c.check(again, original);
      await page.clock.runFor(1200);
    }
  }),
);

test(
  'a Transfer-Encoding split over lines frames the body once: the copy run by curl and Replay get the capture\'s answer',
  run(async ({ host, open, dev }) => {
    // Node's server answers 400 to a body it can't frame (a length beside
    // chunked), as a strict server does.
    const web = await dev();
    await host.register('web', web.port);
    const routeHost = `web.localhost:${host.proxy}`;
    const body = '5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n';
    const codings = (value) => value.split(',').map((c) => c.trim()).filter((c) => c !== '');
    // [target, the Transfer-Encoding lines]: each list ends in chunked.
    const cases = [
      ['/gzip-then-chunked', ['Transfer-Encoding: gzip', 'Transfer-Encoding: chunked']],
      ['/empty-coding', ['Transfer-Encoding: gzip,', 'Transfer-Encoding: Chunked']],
      ['/three-lines', ['Transfer-Encoding: gzip', 'Transfer-Encoding: deflate', 'Transfer-Encoding: chunked']],
    ];
    for (const [target, lines] of cases) {
      const answer = await host.proxiedRaw(raw('POST', target, [`Host: ${routeHost}`, 'Content-Type: text/plain', ...lines], body));
      assert.match(answer, /^HTTP\/1\.1 200 /, `${target}: the capture's answer`);
    }
    const page = await openInspector(open, 'web');
    await until(async () => (await page.locator('[data-list] .row').count()) === cases.length, 'the captures');
    for (const [target, lines] of cases) {
      const original = web.requests.find((r) => r.url === target);
      await select(page, target);
      const command = await copied(page, '[data-copy-curl]');
      assert.equal(await shStatus(command), 200, `${target}: ${command}`);
      const again = web.requests.at(-1);
      assert.equal(again.url, target);
      assert.equal(again.body, 'hello world', target);
      assert.equal(again.headers['content-length'], undefined, `${target}: one framing`);
      // Every coding, in the captured order.
      assert.deepEqual(codings(again.headers['transfer-encoding']), codings(original.headers['transfer-encoding']), target);
      assert.deepEqual(codings(again.headers['transfer-encoding']), lines.flatMap((l) => codings(l.split(':')[1])), target);

      // Replay follows the same rule: the server answers it as it answered the capture.
      const sent = web.requests.length;
      await page.locator('[data-replay]').click();
      await until(() => web.requests.length === sent + 1, `the replay of ${target}`);
      await untilText(page.locator('[data-replay] .button-label'), 'Replayed');
      assert.equal(await page.locator('[data-detail-status]').textContent(), '200', target);
      assert.equal(web.requests.at(-1).body, 'hello world', target);
      await page.clock.runFor(1200);
    }
  }),
);

test(
  'cut and binary bodies are not copied: the page says why, and copies without the body only when asked',
  run(async ({ host, open, dev }) => {
    const web = await dev();
    await host.register('web', web.port);
    await host.proxied('web', { method: 'POST', path: '/big', body: 'x'.repeat(20000) });
    await host.proxied('web', { method: 'POST', path: '/binary', body: Buffer.from([0x61, 0xff, 0xfe, 0x62, 0x00, 0x01, 0x80, 0x63]) });
    await host.proxied('web', { method: 'POST', path: '/nul', body: Buffer.from([0x00, 0x01, 0x02, 0x03, 0x00, 0x7f, 0x10, 0x00]) });
    await host.proxied('web', { path: '/long-head', headers: { 'x-long': 'h'.repeat(17000) } });
    // A server reads no chunk size behind a byte-order mark (it answers 400).
    const chunkedHead = [`Host: web.localhost:${host.proxy}`, 'Transfer-Encoding: chunked'];
    await host.proxiedRaw(raw('POST', '/bom-size', chunkedHead, '\uFEFF5\r\nhello\r\n0\r\n\r\n'));
    const page = await openInspector(open, 'web');
    await until(async () => (await page.locator('[data-list] .row').count()) === 5, 'five rows');
    const cases = [
      ['/big', "Not copied: the captured body was cut short, so this request can't be sent as it was. Edit & Resend shows what was kept.", true],
      ['/binary', "Not copied: the captured body is not valid text, so this request can't be sent as it was.", true],
      ['/nul', "Not copied: the captured body is not valid text, so this request can't be sent as it was.", true],
      ['/long-head', "Not copied: the captured headers were cut short, so this request can't be sent as it was. Edit & Resend shows what was kept.", false],
      ['/bom-size', "Not copied: the captured body's chunked framing can't be read, so this request can't be sent as it was.", true],
    ];
    const withoutBody = page.locator('[data-copy-without-body]');
    for (const [path, refusal, bodyOnly] of cases) {
      await select(page, path);
      await clickCopy(page, '[data-copy-curl]');
      await untilText(page.locator('[data-detail-notice]'), refusal);
      assert.equal(await clipboard(page), BEFORE, path);
      assert.equal(await withoutBody.isVisible(), bodyOnly, path);
      if (path === '/big') {
        for (const theme of ['dark', 'light']) {
          await setTheme(page, theme);
          await screenshot(page, `inspector-copy-refused-${theme}`);
        }
        await setTheme(page, 'dark');
      }
      if (!bodyOnly) continue;
      // Asked for, the copy leaves the body out and still reaches the route.
      const command = await copied(page, '[data-copy-without-body]');
      assert.ok(!command.includes('--data'), `${path}: ${command}`);
      assert.equal(await page.locator('[data-detail-notice]').isVisible(), false);
      const sent = web.requests.length;
      await sh(command);
      assert.equal(web.requests.length, sent + 1, path);
      const again = web.requests.at(-1);
      assert.equal(again.method, 'POST');
      assert.equal(again.url, path);
      assert.equal(again.body, '');
    }
    // Refusals and copies without a body record only the copies' requests.
    await page.clock.runFor(1500);
    await until(async () => (await page.locator('[data-list] .row').count()) === 9, 'four copies');
  }),
);

test(
  'a header name that is no token, or a lone CR in a value, is neither copied nor replayed: the page says why',
  run(async ({ host, open, rawDev }) => {
    const dev = await rawDev();
    await host.register('web', dev.port);
    const routeHost = `web.localhost:${host.proxy}`;
    // A file curl would read header lines from if handed "-H @<file>".
    const home = mkdtempSync(path.join(tmpdir(), 'kestrav-home-'));
    const netrc = path.join(home, '.netrc');
    writeFileSync(netrc, 'X-Secret: machine example.com password hunter2\n');
    // Both refusals name the header (a long name cut at 60 characters), in
    // the same words.
    const badName = (name) => `header name ${JSON.stringify(name)} is not a valid HTTP header name`;
    const refusal = (action, problem) => `${action}: the captured ${problem}, so this request can't be sent as it was.`;
    // [target, the header line after Host, what is wrong with it], made into
    // [target, line, the copy's refusal, the replay's refusal].
    const cases = [
      ['/at-file', `@${netrc}`, badName(`@${netrc}`)],
      ['/at-file-valued', `@${netrc}: x`, badName(`@${netrc}`)],
      ['/spaced', 'X Note: a', badName('X Note')],
      ['/long', `@${'n'.repeat(300)}`, badName(`@${'n'.repeat(59)}\u2026`)],
      ['/lone-cr', 'X-B: a\rb', 'value of the header "X-B" contains CR, LF or NUL'],
    ].map(([target, line, problem]) => [target, line, refusal('Not copied', problem), refusal('Not replayed', problem)]);
    try {
      for (const [target, line] of cases) {
        await host.proxiedRaw(raw('GET', target, [`Host: ${routeHost}`, line]));
      }
      await until(() => dev.requests.length === cases.length, 'the captures');
      const page = await openInspector(open, 'web');
      await until(async () => (await page.locator('[data-list] .row').count()) === cases.length, 'the rows');
      const notice = page.locator('[data-detail-notice]');
      for (const [target, , copyRefusal, replayRefusal] of cases) {
        await select(page, target);
        await clickCopy(page, '[data-copy-curl]');
        await untilText(notice, copyRefusal);
        assert.equal(await clipboard(page), BEFORE, target);
        // Leaving the body out would not help: not offered.
        assert.equal(await page.locator('[data-copy-without-body]').isVisible(), false, target);
        if (target === '/at-file') {
          for (const theme of ['dark', 'light']) {
            await setTheme(page, theme);
            await screenshot(page, `inspector-copy-refused-name-${theme}`);
          }
          await setTheme(page, 'dark');
        }
        const logged = page.consoleLines.filter((text) => text.startsWith('replay failed')).length;
        await page.locator('[data-replay]').click();
        await untilText(notice, replayRefusal);
        assert.equal(dev.requests.length, cases.length, `${target}: nothing sent`);
        assert.equal(await page.locator('[data-replay] .button-label').textContent(), 'Replay');
        await until(
          () => page.consoleLines.filter((text) => text.startsWith('replay failed')).length === logged + 1,
          `${target}: the console line`,
        );
        if (target === '/lone-cr') {
          for (const theme of ['dark', 'light']) {
            await setTheme(page, theme);
            await screenshot(page, `inspector-replay-refused-cr-${theme}`);
          }
          await setTheme(page, 'dark');
        }
      }
      // Refusals record nothing.
      await page.clock.runFor(1500);
      await page.waitForTimeout(200);
      assert.equal(await page.locator('[data-list] .row').count(), cases.length);
    } finally {
      rmSync(home, { recursive: true, force: true });
    }
  }),
);

test(
  'a long method stays inside its badge, cut with an ellipsis, and shows whole on hover',
  run(async ({ host, open, rawDev }) => {
    const dev = await rawDev();
    await host.register('web', dev.port);
    const routeHost = `web.localhost:${host.proxy}`;
    // [method, cut in the list's 64-pixel column, cut in the detail head]
    const methods = [
      ['VERSION-CONTROL', true, false],
      ['MKCALENDAR', true, false],
      ['GET', false, false],
      ['PROPFIND-WITH-A-VERY-LONG-NAME', true, true],
    ];
    for (const [method] of methods) {
      await host.proxiedRaw(raw(method, `/${method.toLowerCase()}/a/long/path/that/fills/the/column`, [`Host: ${routeHost}`]));
    }
    const page = await openInspector(open, 'web');
    await until(async () => (await page.locator('[data-list] .row').count()) === methods.length, 'the rows');
    const measure = (badge, path) =>
      page.evaluate(
        ([b, p]) => {
          const badgeNode = document.querySelector(b);
          const pathNode = document.querySelector(p);
          return {
            right: badgeNode.getBoundingClientRect().right,
            pathLeft: pathNode.getBoundingClientRect().left,
            cut: badgeNode.scrollWidth > badgeNode.clientWidth,
            ellipsis: getComputedStyle(badgeNode).textOverflow,
            title: badgeNode.title,
          };
        },
        [badge, path],
      );
    for (const [method, cutInList, cutInHead] of methods) {
      const row = page.locator('[data-list] .row').filter({ has: page.getByText(method, { exact: true }) });
      const id = await row.getAttribute('data-id');
      const list = await measure(`.row[data-id="${id}"] .method-badge`, `.row[data-id="${id}"] .cell-path`);
      assert.ok(list.right <= list.pathLeft, `${method}: the badge ends at ${list.right}, the path starts at ${list.pathLeft}`);
      assert.equal(list.title, method);
      assert.equal(list.ellipsis, 'ellipsis');
      assert.equal(list.cut, cutInList, method);
      await row.click();
      await untilText(page.locator('[data-detail-method]'), method);
      const head = await measure('[data-detail-method]', '[data-detail-path]');
      assert.ok(head.right <= head.pathLeft, `${method} in the detail head`);
      assert.equal(head.title, method);
      assert.equal(head.cut, cutInHead, `${method} in the detail head`);
    }
    // The list cuts three of them; the detail head the longest.
    await page.locator('[data-list] .row').filter({ has: page.getByText(methods[3][0], { exact: true }) }).click();
    await untilText(page.locator('[data-detail-method]'), methods[3][0]);
    for (const theme of ['dark', 'light']) {
      await setTheme(page, theme);
      await screenshot(page, `inspector-long-method-${theme}`);
    }
  }),
);
