// The popover page against the test host: route cards for routes registered
// through the local API, the summary, search, the switch, traffic figures
// from requests through the real proxy, sharing through the test relay,
// copy and open, the theme shared with the inspector, the empty state.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  INSPECTOR,
  POPOVER,
  browserForTests,
  screenshot,
  until,
  untilText,
} from './harness.mjs';

const run = browserForTests();

const card = (page, name) => page.locator(`.route-card[data-route="${name}"]`);
const summary = (page) => page.locator('[data-route-summary]');
// Runs a full refresh, as showing the window does.
const focusRefresh = (page) => page.evaluate(() => window.dispatchEvent(new Event('focus')));
// A focus that lands while a refresh runs (the one at load, say, which may
// have read the state before the test changed it) is dropped, as designed:
// it is given again until `check` holds.
const refreshUntil = (page, check, what) =>
  until(async () => {
    await focusRefresh(page);
    return check();
  }, what);

test(
  'no routes: the onboarding block, no search field, the summary counts zero',
  run({}, async ({ open }) => {
    for (const theme of ['dark', 'light']) {
      const page = await open('index.html', { viewport: POPOVER, theme, clock: true });
      await page.locator('.onboarding').waitFor();
      await untilText(summary(page), '0 routes · proxy :80');
      assert.equal(await page.locator('.search-bar').isHidden(), true);
      assert.equal(await page.locator('[data-proxy-text]').textContent(), 'Running');
      assert.equal(await page.locator('.onboarding-title').textContent(), 'Expose your server');
      assert.equal(await page.locator('.command-text').textContent(), 'kestrav acme npm run dev');
      assert.equal(await page.locator('[data-auth-panel]').isHidden(), true);
      // The footer names the version the pages were built with.
      assert.ok(process.env.KESTRAV_VERSION, 'the build passes its version');
      assert.equal(
        await page.locator('.popover-footer .version').textContent(),
        `v${process.env.KESTRAV_VERSION}`,
      );
      await screenshot(page, `popover-empty-${theme}`, { omitBackground: true });

      // The command copies, and the button shows its tick for 900 ms.
      const copy = page.locator('[data-action="copy-cmd"]');
      await copy.click();
      await until(async () => (await copy.getAttribute('data-copied')) === 'true', 'the tick');
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'kestrav acme npm run dev');
      await page.clock.runFor(899);
      assert.equal(await copy.getAttribute('data-copied'), 'true');
      await page.clock.runFor(2);
      assert.equal(await copy.getAttribute('data-copied'), null);
    }
  }),
);

