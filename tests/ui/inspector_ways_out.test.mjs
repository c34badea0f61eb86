// Every way out of the inspector (Copy as cURL run by a shell, Replay, Edit
// & Resend) sends what was captured, or says why not, in the same words:
// one check on names and values as captured. An unchanged Edit & Resend
// reaches a strict server as a valid request, its body framed to match the
// headers it sends; a send that gets no answer ends with its reason shown.
// A copied HEAD request is made as one by curl. A cut head lists only its
// whole lines.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import net from 'node:net';
import { test } from 'node:test';
import { browserForTests, screenshot, until, untilText } from './harness.mjs';
import { copied, openInspector, raw, select, setTheme, sh, shStatus } from './inspector_helpers.mjs';

const hosted = browserForTests();
const run = (body, options = {}) => hosted(options, body);

const CHECKS = JSON.parse(readFileSync(new URL('../proxy/request_parts_cases.json', import.meta.url), 'utf8')).cases;

const composerBody = (page) => page.locator('[data-composer-body]');
const send = (page) => page.locator('[data-composer-send]').click();

async function openComposer(page, target) {
  await select(page, target);
  await page.locator('[data-edit]').click();
  await page.locator('[data-composer]').waitFor({ state: 'visible' });
}

test(
  'an unchanged Edit & Resend reaches a strict server as a valid request, its body framed to match',
  run(async ({ host, open, dev }) => {
    // Node's server answers 400 to framing it can't read.
    const web = await dev();
    await host.register('web', web.port);
    const routeHost = `web.localhost:${host.proxy}`;
    const multipart = '--b\r\nContent-Disposition: form-data; name="a"\r\n\r\nline one\r\nline two\r\n--b--\r\n';
    // [target, header lines, captured body, the body the composer shows and
    // the server gets, an edit typed into the body or none]
    const cases = [
      ['/chunked', ['Transfer-Encoding: chunked'], '3\r\nabc\r\n0\r\n\r\n', 'abc'],
      ['/chunk-extension', ['Transfer-Encoding: chunked'], '5;ext=1\r\nhello\r\n7\r\n wörld\r\n0\r\n\r\n', 'hello wörld'],
      ['/gzip-then-chunked', ['Transfer-Encoding: gzip', 'Transfer-Encoding: chunked'], '2\r\nok\r\n0\r\n\r\n', 'ok'],
      ['/chunked-empty', ['Transfer-Encoding: chunked'], '0\r\n\r\n', ''],
      ['/chunked-edited', ['Transfer-Encoding: chunked'], '3\r\nabc\r\n0\r\n\r\n', 'abc', 'edited: ü\nsecond line'],
      // Line ends a text area would turn into LF go out as captured.
      ['/multipart', ['Content-Type: multipart/form-data; boundary=b', `Content-Length: ${Buffer.byteLength(multipart)}`], multipart, multipart],
      ['/lone-cr', ['Content-Length: 5'], 'a\rb\nc', 'a\rb\nc'],
    ];
    for (const [target, lines, body] of cases) {
      const answer = await host.proxiedRaw(raw('POST', target, [`Host: ${routeHost}`, ...lines], body));
      assert.match(answer, /^HTTP\/1\.1 200 /, `${target}: the capture's answer`);
    }
    const page = await openInspector(open, 'web');
    await until(async () => (await page.locator('[data-list] .row').count()) === cases.length, 'the captures');
    for (const [target, lines, , shown, edit] of cases) {
      await openComposer(page, target);
      await page.locator('[data-composer-tabs] button', { hasText: 'Body' }).click();
      const inBox = await composerBody(page).inputValue();
      if (edit) await composerBody(page).fill(edit);
      const sent = web.requests.length;
      await send(page);
      await until(() => web.requests.length === sent + 1, `the resend of ${target}`);
      await page.locator('[data-composer]').waitFor({ state: 'hidden' });
      // The text area showed the body without its framing (and with the
      // line ends a text area shows).
      assert.equal(inBox, shown.replace(/\r\n?/g, '\n'), target);
      await untilText(page.locator('[data-detail-path]'), target);
      assert.equal(await page.locator('[data-detail-status]').textContent(), '200', `${target}: the answer`);
      const again = web.requests.at(-1);
      assert.equal(again.url, target);
      assert.equal(again.body, edit || shown, target);
      if (lines.some((l) => /chunked/.test(l))) {
        assert.match(again.headers['transfer-encoding'], /chunked$/, target);
        assert.equal(again.headers['content-length'], undefined, `${target}: one framing`);
      }
    }
  }),
);

