// What the inspector's page tests share: opening the page on a route,
// selecting a row, the clipboard, running a copied command, raw requests.
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { INSPECTOR, until } from './harness.mjs';

/// Runs a copied command as a user's shell would; its output is discarded.
export const sh = (command) =>
  promisify(execFile)('sh', ['-c', `${command} --silent --show-error --output /dev/null --max-time 10`]);

/// Runs a copied command as a user's shell would; answers the status code
/// of the answer it got.
export async function shStatus(command) {
  const { stdout } = await promisify(execFile)('sh', [
    '-c',
    `${command} --silent --show-error --output /dev/null --max-time 10 --write-out '%{http_code}'`,
  ]);
  return Number(stdout);
}

/// Request bytes: the request line, the header lines as given, the body.
export const raw = (method, target, lines, body = '') =>
  `${method} ${target} HTTP/1.1\r\n${lines.join('\r\n')}\r\n\r\n${body}`;

/// The header fields a resend may set itself.
export const without = (request, names) => request.headers.filter(([name]) => !names.includes(name.toLowerCase()));

export async function openInspector(open, route) {
  const page = await open(`inspector.html?route=${route}`, { viewport: INSPECTOR, clock: true });
  await page.locator('[data-service] option').first().waitFor({ state: 'attached' });
  return page;
}

export const rowByPath = (page, path) =>
  page.locator('[data-list] .row').filter({ has: page.getByText(path, { exact: true }) });

export async function select(page, path) {
  await rowByPath(page, path).click();
  await until(async () => (await page.locator('[data-dump]').textContent()).includes('▸ Response Headers'), `detail of ${path}`);
}

export const BEFORE = '(clipboard before)';
export const clipboard = (page) => page.evaluate(() => navigator.clipboard.readText());

export async function clickCopy(page, button) {
  await page.evaluate((text) => navigator.clipboard.writeText(text), BEFORE);
  await page.locator(button).click();
}

/// Clicks `button` and answers what it put on the clipboard.
export async function copied(page, button) {
  await clickCopy(page, button);
  return until(async () => {
    const text = await clipboard(page);
    return text !== BEFORE && text;
  }, `the copy by ${button}`);
}

export async function setTheme(page, theme) {
  await page.evaluate((t) => (document.body.dataset.theme = t), theme);
}
