// The inspector's rows, plain against full of written-out characters: see
// run.sh. Prints one line of figures per round and their medians.
import { INSPECTOR, launchBrowser, openPage, rawDevServer, startHost } from '../../tests/ui/harness.mjs';
import { describe, fillRoute, measureSideBySide, untilListed } from '../../tests/ui/inspector_row_cost.mjs';

const rounds = Number(process.argv[2] || 3);
const browser = await launchBrowser();
const dev = await rawDevServer();
const hosts = { plain: await startHost(), marked: await startHost() };
try {
  const pages = {};
  for (const kind of ['plain', 'marked']) {
    await fillRoute(hosts[kind], dev.port, kind === 'marked');
    pages[kind] = await openPage(browser, hosts[kind], `inspector.html?route=${kind}`, { viewport: INSPECTOR });
    await untilListed(pages[kind]);
  }
  const results = [];
  for (let round = 1; round <= rounds; round += 1) {
    const result = await measureSideBySide(pages, 1);
    results.push(result);
    console.log(`round ${round}: ${describe(result)}`);
  }
  const median = (pick) => {
    const sorted = results.map(pick).sort((a, b) => a - b);
    return sorted[Math.floor(sorted.length / 2)];
  };
  console.log(
    `medians of ${rounds} rounds, marked / plain: scroll frame ${median((r) => r.ratio.scroll).toFixed(2)}, ` +
      `filter keystroke to its frame ${median((r) => r.ratio.key).toFixed(2)}, ` +
      `its script and layout ${median((r) => r.ratio.work).toFixed(2)}, list nodes ${median((r) => r.ratio.nodes).toFixed(2)}`,
  );
} finally {
  await browser.close();
  await dev.close();
  for (const host of Object.values(hosts)) await host.close();
}