test(
  'route cards for registered routes, with the summary and their addresses',
  run({}, async ({ host, open, dev }) => {
    const web = await dev();
    await host.register('web', web.port);
    const page = await open('index.html', { viewport: POPOVER });
    await card(page, 'web').waitFor();
    await untilText(summary(page), '1 route · proxy :80');

    const api = await dev();
    await host.register('api', api.port);
    await refreshUntil(page, async () => (await summary(page).textContent()) === '2 routes · proxy :80', 'two routes');
    // In the order of the route table: by name.
    assert.deepEqual(await page.locator('.route-card').evaluateAll((cards) => cards.map((c) => c.dataset.route)), [
      'api',
      'web',
    ]);
    const webCard = card(page, 'web');
    assert.equal(await webCard.locator('.route-name').textContent(), 'web');
    assert.equal(await webCard.locator('.route-port').textContent(), `localhost:${web.port}`);
    assert.equal(await webCard.locator('.url-row:not(.public-url) .url-text').textContent(), 'http://web.localhost');
    assert.equal(await webCard.getAttribute('data-enabled'), 'true');
    assert.equal(await webCard.locator('[data-route-toggle]').getAttribute('aria-label'), 'Disable web route');
    assert.match(await webCard.locator('.status-dot').getAttribute('class'), /status-ok.*pulse|pulse.*status-ok/);
    assert.equal(await webCard.locator('.activity').getAttribute('aria-label'), 'Inspect web traffic');
    assert.equal(await webCard.locator('[data-public-row]').isHidden(), true);
    assert.equal(await page.locator('.search-bar').isVisible(), true);

    // The copy button copies the address; the open button hands it to the
    // desktop.
    await webCard.locator('.url-row:not(.public-url) [data-action="copy"]').click();
    await until(async () => (await page.evaluate(() => navigator.clipboard.readText())) === 'http://web.localhost', 'copied URL');
    await webCard.locator('.url-row:not(.public-url) [data-action="open"]').click();
    await until(async () => (await host.record()).opened.includes('http://web.localhost'), 'opened URL');

    // Without a web clipboard the application's clipboard takes the text.
    await page.evaluate(() => Object.defineProperty(navigator, 'clipboard', { value: undefined }));
    await card(page, 'api').locator('.url-row:not(.public-url) [data-action="copy"]').click();
    await until(async () => (await host.record()).copied.includes('http://api.localhost'), 'copy_text');
    await until(
      async () => (await card(page, 'api').locator('.url-row [data-action="copy"]').first().getAttribute('data-copied')) === 'true',
      'the tick after copy_text',
    );

    // A click on the activity strip opens the inspector for the route.
    await webCard.locator('.activity').click();
    await until(async () => (await host.record()).windows.some((w) => w.label === 'inspector'), 'inspector window');
    const { windows } = await host.record();
    assert.deepEqual(windows, [{ label: 'inspector', page: 'inspector.html?route=web' }]);

    for (const theme of ['dark', 'light']) {
      await page.evaluate((t) => {
        document.body.dataset.theme = t;
      }, theme);
      await screenshot(page, `popover-routes-${theme}`, { omitBackground: true });
    }
  }),
);

test(
  'search by name, port or host; no match keeps the field',
  run({}, async ({ host, open }) => {
    // Ports nothing listens on: registration does not check them.
    for (const [name, port] of [
      ['alpha', 3000],
      ['beta', 5300],
      ['gamma', 8000],
      ['web30', 4000],
    ]) {
      await host.register(name, port);
    }
    const page = await open('index.html', { viewport: POPOVER });
    await untilText(summary(page), '4 routes · proxy :80');
    const shown = () => page.locator('.route-card').evaluateAll((cards) => cards.map((c) => c.dataset.route));
    const cases = [
      ['30', ['alpha', 'beta', 'web30']],
      ['GAMMA', ['gamma']],
      ['  beta.local ', ['beta']],
      ['', ['alpha', 'beta', 'gamma', 'web30']],
    ];
    for (const [query, expected] of cases) {
      await page.locator('[data-search]').fill(query);
      await until(async () => JSON.stringify(await shown()) === JSON.stringify(expected), `search ${query}`);
    }
    await page.locator('[data-search]').fill('nothing-like-it');
    await untilText(page.locator('.list-empty'), 'No routes match your search');
    assert.equal(await page.locator('.search-bar').isVisible(), true);
    // The summary counts every route, whatever the search.
    assert.equal(await summary(page).textContent(), '4 routes · proxy :80');
    for (const theme of ['dark', 'light']) {
      await page.evaluate((t) => {
        document.body.dataset.theme = t;
      }, theme);
      await screenshot(page, `popover-no-match-${theme}`, { omitBackground: true });
    }
  }),
);

