// The popover's sign-in view against the real account manager on a test
// backend (codes "123456" are right; "refused@example.com" is never sent a
// code, "resend-fails@example.com" only once).
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { POPOVER, browserForTests, screenshot, until, untilText } from './harness.mjs';

const hosted = browserForTests();
const run = (body) => hosted({ signedOut: true }, body);

const boxes = (page) =>
  page.locator('[data-code-boxes] .otp-box').evaluateAll((all) =>
    all.map((box) => (box.classList.contains('is-active') ? `[${box.textContent}]` : box.textContent)),
  );

async function openSignedOut(open, options = {}) {
  const page = await open('index.html', { viewport: POPOVER, ...options });
  await page.locator('[data-auth-panel]').waitFor({ state: 'visible' });
  return page;
}

// Counts from now on the bridge calls of command `name` the page makes.
async function countCalls(page, name) {
  await page.evaluate((cmd) => {
    window.callCounts = window.callCounts || {};
    window.callCounts[cmd] = 0;
    const original = window.fetch;
    window.fetch = (url, init) => {
      if (String(init && init.body).startsWith(`{"cmd":"${cmd}"`)) window.callCounts[cmd] += 1;
      return original(url, init);
    };
  }, name);
  return () => page.evaluate((cmd) => window.callCounts[cmd], name);
}

async function requestCode(page, email) {
  await page.locator('[data-auth-email]').fill(email);
  await page.locator('[data-auth-submit]').click();
  await page.locator('[data-auth-code]').waitFor({ state: 'visible' });
}

test(
  'signed out: the e-mail step locks the panel; blank and malformed addresses send nothing; a refusal is shown',
  run(async ({ open }) => {
    for (const theme of ['dark', 'light']) {
      const page = await openSignedOut(open, { theme });
      assert.match(await page.locator('.popover').getAttribute('class'), /is-locked/);
      assert.equal(await page.locator('[data-route-summary]').isHidden(), true);
      assert.equal(await page.locator('.search-bar').isHidden(), true);
      assert.equal(await page.locator('[data-route-list]').isHidden(), true);
      await untilText(page.locator('[data-auth-message]'), 'Not signed in to Kestrav.');
      assert.equal(await page.locator('[data-auth-title]').textContent(), 'Sign in with email');
      assert.equal(await page.locator('[data-auth-submit] .button-label').textContent(), 'Continue with email');
      await screenshot(page, `signin-email-${theme}`, { omitBackground: true });
    }
    const page = await openSignedOut(open);
    const codesAsked = await countCalls(page, 'auth_request_code');

    // Blank: nothing is sent and nothing changes.
    await page.locator('[data-auth-email]').fill('   ');
    await page.locator('[data-auth-submit]').click();
    // Malformed: the field's own validation stops it.
    await page.locator('[data-auth-email]').fill('not an address');
    await page.locator('[data-auth-submit]').click();
    assert.equal(await page.locator('[data-auth-email]').evaluate((input) => input.validity.valid), false);
    await page.waitForTimeout(200);
    assert.equal(await page.locator('[data-auth-code]').isHidden(), true);
    assert.equal(await page.locator('[data-email-error]').isHidden(), true);
    assert.equal(await codesAsked(), 0);

    // The backend's refusal is the error line's text.
    await page.locator('[data-auth-email]').fill('refused@example.com');
    await page.locator('[data-auth-submit]').click();
    await untilText(page.locator('[data-email-error]'), 'Too many codes requested. Try again later.');
    assert.equal(await page.locator('[data-auth-code]').isHidden(), true);
    assert.equal(await page.locator('[data-auth-submit]').isEnabled(), true);
    assert.equal(await page.locator('[data-auth-submit] .button-label').textContent(), 'Continue with email');
    assert.equal(await codesAsked(), 1);
    await screenshot(page, 'signin-email-error-dark', { omitBackground: true });
  }),
);

