// Outside text that holds controls (a visitor's bidirectional override in a
// path, isolates and marks in header values, C1 controls in a body) shows
// them written out as "\u202E" and the like, marked, wherever the pages show
// it: list rows, the detail head, headers and bodies, notices, the
// popover's error lines. What is copied or resent stays exact.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { POPOVER, browserForTests, screenshot, until, untilText } from './harness.mjs';
import { copied, openInspector, raw, setTheme, sh } from './inspector_helpers.mjs';

const hosted = browserForTests();
const run = (body, options = {}) => hosted(options, body);

/// Every character the pages write out: C0 (but line feeds and tabs, and
/// CR before a line feed, in blocks), DEL, C1, the separators, bidi controls,
/// and the characters that show as nothing: zero-width spaces and joiners,
/// the word joiner and invisible operators, the byte-order mark, the soft
/// hyphen, fillers, tags and the like.
const HIDDEN =
  /[\u0000-\u0008\u000B-\u000C\u000E-\u001F\u007F-\u009F\u00AD\u034F\u061C\u115F\u1160\u17B4\u17B5\u180B-\u180F\u200B-\u200F\u2028\u2029\u202A-\u202E\u2060-\u206F\u3164\uFEFF\uFFA0\uFFF0-\uFFFB\u{1BCA0}-\u{1BCA3}\u{1D173}-\u{1D17A}\u{E0000}-\u{E0FFF}]|\r(?!\n)/u;

const TARGET = '/e9/\u202Etxt.exe';
const SHOWN_TARGET = '/e9/\\u202Etxt.exe';

test(
  'controls in a path, headers and a body show written out, and go out exactly as captured',
  run(async ({ host, open, rawDev }) => {
    const dev = await rawDev();
    await host.register('web', dev.port);
    const routeHost = `web.localhost:${host.proxy}`;
    const body = 'line one\r\nname=\u202Egnp.exe\u0085\u2028end\ttab';
    await host.proxiedRaw(
      raw('POST', TARGET, [`Host: ${routeHost}`, 'X-File: \u2067abc\u2069', 'X-Mark: a\u200Fb', `Content-Length: ${Buffer.byteLength(body)}`], body),
    );
    // A header name holding an override: refused, and named as shown.
    await host.proxiedRaw(raw('GET', '/named', [`Host: ${routeHost}`, 'X\u202EB: v']));
    await until(() => dev.requests.length === 2, 'the captures');
    const original = dev.requests[0];
    const page = await openInspector(open, 'web');
    await until(async () => (await page.locator('[data-list] .row').count()) === 2, 'the rows');
    const row = page.locator('[data-list] .row').nth(1);
    const shownText = (locator) => locator.evaluate((node) => node.textContent);
    const hiddenLeft = () => page.evaluate((pattern) => new RegExp(pattern, 'u').test(document.querySelector('.app').textContent), HIDDEN.source);

    // [where, the element, its text as shown, the written-out characters in it]
    await row.click();
    await until(async () => (await shownText(page.locator('[data-dump]'))).includes('▸ Response Headers'), 'the detail');
    const places = [
      ['the list row', row.locator('.cell-path'), SHOWN_TARGET, 1],
      ['the detail head', page.locator('[data-detail-path]'), SHOWN_TARGET, 1],
    ];
    for (const [where, locator, text, marks] of places) {
      assert.equal(await shownText(locator), text, where);
      assert.equal(await locator.locator('.ctl').count(), marks, where);
    }
    const headers = await shownText(page.locator('[data-dump]'));
    for (const line of [
      `Request URL:     http://${routeHost}${SHOWN_TARGET}`,
      `POST ${SHOWN_TARGET} HTTP/1.1`,
      'X-File: \\u2067abc\\u2069',
      'X-Mark: a\\u200Fb',
    ]) {
      assert.ok(headers.includes(`${line}\n`), `${line} in ${headers}`);
    }
    assert.equal(await hiddenLeft(), false, 'no control left in the headers tab');
    for (const theme of ['dark', 'light']) {
      await setTheme(page, theme);
      await screenshot(page, `inspector-controls-${theme}`);
    }
    await setTheme(page, 'dark');
    await page.locator('[data-tab="payload"]').click();
    // Line ends and tabs lay the body out; the rest is written out.
    await untilText(page.locator('[data-dump]'), 'line one\r\nname=\\u202Egnp.exe\\u0085\\u2028end\ttab');
    assert.equal(await hiddenLeft(), false, 'no control left in the payload tab');

    // The copy and the replay send the captured bytes.
    const command = await copied(page, '[data-copy-curl]');
    await sh(command);
    const replayed = dev.requests.length;
    await page.locator('[data-replay]').click();
    await until(() => dev.requests.length === replayed + 1, 'the replay');
    for (const [what, again] of [['the copy', dev.requests[2]], ['the replay', dev.requests[3]]]) {
      assert.equal(again.target, original.target, what);
      assert.deepEqual(again.field('x-file'), original.field('x-file'), what);
      assert.deepEqual(again.field('x-mark'), original.field('x-mark'), what);
      assert.equal(again.body, body, what);
    }

    // The composer's fields hold the values as they are, and name what they
    // don't show; Send sends the headers and body unchanged (the path in its
    // percent-encoded form, as every edited path).
    await page.clock.runFor(1200);
    await page.locator(`[data-list] .row[data-id="${await row.getAttribute('data-id')}"]`).click();
    await page.locator('[data-edit]').click();
    await untilText(
      page.locator('[data-composer-notice]'),
      "Some fields hold characters they don't show: \\u202E \\u2067 \\u2069 \\u200F \\u0085 \\u2028.",
    );
    const sent = dev.requests.length;
    await page.locator('[data-composer-send]').click();
    await until(() => dev.requests.length === sent + 1, 'the resend');
    const resent = dev.requests.at(-1);
    assert.equal(resent.target, '/e9/%E2%80%AEtxt.exe');
    assert.deepEqual(resent.field('x-file'), original.field('x-file'));
    // The body as captured: the text area shows its CR LF as LF, and sends
    // it as it came while unchanged.
    assert.equal(resent.body, body);

    // A notice names a header as shown.
    await page.locator('[data-list] .row').filter({ has: page.getByText('/named', { exact: true }) }).click();
    await page.locator('[data-copy-curl]').click();
    const notice = page.locator('[data-detail-notice]');
    await until(async () => (await notice.textContent()).includes('"X\\u202EB"'), 'the named header');
    assert.equal(await notice.locator('.ctl').count(), 1);
    assert.equal(await hiddenLeft(), false, 'no control left in the notice');
  }),
);