test(
  "an edited body goes with the capture's line ends, framed to match and counted in bytes",
  run(async ({ host, open, rawDev }) => {
    const dev = await rawDev();
    await host.register('web', dev.port);
    const routeHost = `web.localhost:${host.proxy}`;
    const form = (value) =>
      `--b\r\nContent-Disposition: form-data; name="a"\r\n\r\n${value}\r\n--b\r\nContent-Disposition: form-data; name="c"\r\n\r\nx\r\n--b--\r\n`;
    const length = (body) => `Content-Length: ${Buffer.byteLength(body)}`;
    // [target, header lines, captured body, the edit made to the text the
    // body area shows, the body the server gets]
    const cases = [
      // A text area shows every line end as LF; a form's parser needs CR LF.
      ['/form', ['Content-Type: multipart/form-data; boundary=b', length(form('one'))], form('one'), (t) => t.replace('one', 'ünë\ntwo'), form('ünë\r\ntwo')],
      ['/chunked-lines', ['Transfer-Encoding: chunked'], '4\r\na\r\nb\r\n0\r\n\r\n', (t) => `${t}\nc`, '7\r\na\r\nb\r\nc\r\n0\r\n\r\n'],
      // Where the capture had other line ends, or none, they go as typed.
      ['/lf-lines', [length('a\nb')], 'a\nb', (t) => `${t}\nc`, 'a\nb\nc'],
      ['/mixed-lines', [length('a\r\nb\nc')], 'a\r\nb\nc', (t) => `x${t}`, 'xa\nb\nc'],
      ['/one-line', [length('abc')], 'abc', (t) => `${t}\nd`, 'abc\nd'],
    ];
    for (const [target, lines, body] of cases) {
      await host.proxiedRaw(raw('POST', target, [`Host: ${routeHost}`, ...lines], body));
    }
    await until(() => dev.requests.length === cases.length, 'the captures');
    const page = await openInspector(open, 'web');
    await until(async () => (await page.locator('[data-list] .row').count()) === cases.length, 'the rows');
    for (const [target, , , edit, expected] of cases) {
      await openComposer(page, target);
      await page.locator('[data-composer-tabs] button', { hasText: 'Body' }).click();
      await composerBody(page).fill(edit(await composerBody(page).inputValue()));
      const sent = dev.requests.length;
      await send(page);
      await until(() => dev.requests.length === sent + 1, `the resend of ${target}`);
      await page.locator('[data-composer]').waitFor({ state: 'hidden' });
      const again = dev.requests.at(-1);
      assert.equal(again.target, target);
      // The server read the body by the framing sent, and nothing after it.
      assert.equal(again.rawBody, Buffer.from(expected, 'utf8').toString('latin1'), target);
      assert.equal(dev.requests.filter((r) => r.stray).length, 0, target);
    }
  }),
);