test(
  'the switch changes the route; a change through the local API repaints; a failed change stays as flipped',
  run({}, async ({ host, open, dev }) => {
    const web = await dev();
    await host.register('web', web.port);
    await host.register('docs', web.port);
    const page = await open('index.html', { viewport: POPOVER });
    const webCard = card(page, 'web');
    await webCard.waitFor();

    await webCard.locator('.route-switch').click();
    await until(async () => (await host.routes()).find((r) => r.name === 'web').enabled === false, 'route disabled');
    assert.equal(await webCard.getAttribute('data-enabled'), 'false');
    assert.match(await webCard.getAttribute('class'), /disabled/);
    assert.equal(await webCard.locator('[data-route-toggle]').getAttribute('aria-label'), 'Enable web route');
    assert.match(await webCard.locator('.status-dot').getAttribute('class'), /status-idle/);
    // The proxy refuses the disabled route.
    assert.equal((await host.proxied('web')).status, 503);
    for (const theme of ['dark', 'light']) {
      await page.evaluate((t) => {
        document.body.dataset.theme = t;
      }, theme);
      await screenshot(page, `popover-disabled-route-${theme}`, { omitBackground: true });
    }

    // Enabled again from elsewhere: the next refresh repaints the card.
    await host.setEnabled('web', true);
    await refreshUntil(page, async () => (await card(page, 'web').getAttribute('data-enabled')) === 'true', 'repainted card');
    assert.equal(await card(page, 'web').locator('[data-route-toggle]').isChecked(), true);

    // A route that went away: the command fails, the switch stays flipped.
    await host.register('docs', web.port);
    const { status } = await (await import('./harness.mjs')).request({
      port: host.api,
      method: 'DELETE',
      path: '/routes/docs',
      headers: { host: `127.0.0.1:${host.api}` },
    });
    assert.equal(status, 200);
    const docs = card(page, 'docs');
    await docs.locator('.route-switch').click();
    await until(() => page.consoleLines.some((l) => l.startsWith('failed to update route state')), 'console line');
    assert.equal(await docs.getAttribute('data-enabled'), 'false');
    assert.equal(await docs.locator('[data-route-toggle]').isChecked(), false);
  }),
);

test(
  'N reqs counts requests through the proxy within one traffic poll, errors apart',
  run({}, async ({ host, open, dev }) => {
    const web = await dev();
    await host.register('web', web.port);
    await host.register('quiet', web.port);
    const page = await open('index.html', { viewport: POPOVER, clock: true });
    const figures = card(page, 'web').locator('.figures');
    await untilText(figures, '0 reqs');

    const statuses = [];
    for (let i = 0; i < 8; i += 1) statuses.push((await host.proxied('web', { path: `/ok/${i}` })).status);
    for (let i = 0; i < 3; i += 1) statuses.push((await host.proxied('web', { path: '/status/404' })).status);
    statuses.push((await host.proxied('web', { path: '/status/502' })).status);
    assert.deepEqual(statuses, [200, 200, 200, 200, 200, 200, 200, 200, 404, 404, 404, 502]);

    // Not before the poll: the figures stay until the 2-second timer.
    assert.equal(await figures.textContent(), '0 reqs');
    await page.clock.runFor(2000);
    await untilText(figures, '12 reqs · 4 err');
    assert.equal(await card(page, 'web').locator('.figure-err').textContent(), ' · 4 err');
    // All twelve are seconds old: the rightmost bar is full, the others flat.
    const bars = () => card(page, 'web').locator('.spark-bar').evaluateAll((b) => b.map((bar) => bar.style.height));
    assert.deepEqual(await bars(), ['0%', '0%', '0%', '0%', '0%', '0%', '0%', '0%', '100%']);
    assert.equal(await card(page, 'quiet').locator('.figures').textContent(), '0 reqs');

    // A minute later they have moved left and out of the window.
    await page.clock.runFor(30000);
    await until(async () => (await bars())[8] === '0%', 'bars moving left');
    await page.clock.runFor(32000);
    await until(async () => (await bars()).every((h) => h === '0%'), 'bars gone');
    assert.equal(await figures.textContent(), '12 reqs · 4 err');
  }),
);