test(
  'characters that show as nothing are written out too, wherever the page shows them',
  run(async ({ host, open, rawDev }) => {
    const dev = await rawDev();
    await host.register('web', dev.port);
    const routeHost = `web.localhost:${host.proxy}`;
    // [header name, value as captured, value as shown]
    const headers = [
      ['X-Zero-Width', 'a\u200Bb\u200Cc\u200Dd', 'a\\u200Bb\\u200Cc\\u200Dd'],
      ['X-Joiner', 'a\u2060b\u2061c', 'a\\u2060b\\u2061c'],
      ['X-Bom', 'a\uFEFFb', 'a\\uFEFFb'],
      ['X-Soft-Hyphen', 'pass\u00ADword', 'pass\\u00ADword'],
      ['X-Filler', 'a\u3164b\u115Fc', 'a\\u3164b\\u115Fc'],
      // Tags spell text that shows as nothing.
      ['X-Tags', 'ok\u{E0068}\u{E0069}', 'ok\\u{E0068}\\u{E0069}'],
    ];
    const target = '/caf\u00E9/\u200B/x';
    const shownTarget = '/caf\u00E9/\\u200B/x';
    const body = 'one\u200Btwo\u00ADthree';
    await host.proxiedRaw(
      raw('POST', target, [`Host: ${routeHost}`, ...headers.map(([n, v]) => `${n}: ${v}`), `Content-Length: ${Buffer.byteLength(body)}`], body),
    );
    await until(() => dev.requests.length === 1, 'the capture');
    const page = await openInspector(open, 'web');
    const row = page.locator('[data-list] .row').first();
    await row.waitFor();
    const shownText = (locator) => locator.evaluate((node) => node.textContent);
    const hiddenLeft = () => page.evaluate((pattern) => new RegExp(pattern, 'u').test(document.querySelector('.app').textContent), HIDDEN.source);
    assert.equal(await shownText(row.locator('.cell-path')), shownTarget);
    assert.equal(await row.locator('.cell-path .ctl').count(), 1);
    await row.click();
    await until(async () => (await shownText(page.locator('[data-dump]'))).includes('\u25B8 Response Headers'), 'the detail');
    assert.equal(await shownText(page.locator('[data-detail-path]')), shownTarget);
    const dump = await shownText(page.locator('[data-dump]'));
    for (const [name, , shown] of headers) assert.ok(dump.includes(`${name}: ${shown}\n`), `${name} in ${dump}`);
    // The URL, the request line and the header lines.
    assert.equal(await page.locator('[data-dump] .ctl').count(), 2 + 11);
    assert.equal(await hiddenLeft(), false, 'nothing invisible left in the headers tab');
    for (const theme of ['dark', 'light']) {
      await setTheme(page, theme);
      await screenshot(page, `inspector-invisible-${theme}`);
    }
    await setTheme(page, 'dark');
    await page.locator('[data-tab="payload"]').click();
    await untilText(page.locator('[data-dump]'), 'one\\u200Btwo\\u00ADthree');
    assert.equal(await hiddenLeft(), false, 'nothing invisible left in the payload tab');

    // The copy sends them as captured; the composer names them.
    const command = await copied(page, '[data-copy-curl]');
    await sh(command);
    const original = dev.requests[0];
    const again = dev.requests[1];
    assert.equal(again.target, original.target);
    assert.equal(again.body, body);
    for (const [name] of headers) assert.deepEqual(again.field(name.toLowerCase()), original.field(name.toLowerCase()), name);
    await page.locator('[data-edit]').click();
    await untilText(
      page.locator('[data-composer-notice]'),
      "Some fields hold characters they don't show: \\u200B \\u200C \\u200D \\u2060 \\u2061 \\uFEFF \\u00AD \\u3164 \\u115F \\u{E0068} \\u{E0069}.",
    );
  }),
);

test(
  'a rejection text from outside shows its controls written out in the popover',
  run(
    async ({ open }) => {
      const page = await open('index.html', { viewport: POPOVER });
      // The account backend's answer, as the command hands it on.
      const text = 'Refused for \u202Egnp.exe, try again';
      await page.route('**/__kestrav/invoke', async (route) => {
        const message = JSON.parse(route.request().postData());
        if (message.cmd !== 'auth_request_code') return route.continue();
        return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ error: text }) });
      });
      await page.locator('[data-auth-email]').fill('someone@example.com');
      await page.locator('[data-auth-submit]').click();
      const line = page.locator('[data-email-error]');
      await untilText(line, 'Refused for \\u202Egnp.exe, try again');
      assert.equal(await line.locator('.ctl').count(), 1);
      for (const theme of ['dark', 'light']) {
        await setTheme(page, theme);
        await screenshot(page, `popover-controls-${theme}`, { omitBackground: true });
      }
    },
    { signedOut: true },
  ),
);
