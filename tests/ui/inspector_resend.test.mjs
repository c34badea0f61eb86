// Sending a capture again, as the record tells it: a body holding a real
// U+FFFD or text that reads like the record's cut note is repeated exactly
// (only what the record says it cut, or could not read as UTF-8, is
// refused). A refused Edit & Resend keeps the editor open with what was
// typed and says why, naming the header, whether the page or the
// application refused it.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { browserForTests, request, screenshot, until, untilText } from './harness.mjs';
import { copied, openInspector, raw, select, setTheme, sh } from './inspector_helpers.mjs';

const hosted = browserForTests();
const run = (body) => hosted({}, body);

const CUT_LIKE = '\n\u2026 [5 more bytes truncated]';

test(
  'bodies and headers that only look cut or unreadable are replayed, copied and edited as they were',
  run(async ({ host, open, rawDev }) => {
    const dev = await rawDev();
    await host.register('web', dev.port);
    const routeHost = `web.localhost:${host.proxy}`;
    const lines = (body) => [`Host: ${routeHost}`, 'Content-Type: text/plain', `Content-Length: ${Buffer.byteLength(body)}`];
    // [target, header lines, body]
    const cases = [
      ['/replacement-char', 'a\uFFFDb'],
      ['/ends-like-the-cut-note', `some text${CUT_LIKE}`],
      ['/both', `\uFFFD${CUT_LIKE}`],
    ];
    for (const [target, body] of cases) {
      await host.proxiedRaw(raw('POST', target, lines(body), body));
    }
    // A last header line that reads like the note (the proxy adds no
    // Connection line after it to an upgrade): no header name, and said so.
    const upgrade = [`Host: ${routeHost}`, 'Connection: Upgrade', 'Upgrade: websocket', CUT_LIKE.slice(1)];
    await host.proxiedRaw(raw('GET', '/header-like-the-note', upgrade));
    await until(() => dev.requests.length === cases.length + 1, 'the captures');
    const page = await openInspector(open, 'web');
    await until(async () => (await page.locator('[data-list] .row').count()) === cases.length + 1, 'the rows');
    const notice = page.locator('[data-detail-notice]');

    for (const [target, body] of cases) {
      const original = dev.requests.find((r) => r.target === target);
      assert.equal(original.body, body, target);
      await select(page, target);

      const command = await copied(page, '[data-copy-curl]');
      await sh(command);
      assert.equal(dev.requests.at(-1).target, target);
      assert.equal(dev.requests.at(-1).body, body, `${target}: the copy`);

      const sent = dev.requests.length;
      await page.locator('[data-replay]').click();
      await until(() => dev.requests.length === sent + 1, `the replay of ${target}`);
      assert.equal(dev.requests.at(-1).body, body, `${target}: the replay`);
      assert.equal(await notice.isVisible(), false, target);
      await page.clock.runFor(1200);

      // On the replay, now selected, the composer holds the whole body and
      // warns of nothing.
      await page.locator('[data-edit]').click();
      assert.equal(await page.locator('[data-composer-body]').inputValue(), body, target);
      assert.equal(await page.locator('[data-composer-notice]').isVisible(), false, target);
      await page.locator('.composer .actions [data-composer-cancel]').click();
    }

    await select(page, '/header-like-the-note');
    await page.locator('[data-replay]').click();
    await untilText(
      notice,
      `Not replayed: the captured header name "${CUT_LIKE.slice(1)}" is not a valid HTTP header name, so this request can't be sent as it was.`,
    );
    await page.locator('[data-edit]').click();
    const names = await page.locator('[data-panel="headers"] .kv-name').evaluateAll((all) => all.map((i) => i.value));
    assert.deepEqual(names, upgrade.map((line) => line.split(':')[0]));
  }),
);

test(
  'a refused Edit & Resend keeps the editor open with what was typed and says why',
  run(async ({ host, open, rawDev }) => {
    const dev = await rawDev();
    await host.register('web', dev.port);
    const routeHost = `web.localhost:${host.proxy}`;
    await host.proxiedRaw(raw('POST', '/items', [`Host: ${routeHost}`, 'Content-Length: 4'], 'body'));
    await until(() => dev.requests.length === 1, 'the capture');
    const page = await openInspector(open, 'web');
    await select(page, '/items');
    await page.locator('[data-edit]').click();
    const composer = page.locator('[data-composer]');
    await composer.waitFor({ state: 'visible' });
    const refusal = page.locator('[data-composer-refusal]');
    const headerRows = page.locator('[data-panel="headers"] .kv-row');

    // What the user typed: a path, a body and a header of their own.
    await page.locator('[data-composer-url]').fill('/typed/path');
    await page.locator('[data-composer-tabs] button', { hasText: 'Body' }).click();
    await page.locator('[data-composer-body]').fill('typed body');
    await page.locator('[data-composer-tabs] button', { hasText: 'Headers' }).click();
    await page.locator('[data-panel="headers"] [data-add-row]').click();
    const typed = headerRows.last();
    await typed.locator('.kv-value').fill('typed value');

    const deleteRoute = () =>
      request({ port: host.api, method: 'DELETE', path: '/routes/web', headers: { host: `127.0.0.1:${host.api}` } });
    // [what, the typed header name, what happens before Send, the notice]
    const cases = [
      ['a header name that is no token', 'X Note', null, 'Not sent: the header name "X Note" is not a valid HTTP header name.'],
      ['a long name, cut', `@${'n'.repeat(200)}`, null,
        `Not sent: the header name "@${'n'.repeat(59)}\u2026" is not a valid HTTP header name.`],
      // The application's own refusal, shown the same way.
      ['a route that is gone', 'X-Note', deleteRoute, 'Not sent: No route registered for web.'],
    ];
    for (const [what, name, before, text] of cases) {
      await typed.locator('.kv-name').fill(name);
      if (before) await before();
      const logged = page.consoleLines.filter((line) => line.startsWith('send failed')).length;
      await page.locator('[data-composer-send]').click();
      await untilText(refusal, text);
      assert.equal(await composer.isVisible(), true, what);
      assert.equal(await page.locator('[data-composer-url]').inputValue(), '/typed/path', what);
      assert.equal(await page.locator('[data-composer-body]').inputValue(), 'typed body', what);
      assert.equal(await typed.locator('.kv-name').inputValue(), name, what);
      assert.equal(await typed.locator('.kv-value').inputValue(), 'typed value', what);
      assert.equal(dev.requests.length, 1, `${what}: nothing sent`);
      await until(
        () => page.consoleLines.filter((line) => line.startsWith('send failed')).length === logged + 1,
        `${what}: the console line`,
      );
      if (what === 'a header name that is no token') {
        for (const theme of ['dark', 'light']) {
          await setTheme(page, theme);
          await screenshot(page, `inspector-resend-refused-${theme}`);
        }
        await setTheme(page, 'dark');
      }
    }

    // Mended, it goes: the composer closes on the new exchange.
    await host.register('web', dev.port);
    await page.locator('[data-composer-send]').click();
    await until(() => dev.requests.length === 2, 'the edited request');
    await composer.waitFor({ state: 'hidden' });
    const again = dev.requests[1];
    assert.equal(again.target, '/typed/path');
    assert.deepEqual(again.field('x-note'), ['typed value']);
    assert.equal(again.body, 'typed body');
    await untilText(page.locator('[data-detail-path]'), '/typed/path');
    // Opened again, the composer shows no old refusal.
    await page.locator('[data-edit]').click();
    assert.equal(await refusal.isVisible(), false);
  }),
);
