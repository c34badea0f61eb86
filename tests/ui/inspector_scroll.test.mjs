// 1,000 captured requests (the traffic log's bound) in the inspector: the
// list builds only the rows around the viewport, reaches both ends, and
// scrolls without long frames. The frame times are printed.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { INSPECTOR, browserForTests, screenshot, until, untilText } from './harness.mjs';

const run = browserForTests();

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

test(
  '1,000 captured requests list and scroll without jank',
  run({}, async ({ host, open, dev }) => {
    const web = await dev();
    await host.register('web', web.port);
    // 1,010 through the proxy, 20 at a time: the log keeps the newest 1,000.
    for (let i = 0; i < 1010; i += 20) {
      await Promise.all(
        Array.from({ length: 20 }, (_, j) =>
          host.proxied('web', { path: j % 7 === 0 ? `/status/500?n=${i + j}` : `/page/${i + j}` }),
        ),
      );
    }
    const page = await open('inspector.html?route=web', { viewport: INSPECTOR });
    await untilText(page.locator('[data-count-total]'), '1,000', 20000);

    const list = page.locator('[data-list]');
    const built = () => list.locator('.row').count();
    // Only the viewport's rows and 8 on each side are built.
    const viewportRows = Math.ceil((await list.evaluate((l) => l.clientHeight)) / 32);
    assert.ok((await built()) <= viewportRows + 16, `rows built: ${await built()}`);
    // The spacers keep the whole list's height.
    assert.equal(await list.evaluate((l) => l.scrollHeight), 1000 * 32);

    // Scroll to the bottom and back in 40-pixel steps, one per frame,
    // measuring the time between frames.
    const frames = await page.evaluate(
      () =>
        new Promise((resolve) => {
          const el = document.querySelector('[data-list]');
          const deltas = [];
          let last = performance.now();
          let direction = 1;
          const step = (now) => {
            deltas.push(now - last);
            last = now;
            el.scrollTop += 40 * direction;
            if (direction === 1 && el.scrollTop + el.clientHeight >= el.scrollHeight - 1) direction = -1;
            if (direction === -1 && el.scrollTop === 0) return resolve(deltas.slice(1));
            requestAnimationFrame(step);
          };
          requestAnimationFrame(step);
        }),
    );
    const sorted = [...frames].sort((a, b) => a - b);
    const p50 = percentile(sorted, 50);
    const p95 = percentile(sorted, 95);
    const max = sorted[sorted.length - 1];
    console.log(
      `inspector scroll over 1,000 rows: ${frames.length} frames, ` +
        `p50 ${p50.toFixed(1)} ms, p95 ${p95.toFixed(1)} ms, max ${max.toFixed(1)} ms`,
    );
    assert.ok(frames.length > 1000, `frames: ${frames.length}`);
    // Bounds with room for a busy machine (one frame is 16.7 ms); a list
    // that built every row on each scroll step would miss most frames.
    assert.ok(p50 < 25, `p50 ${p50}`);
    assert.ok(p95 < 60, `p95 ${p95}`);

    // Both ends are reachable: the oldest row at the bottom, the newest on top.
    const log = await page.evaluate(() => kestrav.invoke('list_traffic_meta', { service: 'web' }));
    const ids = () => list.locator('.row').evaluateAll((all) => all.map((row) => Number(row.dataset.id)));
    await list.evaluate((l) => (l.scrollTop = l.scrollHeight));
    await until(async () => (await ids()).at(-1) === log.at(-1).seq, 'the oldest row');
    await screenshot(page, 'inspector-1000-bottom-dark');
    await list.evaluate((l) => (l.scrollTop = 0));
    await until(async () => (await ids())[0] === log[0].seq, 'the newest row');
    assert.ok((await built()) <= viewportRows + 16);
    await screenshot(page, 'inspector-1000-top-dark');
  }),
);