test(
  'the sparkline bins: newest on the right, exactly 60 s on the left, older or future ignored',
  run({}, async ({ open }) => {
    const page = await open('index.html', { viewport: POPOVER });
    const now = 1_700_000_000_000;
    const cases = [
      [[now], [0, 0, 0, 0, 0, 0, 0, 0, 100]],
      [[now - 6666], [0, 0, 0, 0, 0, 0, 0, 0, 100]],
      [[now - 60000], [100, 0, 0, 0, 0, 0, 0, 0, 0]],
      [[now - 60001, now + 1], [0, 0, 0, 0, 0, 0, 0, 0, 0]],
      [[now, now, now - 30000], [0, 0, 0, 0, 50, 0, 0, 0, 100]],
    ];
    for (const [times, expected] of cases) {
      assert.deepEqual(await page.evaluate(([t, n]) => sparkFromTimes(t, n), [times, now]), expected, String(times));
    }
  }),
);

test(
  'sharing: the public row appears, stays across refreshes, and goes at once on stop',
  run({}, async ({ host, open, dev }) => {
    const web = await dev();
    await host.register('web', web.port);
    const page = await open('index.html', { viewport: POPOVER });
    const webCard = card(page, 'web');
    const share = webCard.locator('[data-share-toggle]');
    await share.waitFor();
    assert.equal(await share.getAttribute('aria-expanded'), 'false');

    await share.click();
    await webCard.locator('[data-public-row]').waitFor({ state: 'visible' });
    assert.equal(await webCard.locator('[data-public-host]').textContent(), 'abc.share.test');
    assert.equal(await webCard.locator('.public-url .url-text').textContent(), 'https://abc.share.test');
    assert.equal(await share.isHidden(), true);
    assert.equal(await share.getAttribute('aria-expanded'), 'true');
    assert.match(await webCard.getAttribute('class'), /sharing/);

    // A refresh with the same routes keeps the card, its row and the focus.
    const copyPublic = webCard.locator('.public-url [data-action="copy"]');
    await copyPublic.focus();
    await focusRefresh(page);
    await page.waitForTimeout(300);
    assert.equal(await webCard.locator('[data-public-row]').isVisible(), true);
    assert.equal(await copyPublic.evaluate((b) => b === document.activeElement), true);
    await copyPublic.click();
    await until(async () => (await page.evaluate(() => navigator.clipboard.readText())) === 'https://abc.share.test', 'public URL copied');
    await webCard.locator('.public-url [data-action="open"]').click();
    await until(async () => (await host.record()).opened.includes('https://abc.share.test'), 'public URL opened');
    for (const theme of ['dark', 'light']) {
      await page.evaluate((t) => {
        document.body.dataset.theme = t;
      }, theme);
      await screenshot(page, `popover-shared-${theme}`, { omitBackground: true });
    }

    await webCard.locator('[data-share-stop]').click();
    assert.equal(await webCard.locator('[data-public-row]').isHidden(), true);
    assert.equal(await share.isVisible(), true);
    await focusRefresh(page);
    await until(async () => JSON.stringify(await page.evaluate(() => kestrav.invoke('list_shares'))) === '[]', 'share stopped');
    assert.equal(await webCard.locator('[data-public-row]').isHidden(), true);
  }),
);

test(
  'proxy status: its message, red when not running, amber with a port conflict',
  run({}, async ({ host, open }) => {
    const page = await open('index.html', { viewport: POPOVER });
    const status = page.locator('.proxy-status');
    await untilText(page.locator('[data-proxy-text]'), 'Running');
    const cases = [
      [{ running: false, conflict: false, message: 'Proxy not running' }, 'is-down', 'down'],
      [{ running: true, conflict: true, message: `Port ${host.proxy} in use` }, 'is-warn', 'conflict'],
      [{ running: true, conflict: false, message: 'Running' }, null, null],
    ];
    for (const [report, cls, shot] of cases) {
      await host.setProxyReport(report);
      await refreshUntil(
        page,
        async () => (await page.locator('[data-proxy-text]').textContent()) === report.message,
        `the message ${report.message}`,
      );
      const classes = (await status.getAttribute('class')).split(' ');
      assert.equal(classes.includes('is-down'), cls === 'is-down', report.message);
      assert.equal(classes.includes('is-warn'), cls === 'is-warn', report.message);
      if (shot) await screenshot(page, `popover-proxy-${shot}-dark`, { omitBackground: true });
    }
  }),
);