test(
  'an unchanged Edit & Resend sends the captured query; edited parameters lose only the blanks at their ends',
  run(async ({ host, open, rawDev }) => {
    const dev = await rawDev();
    await host.register('web', dev.port);
    const routeHost = `web.localhost:${host.proxy}`;
    // [captured target, the field edited and its new text, or none, the
    // target the server gets (the path in its percent-encoded form)]
    const cases = [
      ['/search?q=a+b&x=1', null, '/search?q=a+b&x=1'],
      ['/flag?on', null, '/flag?on'],
      ['/unnamed?=v', null, '/unnamed?=v'],
      ['/nbsp?q=%C2%A0y', null, '/nbsp?q=%C2%A0y'],
      ['/caf\u00e9?q=a+b', null, '/caf%C3%A9?q=a+b'],
      ['/edited?q=%C2%A0y%20&x=1', ['param', 'x', '2'], '/edited?q=%C2%A0y&x=2'],
      ['/moved?q=a%20b', ['url', `http://${routeHost}/elsewhere`], '/elsewhere?q=a%20b'],
    ];
    for (const [target] of cases) await host.proxiedRaw(raw('GET', target, [`Host: ${routeHost}`]));
    await until(() => dev.requests.length === cases.length, 'the captures');
    const page = await openInspector(open, 'web');
    await until(async () => (await page.locator('[data-list] .row').count()) === cases.length, 'the rows');
    for (const [target, edit, expected] of cases) {
      await openComposer(page, target);
      if (edit && edit[0] === 'url') await page.locator('[data-composer-url]').fill(edit[1]);
      if (edit && edit[0] === 'param') {
        await page.locator('[data-composer-tabs] button', { hasText: 'Params' }).click();
        const rows = page.locator('[data-panel="params"] .kv-row');
        const names = await rows.locator('.kv-name').evaluateAll((all) => all.map((field) => field.value));
        await rows.nth(names.indexOf(edit[1])).locator('.kv-value').fill(edit[2]);
      }
      const sent = dev.requests.length;
      await send(page);
      await until(() => dev.requests.length === sent + 1, `the resend of ${target}`);
      await page.locator('[data-composer]').waitFor({ state: 'hidden' });
      assert.equal(dev.requests.at(-1).target, expected, target);
    }
  }),
);

test(
  'a send that gets no answer ends with its reason shown, in the composer or, once it is left, in the detail pane',
  run(
    async ({ host, open, dev }) => {
      const web = await dev();
      await host.register('web', web.port);
      await host.proxied('web', { method: 'POST', path: '/slow', body: 'abc' });
      // Then the route's server takes requests and never answers.
      const silent = net.createServer((socket) => {
        socket.on('data', () => {});
        socket.on('error', () => {});
      });
      await new Promise((resolve) => silent.listen(0, '127.0.0.1', resolve));
      try {
        await host.register('web', silent.address().port);
        const page = await openInspector(open, 'web');
        await openComposer(page, '/slow');
        const refusal = page.locator('[data-composer-refusal]');
        const reason = 'Not sent: Resource temporarily unavailable (os error 11).';

        await send(page);
        // While it waits, the composer says so and Send can't be pressed again.
        await untilText(refusal, 'Sending\u2026 waiting for the answer.');
        assert.equal(await page.locator('[data-composer-send]').isDisabled(), true);
        // Shown as news, not as a fault.
        const pending = () => refusal.locator('..').evaluate((notice) => notice.classList.contains('is-pending'));
        assert.equal(await pending(), true);
        await screenshot(page, 'inspector-resend-sending-dark');
        await untilText(refusal, reason);
        assert.equal(await pending(), false);
        assert.equal(await page.locator('[data-composer]').isVisible(), true);
        for (const theme of ['dark', 'light']) {
          await setTheme(page, theme);
          await screenshot(page, `inspector-resend-no-answer-${theme}`);
        }
        await setTheme(page, 'dark');
        assert.equal(await page.locator('[data-composer-send]').isDisabled(), false);

        // Left while it waits, the reason shows in the detail pane.
        await send(page);
        await untilText(refusal, 'Sending\u2026 waiting for the answer.');
        await page.locator('.composer .actions [data-composer-cancel]').click();
        await untilText(page.locator('[data-detail-notice]'), reason);
        assert.equal(await page.locator('[data-detail-notice]').isVisible(), true);
        // Opened again, the composer starts afresh.
        await page.locator('[data-edit]').click();
        assert.equal(await refusal.isVisible(), false);
        assert.equal(await page.locator('[data-composer-send]').isDisabled(), false);
      } finally {
        await new Promise((resolve) => silent.close(resolve));
      }
    },
    { replayTimeoutMs: 3000 },
  ),
);

test(
  'one check for every way out: the pages refuse what the application refuses, in its words',
  run(async ({ open }) => {
    const page = await open('inspector.html?route=web');
    const answers = await page.evaluate(
      (cases) => cases.map((c) => partsProblem(c.method, c.path, c.headers)),
      CHECKS,
    );
    for (const [i, c] of CHECKS.entries()) assert.equal(answers[i], c.problem, c.what);
  }),
);

