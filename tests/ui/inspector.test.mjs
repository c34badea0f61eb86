// The inspector page against the test host: live rows for requests through
// the real proxy, filters and search, the detail tabs, Replay, Edit &
// Resend and Copy as cURL arriving at the development server, Clear, and
// the safe handling of captures that were cut or are not text.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { test } from 'node:test';
import { promisify } from 'node:util';
import { INSPECTOR, browserForTests, screenshot, until, untilText } from './harness.mjs';

const hosted = browserForTests();
const run = (body) => hosted({}, body);

const rows = (page) =>
  page.locator('[data-list] .row').evaluateAll((all) =>
    all.map((row) => [...row.children].map((cell) => cell.textContent)),
  );
const rowNamed = (page, method, path) =>
  page.locator('[data-list] .row').filter({
    has: page.locator('.method-badge', { hasText: new RegExp(`^${method}$`) }),
  }).filter({ has: page.locator('.cell-path', { hasText: new RegExp(`^${path.replace(/[?.*+]/g, '\\$&')}$`) }) });
const dump = (page) => page.locator('[data-dump]').textContent();
const total = (page) => page.locator('[data-count-total]').textContent();

async function openInspector(open, route, options = {}) {
  const page = await open(`inspector.html?route=${encodeURIComponent(route)}`, {
    viewport: INSPECTOR,
    clock: true,
    ...options,
  });
  await page.locator('[data-service] option').first().waitFor({ state: 'attached' });
  return page;
}

async function setTheme(page, theme) {
  await page.evaluate((t) => (document.body.dataset.theme = t), theme);
}

test(
  'live rows for proxied requests, newest first, with counts; new traffic on the next poll',
  run(async ({ host, open, dev }) => {
    const web = await dev();
    await host.register('web', web.port);
    await host.register('api', web.port);
    // Nothing captured yet: the empty list and pane.
    const page = await openInspector(open, 'web');
    await untilText(page.locator('.list-empty'), 'No matching requests');
    assert.equal(await page.title(), 'Kestrav Inspector — web');
    assert.equal(await page.locator('[data-origin]').textContent(), `localhost:${web.port}`);
    assert.equal(await page.locator('[data-service]').inputValue(), 'web');
    assert.deepEqual(await page.locator('[data-service] option').allTextContents(), ['api', 'web']);
    assert.equal(await page.locator('[data-empty]').textContent().then((t) => t.trim()), 'Select a request to inspect it');
    for (const theme of ['dark', 'light']) {
      await setTheme(page, theme);
      await screenshot(page, `inspector-empty-${theme}`);
    }
    await setTheme(page, 'dark');

    await host.proxied('web', { path: '/users?id=1' });
    await host.proxied('web', { method: 'POST', path: '/items', headers: { 'content-type': 'application/json' }, body: '{"name":"kite"}' });
    await host.proxied('web', { path: '/status/404' });
    await host.proxied('api', { path: '/other-route' });
    assert.equal(await total(page), '0');
    await page.clock.runFor(1500);
    await until(async () => (await rows(page)).length === 3, 'three rows');
    const list = await rows(page);
    assert.deepEqual(list.map((r) => [r[0], r[1], r[2]]), [
      ['GET', '/status/404', '404'],
      ['POST', '/items', '200'],
      ['GET', '/users?id=1', '200'],
    ]);
    for (const r of list) {
      assert.match(r[3], /^\d+ms$/);
      assert.match(r[4], /^\d+B$/);
      assert.match(r[5], /^\d+s$/);
    }
    assert.match(await page.locator('[data-list] .row').first().locator('.cell-status').getAttribute('class'), /status-err/);
    assert.equal(await total(page), '3');
    assert.equal(await page.locator('[data-count-errors]').textContent(), '1');

    await host.proxied('web', { path: '/later' });
    await page.clock.runFor(1500);
    await until(async () => (await rows(page))[0]?.[1] === '/later', 'the new row on top');
    assert.equal(await total(page), '4');
    for (const theme of ['dark', 'light']) {
      await setTheme(page, theme);
      await screenshot(page, `inspector-list-${theme}`);
    }
  }),
);

