// 1,000 captured requests (the traffic log's bound) in the inspector: the
// list builds only the rows around the viewport, reaches both ends, and
// scrolls without long frames; rows whose paths are full of characters the
// page writes out cost about what plain rows cost. The figures are printed.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { INSPECTOR, browserForTests, screenshot, until, untilText } from './harness.mjs';
import { PATH_LENGTH, describe, fillRoute, measureSideBySide, scrollFrames, untilListed } from './inspector_row_cost.mjs';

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
    const frames = await scrollFrames(page, 40);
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

test(
  'rows of paths full of written-out characters show what fits their width, and scroll and filter within 2x of plain rows',
  run({}, async ({ host, open, rawDev, otherHost, openOn }) => {
    const dev = await rawDev();
    const markedHost = await otherHost();
    await fillRoute(host, dev.port, false);
    await fillRoute(markedHost, dev.port, true);
    const pages = {
      plain: await open('inspector.html?route=plain', { viewport: INSPECTOR }),
      marked: await openOn(markedHost, 'inspector.html?route=marked', { viewport: INSPECTOR }),
    };
    for (const kind of ['plain', 'marked']) await untilListed(pages[kind]);
    const page = pages.marked;
    // Each row shows no more of its path than the list is wide, ending in
    // an ellipsis where it was cut; the detail pane shows it whole.
    const rows = await page.locator('[data-list] .row').evaluateAll((all) =>
      all.map((row) => ({ path: row.querySelector('.cell-path').textContent, marks: row.querySelectorAll('.ctl').length })),
    );
    const width = await page.locator('[data-list]').evaluate((l) => l.clientWidth);
    assert.ok(rows.length > 0);
    for (const { path, marks } of rows) {
      assert.ok(path.length <= Math.ceil(width / 6) + 1, `${path.length} characters shown in a list ${width} pixels wide`);
      assert.ok(path.endsWith('\u2026'), path);
      assert.ok(marks > 0 && marks <= Math.ceil(width / 6 / 6), `marks: ${marks}`);
    }
    // Measured with no row selected in either page.
    const result = await measureSideBySide(pages, 3);
    console.log(`inspector rows of 1,000-character paths: ${describe(result)}`);
    assert.ok(result.ratio.scroll < 2, describe(result));
    assert.ok(result.ratio.key < 2, describe(result));

    const first = await page.locator('[data-list] .row').first();
    const id = Number(await first.getAttribute('data-id'));
    await first.click();
    const log = await page.evaluate(() => kestrav.invoke('list_traffic_meta', { service: 'marked' }));
    const full = log.find((meta) => meta.seq === id).path;
    assert.equal(full.length, PATH_LENGTH);
    await untilText(page.locator('[data-detail-path]'), full.replaceAll('\u0001', '\\u0001'));
    for (const theme of ['dark', 'light']) {
      await page.evaluate((t) => (document.body.dataset.theme = t), theme);
      await screenshot(page, `inspector-marked-rows-${theme}`);
    }
  }),
);