test(
  'names and values as captured: Copy, Replay and Edit & Resend refuse the same headers alike and send the others exactly',
  run(async ({ host, open, rawDev }) => {
    const dev = await rawDev();
    await host.register('web', dev.port);
    const routeHost = `web.localhost:${host.proxy}`;
    // [target, header line, what is wrong with it, or none]
    const refused = [
      ['/nbsp-name', '\u00A0X-Hidden: v', 'header name "\u00A0X-Hidden" is not a valid HTTP header name'],
      ['/nbsp-only-name', '\u00A0: v', 'header name "\u00A0" is not a valid HTTP header name'],
      ['/space-before-colon', 'X-Sp : v', 'header name "X-Sp " is not a valid HTTP header name'],
      ['/vt-name', 'X-Vt\x0B: v', 'header name "X-Vt\\u000b" is not a valid HTTP header name'],
      ['/cr-value', 'X-B: a\rb', 'value of the header "X-B" contains CR, LF or NUL'],
      ['/nul-value', 'X-N: a\0b', 'value of the header "X-N" contains CR, LF or NUL'],
    ];
    // Values whose ends are not blanks: sent exactly; blanks around them go.
    const exact = [
      ['X-Nbsp', '\u00A0v\u00A0'],
      ['X-Ideographic', '\u3000v\u3000'],
      ['X-Bom', '\uFEFFv\uFEFF'],
      ['X-Line', '\u2028v\u2028'],
      ['X-Vt', '\x0Bv\x0C'],
    ];
    for (const [target, line] of refused) {
      await host.proxiedRaw(raw('GET', target, [`Host: ${routeHost}`, line]));
    }
    const exactLines = exact.map(([name, value]) => `${name}: \t${value} \t`);
    await host.proxiedRaw(raw('GET', '/exact', [`Host: ${routeHost}`, ...exactLines, 'X-Last: z']));
    await until(() => dev.requests.length === refused.length + 1, 'the captures');
    const page = await openInspector(open, 'web');
    await until(async () => (await page.locator('[data-list] .row').count()) === refused.length + 1, 'the rows');
    const notice = page.locator('[data-detail-notice]');
    for (const [target, , problem] of refused) {
      await select(page, target);
      await page.locator('[data-copy-curl]').click();
      await untilText(notice, `Not copied: the captured ${problem}, so this request can't be sent as it was.`);
      await page.locator('[data-replay]').click();
      await untilText(notice, `Not replayed: the captured ${problem}, so this request can't be sent as it was.`);
      await page.locator('[data-edit]').click();
      await send(page);
      await untilText(page.locator('[data-composer-refusal]'), `Not sent: the ${problem}.`);
      await page.locator('.composer .actions [data-composer-cancel]').click();
    }
    assert.equal(dev.requests.length, refused.length + 1, 'nothing sent');

    await select(page, '/exact');
    const id = await page.locator('[data-list] .row.is-selected').getAttribute('data-id');
    const original = dev.requests.find((r) => r.target === '/exact');
    const command = await copied(page, '[data-copy-curl]');
    await sh(command);
    const sent = dev.requests.length;
    await page.locator('[data-replay]').click();
    await until(() => dev.requests.length === sent + 1, 'the replay');
    await page.clock.runFor(1200);
    await page.locator(`[data-list] .row[data-id="${id}"]`).click();
    await page.locator('[data-edit]').click();
    await send(page);
    await until(() => dev.requests.length === sent + 2, 'the resend');
    // The server's lines, byte for byte (read as Latin-1).
    const lines = (request) => request.lines.filter((l) => /^X-/.test(l));
    const expected = [...exact.map(([name, value]) => `${name}: ${value}`), 'X-Last: z'].map((l) =>
      Buffer.from(l, 'utf8').toString('latin1'),
    );
    assert.deepEqual(lines(original), [...exactLines, 'X-Last: z'].map((l) => Buffer.from(l, 'utf8').toString('latin1')));
    for (const [what, again] of [['the copy', dev.requests[sent - 1]], ['the replay', dev.requests[sent]], ['the resend', dev.requests[sent + 1]]]) {
      assert.equal(again.target, '/exact', what);
      assert.deepEqual(lines(again), expected, what);
    }
  }),
);