test(
  'the detail tabs: general and captured headers, payload, response',
  run(async ({ host, open, dev }) => {
    const web = await dev();
    await host.register('web', web.port);
    await host.proxied('web', {
      method: 'POST',
      path: '/items?draft=1',
      headers: { 'content-type': 'application/json', 'x-trace': '<b>&"quoted"' },
      body: '{"name":"kite"}',
    });
    await host.proxied('web', { path: '/empty' });
    const page = await openInspector(open, 'web');
    await rowNamed(page, 'POST', '/items?draft=1').click();
    await until(async () => (await dump(page)).includes('▸ Response Headers'), 'the headers dump');
    const text = await dump(page);
    const general = [
      '▸ General',
      `Request URL:     http://web.localhost:${host.proxy}/items?draft=1`,
      'Request Method:  POST',
      'Status Code:     200',
      '',
      '▸ Request Headers',
      'POST /items?draft=1 HTTP/1.1',
    ].join('\n');
    assert.ok(text.startsWith(general), text);
    // Captured text stays text.
    assert.ok(text.includes('x-trace: <b>&"quoted"'), text);
    assert.ok(text.includes('▸ Response Headers\nHTTP/1.1 200 OK'), text);
    assert.equal(await page.locator('[data-detail-method]').textContent(), 'POST');
    assert.equal(await page.locator('[data-detail-path]').textContent(), '/items?draft=1');
    assert.equal(await page.locator('[data-detail-status]').textContent(), '200');
    for (const theme of ['dark', 'light']) {
      await setTheme(page, theme);
      await screenshot(page, `inspector-detail-headers-${theme}`);
    }

    const tabs = [
      ['Payload', '{"name":"kite"}', 'payload'],
      ['Response', '{"ok":true,"path":"/items?draft=1"}', 'response'],
    ];
    for (const [tab, expected, shot] of tabs) {
      await page.locator('[data-detail-tabs] button', { hasText: tab }).click();
      assert.equal(await dump(page), expected);
      for (const theme of ['dark', 'light']) {
        await setTheme(page, theme);
        await screenshot(page, `inspector-detail-${shot}-${theme}`);
      }
    }
    // A new selection starts on the Headers tab; empty bodies say so.
    await rowNamed(page, 'GET', '/empty').click();
    await until(async () => (await dump(page)).startsWith('▸ General'), 'headers tab again');
    await page.locator('[data-detail-tabs] button', { hasText: 'Payload' }).click();
    assert.equal(await dump(page), '— No request payload —');
  }),
);

test(
  'filters and search; the counts always cover every row of the route',
  run(async ({ host, open, dev }) => {
    const web = await dev();
    await host.register('web', web.port);
    for (const path of ['/a', '/status/301', '/status/404', '/status/503', '/items/7']) {
      await host.proxied('web', { path });
    }
    await host.proxied('web', { method: 'POST', path: '/items' });
    const page = await openInspector(open, 'web');
    await until(async () => (await rows(page)).length === 6, 'six rows');
    const paths = async () => (await rows(page)).map((r) => `${r[0]} ${r[1]}`);
    const cases = [
      ['2xx', '', ['POST /items', 'GET /items/7', 'GET /a']],
      ['Errors', '', ['GET /status/503', 'GET /status/404']],
      ['All', 'post /it', ['POST /items']],
      ['All', '/items post', []],
      ['All', '30', ['GET /status/301']],
      ['Errors', 'status/4', ['GET /status/404']],
      ['All', '', ['POST /items', 'GET /items/7', 'GET /status/503', 'GET /status/404', 'GET /status/301', 'GET /a']],
    ];
    for (const [segment, query, expected] of cases) {
      await page.locator('.segmented button', { hasText: segment }).click();
      await page.locator('[data-query]').fill(query);
      await until(async () => JSON.stringify(await paths()) === JSON.stringify(expected), `${segment} "${query}"`);
      assert.equal(await page.locator('.segmented button.is-active').textContent(), segment);
      if (expected.length === 0) {
        assert.equal(await page.locator('.list-empty').textContent(), 'No matching requests');
        assert.equal(await total(page), '6');
        assert.equal(await page.locator('[data-count-errors]').textContent(), '2');
        await screenshot(page, 'inspector-no-match-dark');
      }
    }
    // The 301 is muted, the 503 an error, the rest live.
    const status = (path) => rowNamed(page, 'GET', path).locator('.cell-status').getAttribute('class');
    assert.match(await status('/status/301'), /status-muted/);
    assert.match(await status('/status/503'), /status-err/);
    assert.match(await status('/a'), /status-ok/);
  }),
);