test(
  'the theme: stored light opens light; the popover switches an open inspector through storage',
  run({}, async ({ host, open, dev }) => {
    const web = await dev();
    await host.register('web', web.port);
    const popover = await open('index.html', { viewport: POPOVER, theme: 'light' });
    const toggle = popover.locator('[data-theme-toggle]');
    assert.equal(await popover.evaluate(() => document.body.dataset.theme), 'light');
    assert.equal(await toggle.getAttribute('aria-label'), 'Switch to dark theme');
    assert.equal(await toggle.getAttribute('aria-pressed'), 'true');

    // The inspector in the same browser context shares the page storage.
    const inspector = await popover.context().newPage();
    await inspector.setViewportSize(INSPECTOR);
    await inspector.goto(`${host.pages}inspector.html?route=web`);
    assert.equal(await inspector.evaluate(() => document.body.dataset.theme), 'light');

    await toggle.click();
    assert.equal(await popover.evaluate(() => document.body.dataset.theme), 'dark');
    assert.equal(await popover.evaluate(() => localStorage.getItem('theme')), 'dark');
    assert.equal(await toggle.getAttribute('aria-label'), 'Switch to light theme');
    assert.equal(await toggle.getAttribute('aria-pressed'), 'false');
    await until(async () => (await inspector.evaluate(() => document.body.dataset.theme)) === 'dark', 'inspector dark');
    await toggle.click();
    await until(async () => (await inspector.evaluate(() => document.body.dataset.theme)) === 'light', 'inspector light');
  }),
);

test(
  'a hidden window sends nothing on its timers; showing it refreshes at once',
  run({}, async ({ host, open, dev }) => {
    const web = await dev();
    await host.register('web', web.port);
    const page = await open('index.html', { viewport: POPOVER, clock: true });
    await card(page, 'web').waitFor();
    await page.evaluate(() => {
      window.sent = [];
      const original = window.fetch;
      window.fetch = (url, init) => {
        window.sent.push(JSON.parse(init.body).cmd);
        return original(url, init);
      };
      window.pageHidden = true;
      Object.defineProperty(document, 'visibilityState', { get: () => (window.pageHidden ? 'hidden' : 'visible') });
    });
    // Two traffic polls and a 15-minute refresh pass, unanswered.
    await page.clock.runFor(15 * 60 * 1000);
    await page.waitForTimeout(200);
    assert.deepEqual(await page.evaluate(() => window.sent), []);

    // Shown again: one full refresh in the designed order.
    await page.evaluate(() => {
      window.pageHidden = false;
      document.dispatchEvent(new Event('visibilitychange'));
    });
    await until(async () => (await page.evaluate(() => window.sent)).length === 5, 'a full refresh');
    assert.deepEqual(await page.evaluate(() => window.sent), [
      'auth_status',
      'proxy_status',
      'list_routes',
      'list_traffic_meta',
      'list_shares',
    ]);
    // Visible, the 2-second poll asks for the traffic figures only.
    await page.clock.runFor(2000);
    await until(async () => (await page.evaluate(() => window.sent)).length === 6, 'a traffic poll');
    assert.equal(await page.evaluate(() => window.sent[5]), 'list_traffic_meta');
  }),
);

test(
  'Quit asks the application to end with code 0',
  run({}, async ({ host, open }) => {
    const page = await open('index.html', { viewport: POPOVER });
    await page.locator('[data-quit-app]').click();
    await until(async () => (await host.record()).quit_code === 0, 'quit');
  }),
);