test(
  'the code step: six boxes for typing, pasting and backspace; a wrong code; success shows the routes',
  run(async ({ host, open, dev }) => {
    const web = await dev();
    await host.register('web', web.port);
    const page = await openSignedOut(open);
    await requestCode(page, '  dev@example.com ');
    assert.equal(await page.locator('[data-code-email]').textContent(), 'dev@example.com');
    assert.equal(await page.locator('[data-auth-main]').isHidden(), true);
    // The field has the focus: the first box is the active one.
    assert.equal(await page.locator('[data-code-input]').evaluate((i) => i === document.activeElement), true);
    assert.deepEqual(await boxes(page), ['[]', '', '', '', '', '']);
    await screenshot(page, 'signin-code-empty-dark', { omitBackground: true });

    // Letters are dropped; five digits do nothing.
    await page.keyboard.type('1a2b3');
    assert.deepEqual(await boxes(page), ['1', '2', '3', '[]', '', '']);
    await page.keyboard.type('4');
    await page.keyboard.press('Backspace');
    await page.keyboard.press('Backspace');
    assert.deepEqual(await boxes(page), ['1', '2', '[]', '', '', '']);
    await page.keyboard.type('345');
    assert.deepEqual(await boxes(page), ['1', '2', '3', '4', '5', '[]']);
    await page.evaluate(() => document.body.dataset.theme = 'light');
    await screenshot(page, 'signin-code-typing-light', { omitBackground: true });
    await page.evaluate(() => document.body.dataset.theme = 'dark');
    await screenshot(page, 'signin-code-typing-dark', { omitBackground: true });

    // The sixth digit verifies at once: a wrong code clears the boxes.
    await page.keyboard.type('9');
    await untilText(page.locator('[data-code-error]'), 'That code is not right.');
    assert.deepEqual(await boxes(page), ['[]', '', '', '', '', '']);
    assert.equal(await page.locator('[data-code-input]').evaluate((i) => i === document.activeElement), true);
    assert.equal(await page.locator('[data-auth-code]').isVisible(), true);
    for (const theme of ['dark', 'light']) {
      await page.evaluate((t) => (document.body.dataset.theme = t), theme);
      await screenshot(page, `signin-code-wrong-${theme}`, { omitBackground: true });
    }
    await page.evaluate(() => (document.body.dataset.theme = 'dark'));

    // Typing hides the error; a background status refresh keeps the step.
    await page.keyboard.type('1');
    assert.equal(await page.locator('[data-code-error]').isHidden(), true);
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await page.waitForTimeout(200);
    assert.equal(await page.locator('[data-auth-code]').isVisible(), true);
    await page.keyboard.press('Backspace');

    // Pasting the right code (it arrives as one input) signs in.
    await page.evaluate(async () => {
      await navigator.clipboard.writeText('123456');
    });
    await page.keyboard.press('Control+V');
    await page.locator('[data-auth-panel]').waitFor({ state: 'hidden' });
    await page.locator('.route-card[data-route="web"]').waitFor();
    assert.equal(await page.locator('.popover').evaluate((p) => p.classList.contains('is-locked')), false);
    await untilText(page.locator('[data-route-summary]'), '1 route · proxy :80');
    assert.equal(await page.locator('[data-route-summary]').isVisible(), true);
    const status = await page.evaluate(() => kestrav.invoke('auth_status'));
    assert.equal(status.ok, true);
    assert.equal(status.email, 'dev@example.com');
  }),
);

test(
  'only one verification for the sixth digit and a press of the button together',
  run(async ({ open }) => {
    const page = await openSignedOut(open);
    await requestCode(page, 'dev@example.com');
    const verifications = await countCalls(page, 'auth_verify_code');
    // The sixth digit and the button in the same turn of the page.
    await page.evaluate(() => {
      const input = document.querySelector('[data-code-input]');
      input.value = '000000';
      input.dispatchEvent(new Event('input'));
      document.querySelector('[data-code-verify]').click();
    });
    await untilText(page.locator('[data-code-error]'), 'That code is not right.');
    assert.equal(await verifications(), 1);
  }),
);

test(
  'the resend countdown runs 60 s on the page clock; a failed resend enables the link at once',
  run(async ({ open }) => {
    const page = await openSignedOut(open, { clock: true });
    await requestCode(page, 'resend-fails@example.com');
    const resend = page.locator('[data-code-resend]');
    assert.equal(await resend.textContent(), 'Resend code in 60s');
    assert.equal(await resend.isDisabled(), true);
    await page.clock.runFor(1000);
    assert.equal(await resend.textContent(), 'Resend code in 59s');
    await page.clock.runFor(58000);
    assert.equal(await resend.textContent(), 'Resend code in 1s');
    assert.equal(await resend.isDisabled(), true);
    await screenshot(page, 'signin-code-countdown-dark', { omitBackground: true });
    await page.clock.runFor(1000);
    assert.equal(await resend.textContent(), 'Resend code');
    assert.equal(await resend.isEnabled(), true);

    // This address gets one code only: the resend fails and says so.
    await resend.click();
    await untilText(page.locator('[data-code-error]'), 'Too many codes requested. Try again later.');
    assert.equal(await resend.textContent(), 'Resend code');
    assert.equal(await resend.isEnabled(), true);

    // Back to the e-mail step, which keeps the address.
    await page.locator('[data-code-back]').click();
    assert.equal(await page.locator('[data-auth-main]').isVisible(), true);
    assert.equal(await page.locator('[data-auth-email]').inputValue(), 'resend-fails@example.com');
    assert.equal(await page.locator('[data-auth-email]').evaluate((i) => i === document.activeElement), true);
  }),
);

test(
  'a resend that works restarts the countdown and clears the boxes',
  run(async ({ open }) => {
    const page = await openSignedOut(open, { clock: true });
    await requestCode(page, 'dev@example.com');
    await page.keyboard.type('12');
    await page.clock.runFor(60000);
    const resend = page.locator('[data-code-resend]');
    assert.equal(await resend.isEnabled(), true);
    await resend.click();
    await untilText(resend, 'Resend code in 60s');
    assert.deepEqual(await boxes(page), ['[]', '', '', '', '', '']);
  }),
);