test(
  'Replay sends the captured request again and selects the new row',
  run(async ({ host, open, dev }) => {
    const web = await dev();
    await host.register('web', web.port);
    await host.proxied('web', { method: 'PATCH', path: '/things/1?x=y', headers: { 'x-token': 'abc' }, body: 'patch body' });
    const page = await openInspector(open, 'web');
    await rowNamed(page, 'PATCH', '/things/1?x=y').click();
    await until(async () => (await dump(page)).includes('x-token: abc'), 'detail');
    const replay = page.locator('[data-replay]');
    await replay.click();
    await until(async () => (await rows(page)).length === 2, 'a second row');
    await untilText(replay.locator('.button-label'), 'Replayed');
    assert.match(await replay.getAttribute('class'), /is-done/);
    await screenshot(page, 'inspector-replayed-dark');
    // The new exchange is the selected one, on top.
    assert.match(await page.locator('[data-list] .row').first().getAttribute('class'), /is-selected/);
    const [first, second] = web.requests;
    assert.equal(second.method, 'PATCH');
    assert.equal(second.url, '/things/1?x=y');
    assert.equal(second.headers['x-token'], 'abc');
    assert.equal(second.headers.host, first.headers.host);
    assert.equal(second.body, 'patch body');
    await page.clock.runFor(1200);
    assert.equal(await replay.locator('.button-label').textContent(), 'Replay');
  }),
);

test(
  'Edit & Resend: method, path, parameters, headers and body arrive at the server as edited',
  run(async ({ host, open, dev }) => {
    const web = await dev();
    await host.register('web', web.port);
    await host.proxied('web', {
      method: 'POST',
      path: '/items?x=1&y=a=b',
      headers: { 'content-type': 'text/plain', 'x-remove': 'me', 'x-keep': 'kept' },
      body: 'original',
    });
    const page = await openInspector(open, 'web');
    await rowNamed(page, 'POST', '/items?x=1&y=a=b').click();
    await page.locator('[data-edit]').click();
    const composer = page.locator('[data-composer]');
    await composer.waitFor({ state: 'visible' });
    assert.equal(await page.locator('[data-composer-method]').inputValue(), 'POST');
    assert.deepEqual(await page.locator('[data-composer-method] option').allTextContents(), [
      'GET', 'POST', 'PUT', 'PATCH', 'DELETE', 'HEAD', 'OPTIONS',
    ]);
    assert.equal(await page.locator('[data-composer-url]').inputValue(), `http://web.localhost:${host.proxy}/items`);
    const kv = (panel) =>
      page.locator(`[data-panel="${panel}"] .kv-row`).evaluateAll((all) =>
        all.map((row) => [row.querySelector('.kv-name').value, row.querySelector('.kv-value').value]),
      );
    assert.deepEqual(await kv('params'), [['x', '1'], ['y', 'a=b']]);
    const headers = await kv('headers');
    assert.deepEqual(headers.find(([n]) => n === 'x-remove'), ['x-remove', 'me']);
    assert.equal(await page.locator('[data-composer-body]').inputValue(), 'original');
    for (const theme of ['dark', 'light']) {
      await setTheme(page, theme);
      await screenshot(page, `inspector-composer-${theme}`);
    }
    await setTheme(page, 'dark');

    await page.locator('[data-composer-method]').selectOption('PUT');
    await page.locator('[data-composer-url]').fill('/changed/path');
    // Headers: drop one, add one.
    const removeRow = page.locator('[data-panel="headers"] .kv-row').filter({
      has: page.locator('.kv-name[value="x-remove"]'),
    });
    await page.locator('[data-panel="headers"] .kv-row').nth(headers.findIndex(([n]) => n === 'x-remove')).locator('.kv-remove').click();
    assert.equal(await removeRow.count(), 0);
    await page.locator('[data-panel="headers"] [data-add-row]').click();
    await page.locator('[data-panel="headers"] .kv-row').last().locator('.kv-name').fill('X-Added');
    await page.locator('[data-panel="headers"] .kv-row').last().locator('.kv-value').fill('yes');
    // Parameters: change one, add one with a blank in its value.
    await page.locator('[data-composer-tabs] button', { hasText: 'Params' }).click();
    assert.equal(await page.locator('[data-panel="headers"]').isHidden(), true);
    await page.locator('[data-panel="params"] .kv-row').first().locator('.kv-value').fill('2');
    await page.locator('[data-panel="params"] [data-add-row]').click();
    await page.locator('[data-panel="params"] .kv-row').last().locator('.kv-name').fill(' q ');
    await page.locator('[data-panel="params"] .kv-row').last().locator('.kv-value').fill('a b');
    await screenshot(page, 'inspector-composer-params-dark');
    await page.locator('[data-composer-tabs] button', { hasText: 'Body' }).click();
    await page.locator('[data-composer-body]').fill('edited body');
    await screenshot(page, 'inspector-composer-body-dark');

    await page.locator('[data-composer-send]').click();
    await until(() => web.requests.length === 2, 'the edited request');
    const sent = web.requests[1];
    assert.equal(sent.method, 'PUT');
    assert.equal(sent.url, '/changed/path?x=2&y=a%3Db&q=a%20b');
    assert.equal(sent.headers['x-added'], 'yes');
    assert.equal(sent.headers['x-keep'], 'kept');
    assert.equal(sent.headers['x-remove'], undefined);
    assert.equal(sent.body, 'edited body');
    // The composer closes on the new exchange's detail.
    await composer.waitFor({ state: 'hidden' });
    await untilText(page.locator('[data-detail-path]'), '/changed/path?x=2&y=a%3Db&q=a%20b');
    assert.equal(await page.locator('[data-detail-method]').textContent(), 'PUT');

    // Cancel closes the composer without sending.
    await page.locator('[data-edit]').click();
    await composer.waitFor({ state: 'visible' });
    await page.locator('.composer .actions [data-composer-cancel]').click();
    assert.equal(await page.locator('[data-detail]').isVisible(), true);
    assert.equal(web.requests.length, 2);
  }),
);

