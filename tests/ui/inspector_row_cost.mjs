// The cost of the inspector's rows, for its page test and the page
// benchmark: two routes filled to the log's bound, one with plain paths and
// one whose paths hold a control every third character, each on a host of
// its own, measured side by side in one browser, in alternation.
import { until, untilText } from './harness.mjs';
import { raw } from './inspector_helpers.mjs';

export const ROWS = 1000;
export const PATH_LENGTH = 1000;

/// A path of PATH_LENGTH characters, unique by `i` (its last segment);
/// `marked` puts a control (U+0001) at every third character.
export function longPath(i, marked) {
  const end = `/${i}`;
  let path = '/';
  while (path.length < PATH_LENGTH - end.length) path += marked && path.length % 3 === 0 ? '\u0001' : 'a';
  return path + end;
}

/// Records ROWS requests through `host`'s proxy, 25 at a time, for the
/// route "plain" or "marked" (served by `port`); its name. The traffic log
/// keeps 1,000 records, so each set has a host of its own.
export async function fillRoute(host, port, marked) {
  const name = marked ? 'marked' : 'plain';
  await host.register(name, port);
  const routeHost = `${name}.localhost:${host.proxy}`;
  for (let i = 0; i < ROWS; i += 25) {
    await Promise.all(
      Array.from({ length: 25 }, (_, j) => host.proxiedRaw(raw('GET', longPath(i + j, marked), [`Host: ${routeHost}`]))),
    );
  }
  return name;
}

/// Waits until `page` lists every row of its route.
export async function untilListed(page) {
  await untilText(page.locator('[data-count-total]'), ROWS.toLocaleString('en-US'), 30000);
  await until(async () => (await page.locator('[data-list] .row').count()) > 0, 'the rows');
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

/// Scrolls the list from the top to the bottom and back, `step` pixels a
/// frame, and answers the times between frames in milliseconds.
export function scrollFrames(page, step) {
  return page.evaluate(
    (pixels) =>
      new Promise((resolve) => {
        const list = document.querySelector('[data-list]');
        list.scrollTop = 0;
        const deltas = [];
        let last = performance.now();
        let direction = 1;
        const frame = (now) => {
          deltas.push(now - last);
          last = now;
          list.scrollTop += pixels * direction;
          if (direction === 1 && list.scrollTop + list.clientHeight >= list.scrollHeight - 1) direction = -1;
          if (direction === -1 && list.scrollTop === 0) return resolve(deltas.slice(1));
          return requestAnimationFrame(frame);
        };
        requestAnimationFrame(frame);
      }),
    step,
  );
}

/// One keystroke in the search field: `work`, the time its input event
/// takes with the layout it makes, and `frame`, the time until the frame
/// that shows its result has been drawn, in milliseconds.
export function keystroke(page, text) {
  return page.evaluate(
    (value) =>
      new Promise((resolve) => {
        const input = document.querySelector('[data-query]');
        const start = performance.now();
        input.value = value;
        input.dispatchEvent(new Event('input', { bubbles: true }));
        void document.querySelector('[data-list]').offsetHeight;
        const work = performance.now() - start;
        requestAnimationFrame(() => setTimeout(() => resolve({ work, frame: performance.now() - start }), 0));
      }),
    text,
  );
}

/// The nodes (elements and text) the list holds.
export const listNodes = (page) =>
  page.evaluate(() => {
    const walker = document.createTreeWalker(document.querySelector('[data-list]'), NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT);
    let n = 0;
    while (walker.nextNode()) n += 1;
    return n;
  });

/// Texts typed into the search field, one keystroke each: each matches the
/// same rows of both routes (by their numbers), then the field is emptied.
const TYPED = ['/1', '/12', '/123', '/12', '/1', '/', '/9', '/99', '/9', ''];

/// Measures `pages` ({ plain, marked }) in alternation for `rounds` rounds:
/// the median scroll frame, the median keystroke (to its frame, and its
/// work) and the nodes of the list of each, and the ratios of the marked
/// set to the plain one.
export async function measureSideBySide(pages, rounds = 2) {
  const figures = {
    plain: { scroll: [], keys: [], work: [], nodes: 0 },
    marked: { scroll: [], keys: [], work: [], nodes: 0 },
  };
  for (let round = 0; round < rounds; round += 1) {
    for (const kind of ['plain', 'marked']) figures[kind].scroll.push(median(await scrollFrames(pages[kind], 160)));
    for (const text of TYPED) {
      for (const kind of ['plain', 'marked']) {
        const { work, frame } = await keystroke(pages[kind], text);
        figures[kind].keys.push(frame);
        figures[kind].work.push(work);
      }
    }
  }
  for (const kind of ['plain', 'marked']) {
    await pages[kind].evaluate(() => (document.querySelector('[data-list]').scrollTop = 0));
    await pages[kind].waitForTimeout(100);
    figures[kind].nodes = await listNodes(pages[kind]);
  }
  const result = {};
  for (const kind of ['plain', 'marked']) {
    result[kind] = {
      scroll: median(figures[kind].scroll),
      key: median(figures[kind].keys),
      work: median(figures[kind].work),
      nodes: figures[kind].nodes,
    };
  }
  result.ratio = {
    scroll: result.marked.scroll / result.plain.scroll,
    key: result.marked.key / result.plain.key,
    work: result.marked.work / result.plain.work,
    nodes: result.marked.nodes / result.plain.nodes,
  };
  return result;
}

/// One line of figures.
export function describe(result) {
  const f = (x) => x.toFixed(1);
  return (
    `scroll frame p50: plain ${f(result.plain.scroll)} ms, marked ${f(result.marked.scroll)} ms, ratio ${result.ratio.scroll.toFixed(2)}; ` +
    `filter keystroke to its frame, median: plain ${f(result.plain.key)} ms, marked ${f(result.marked.key)} ms, ratio ${result.ratio.key.toFixed(2)}; ` +
    `its script and layout: plain ${f(result.plain.work)} ms, marked ${f(result.marked.work)} ms, ratio ${result.ratio.work.toFixed(2)}; ` +
    `list nodes: plain ${result.plain.nodes}, marked ${result.marked.nodes}, ratio ${result.ratio.nodes.toFixed(2)}`
  );
}