test(
  'a copied HEAD request is made as one by curl, and one with a body is copied only without it',
  run(async ({ host, open, dev }) => {
    const web = await dev();
    await host.register('web', web.port);
    const routeHost = `web.localhost:${host.proxy}`;
    await host.proxied('web', { method: 'HEAD', path: '/head', headers: { 'x-note': 'h' } });
    await host.proxiedRaw(raw('HEAD', '/head-with-body', [`Host: ${routeHost}`, 'Content-Length: 4'], 'body'));
    await host.proxiedRaw(raw('HEAD', '/head-chunked-empty', [`Host: ${routeHost}`, 'Transfer-Encoding: chunked'], '0\r\n\r\n'));
    const page = await openInspector(open, 'web');
    await until(async () => (await page.locator('[data-list] .row').count()) === 3, 'the captures');
    for (const target of ['/head', '/head-chunked-empty']) {
      await select(page, target);
      const command = await copied(page, '[data-copy-curl]');
      const sent = web.requests.length;
      // curl exits 18 when it waits for a body a HEAD answer only announces.
      assert.equal(await shStatus(command), 200, command);
      assert.match(command, /^curl --globoff --head '/, command);
      assert.equal(web.requests.length, sent + 1);
      assert.equal(web.requests.at(-1).method, 'HEAD');
      assert.equal(web.requests.at(-1).url, target);
      await page.clock.runFor(1200);
    }
    assert.equal(web.requests.at(-2).headers['x-note'], 'h');

    await select(page, '/head-with-body');
    await page.locator('[data-copy-curl]').click();
    await untilText(
      page.locator('[data-detail-notice]'),
      "Not copied: curl can't send a body with a HEAD request, so this request can't be sent as it was.",
    );
    const command = await copied(page, '[data-copy-without-body]');
    assert.equal(await shStatus(command), 200, command);
    assert.equal(web.requests.at(-1).method, 'HEAD');
    assert.equal(web.requests.at(-1).url, '/head-with-body');
  }),
);

test(
  'after a cut head Edit & Resend lists and sends only the whole header lines',
  run(async ({ host, open, rawDev }) => {
    const dev = await rawDev();
    await host.register('web', dev.port);
    const routeHost = `web.localhost:${host.proxy}`;
    const headers = Array.from({ length: 1200 }, (_, i) => [`X-Header-${i}`, `value-${i}`]);
    await host.proxiedRaw(raw('GET', '/cut', [`Host: ${routeHost}`, ...headers.map(([n, v]) => `${n}: ${v}`)]));
    await until(() => dev.requests.length === 1, 'the capture');
    const page = await openInspector(open, 'web');
    await openComposer(page, '/cut');
    await untilText(page.locator('[data-composer-notice]'), 'The captured headers were cut short: only the first ones are listed here.');
    const listed = await page.locator('[data-panel="headers"] .kv-row').evaluateAll((all) =>
      all.map((row) => [row.querySelector('.kv-name').value, row.querySelector('.kv-value').value]),
    );
    // Whole lines, in order, up to where the text was cut; the line the cut
    // went through is not one of them.
    const whole = [['Host', routeHost], ...headers];
    assert.ok(listed.length > 100, `listed: ${listed.length}`);
    assert.deepEqual(listed, whole.slice(0, listed.length));
    const shown = 16384 - 'GET /cut HTTP/1.1\r\n'.length;
    const fit = whole.filter((_, i) => whole.slice(0, i + 1).reduce((n, [a, b]) => n + a.length + b.length + 4, 0) <= shown).length;
    assert.ok(listed.length >= fit - 1 && listed.length <= fit, `listed ${listed.length}, whole lines shown ${fit}`);

    await send(page);
    await until(() => dev.requests.length === 2, 'the resend');
    const again = dev.requests[1];
    assert.deepEqual(
      again.headers.filter(([name]) => name.startsWith('X-Header-')),
      headers.slice(0, listed.length - 1),
    );
  }),
);