test(
  'Copy as cURL: every piece quoted, the body raw; a shell runs it to the same request',
  run(async ({ host, open, dev }) => {
    const web = await dev();
    await host.register('web', web.port);
    const body = `{"quote":"it's","dollar":"$HOME","tick":"\`id\`"}`;
    await host.proxied('web', {
      method: 'POST',
      path: "/q?name=o'brien",
      headers: { 'content-type': 'application/json', 'x-note': "it's $(id)" },
      body,
    });
    const page = await openInspector(open, 'web');
    await page.locator('[data-list] .row').first().click();
    await until(async () => (await dump(page)).includes('x-note'), 'detail');
    await page.locator('[data-copy-curl]').click();
    await untilText(page.locator('[data-copy-curl] .button-label'), 'Copied');
    const text = await page.evaluate(() => navigator.clipboard.readText());
    const lines = text.split(' \\\n  ');
    assert.equal(lines[0], `curl --globoff -X 'POST' 'http://web.localhost:${host.proxy}/q?name=o'\\''brien'`);
    assert.ok(lines.includes(`-H 'x-note: it'\\''s $(id)'`), text);
    assert.equal(lines.at(-1), `--data-raw '{"quote":"it'\\''s","dollar":"$HOME","tick":"\`id\`"}'`);
    assert.ok(!/-H '(host|content-length|connection):/i.test(text), text);
    await page.clock.runFor(1200);
    assert.equal(await page.locator('[data-copy-curl] .button-label').textContent(), 'Copy as cURL');

    await promisify(execFile)('bash', ['-c', `${text} --silent --output /dev/null`]);
    assert.equal(web.requests.length, 2);
    const [original, again] = web.requests;
    assert.equal(again.method, original.method);
    assert.equal(again.url, original.url);
    assert.equal(again.body, body);
    for (const name of ['host', 'content-type', 'x-note', 'content-length']) {
      assert.equal(again.headers[name], original.headers[name], name);
    }
  }),
);

test(
  'Clear empties the route and stays empty until new traffic',
  run(async ({ host, open, dev }) => {
    const web = await dev();
    await host.register('web', web.port);
    await host.register('api', web.port);
    await host.proxied('web', { path: '/one' });
    await host.proxied('api', { path: '/kept' });
    const page = await openInspector(open, 'web');
    await page.locator('[data-list] .row').first().click();
    await page.locator('[data-clear]').click();
    await untilText(page.locator('.list-empty'), 'No matching requests');
    assert.equal(await total(page), '0');
    assert.equal(await page.locator('[data-empty]').isVisible(), true);
    await page.clock.runFor(1500);
    await page.waitForTimeout(200);
    assert.equal(await total(page), '0');
    // Only this route's traffic went.
    const apiRows = await page.evaluate(() => kestrav.invoke('list_traffic_meta', { service: 'api' }));
    assert.equal(apiRows.length, 1);
    await host.proxied('web', { path: '/two' });
    await page.clock.runFor(1500);
    await until(async () => (await rows(page)).length === 1, 'the new row');
  }),
);

test(
  'a poll for a route the user has left does not overwrite the rows of the route now shown',
  run(async ({ host, open, dev }) => {
    const web = await dev();
    await host.register('api', web.port);
    await host.register('web', web.port);
    await host.proxied('web', { path: '/web-only' });
    await host.proxied('api', { path: '/api-only' });
    const page = await openInspector(open, 'web');
    await until(async () => (await rows(page))[0]?.[1] === '/web-only', 'web rows');

    // Hold the next answer for web until the user has switched to api.
    let release;
    const held = new Promise((resolve) => (release = resolve));
    let heldOne = false;
    await page.route('**/__kestrav/invoke', async (route) => {
      const body = route.request().postData() || '';
      if (!heldOne && body.includes('"list_traffic_meta"') && body.includes('"web"')) {
        heldOne = true;
        const response = await route.fetch();
        await held;
        await route.fulfill({ response });
        return;
      }
      await route.continue();
    });
    await page.clock.runFor(1500);
    await until(() => heldOne, 'the held poll');
    await page.locator('[data-service]').selectOption('api');
    await until(async () => (await rows(page))[0]?.[1] === '/api-only', 'api rows');
    release();
    await page.waitForTimeout(300);
    assert.deepEqual((await rows(page)).map((r) => r[1]), ['/api-only']);
    assert.equal(await page.title(), 'Kestrav Inspector — api');
  }),
);

test(
  'captures that were cut or are not text: Replay says so and sends nothing; Edit & Resend warns',
  run(async ({ host, open, dev }) => {
    const web = await dev();
    await host.register('web', web.port);
    await host.proxied('web', { method: 'POST', path: '/big', body: 'x'.repeat(20000) });
    await host.proxied('web', { method: 'POST', path: '/binary', body: Buffer.from([0x61, 0xff, 0xfe, 0x62]) });
    await host.proxied('web', { path: '/long-head', headers: { 'x-long': 'h'.repeat(17000) } });
    const page = await openInspector(open, 'web');
    await until(async () => (await rows(page)).length === 3, 'three rows');
    const cases = [
      ['POST', '/big', "Not replayed: the captured body was cut short, so this request can't be sent as it was. Edit & Resend shows what was kept.",
        'The captured body was cut short: the Body tab holds only its start, and Send sends it as it stands.'],
      ['POST', '/binary', "Not replayed: the captured body is not valid text, so this request can't be sent as it was.",
        'The captured body is not valid text: its unreadable bytes show as \uFFFD, and Send sends them that way.'],
      ['GET', '/long-head', "Not replayed: the captured headers were cut short, so this request can't be sent as it was. Edit & Resend shows what was kept.",
        'The captured headers were cut short: only the first ones are listed here.'],
    ];
    for (const [method, path, refusal, warning] of cases) {
      await rowNamed(page, method, path).click();
      await page.locator('[data-replay]').click();
      await untilText(page.locator('[data-detail-notice]'), refusal);
      assert.equal(web.requests.length, 3, path);
      if (path === '/big') await screenshot(page, 'inspector-replay-refused-dark');
      await page.locator('[data-edit]').click();
      await untilText(page.locator('[data-composer-notice]'), warning);
      if (path === '/big') {
        const bodyText = await page.locator('[data-composer-body]').inputValue();
        assert.equal(bodyText, 'x'.repeat(16384));
        await screenshot(page, 'inspector-composer-cut-dark');
      }
      if (path === '/long-head') {
        const names = await page.locator('[data-panel="headers"] .kv-name').evaluateAll((all) => all.map((i) => i.value));
        assert.ok(!names.some((n) => n.includes('truncated')), names.join(','));
      }
      await page.locator('.composer .actions [data-composer-cancel]').click();
    }
    await page.clock.runFor(1500);
    await page.waitForTimeout(200);
    assert.equal((await rows(page)).length, 3);
  }),
);

test(
  'a captured method outside the list leaves the drop-down without a choice and is sent as captured',
  run(async ({ host, open, dev }) => {
    const web = await dev();
    await host.register('web', web.port);
    await host.proxied('web', { method: 'PROPFIND', path: '/dav' });
    const page = await openInspector(open, 'web');
    await rowNamed(page, 'PROPFIND', '/dav').click();
    await page.locator('[data-edit]').click();
    assert.equal(await page.locator('[data-composer-method]').evaluate((s) => s.selectedIndex), -1);
    await page.locator('[data-composer-send]').click();
    await until(() => web.requests.length === 2, 'the resent request');
    assert.equal(web.requests[1].method, 'PROPFIND');
  }),
);
