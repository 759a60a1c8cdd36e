// Commands on their way: repeats are ignored and the control shows it is
// waiting. And the login view, which a poll must leave as the user has it.
import assert from "node:assert/strict";
import { test } from "node:test";

import { openPage, posts, render, text } from "./browser.mjs";
import { status, view } from "./page.mjs";

const loggedOut = view(status({ account: null }));

test("a login is sent once until the service answers it", async () => {
  const page = await openPage();
  await render(page, loggedOut);
  await posts(page);
  const field = page.locator("#number");
  await field.fill("1234 5678 9012 3456");
  for (let i = 0; i < 3; i++) await field.press("Enter");
  await page.getByText("Log in", { exact: true }).click({ force: true });
  // The app answers every post with the view it has: still logged out.
  await render(page, loggedOut);
  await field.press("Enter");
  assert.deepEqual(await posts(page), [{ cmd: "login", number: "1234567890123456" }]);
  assert.equal(await page.locator('[data-act="login"]').getAttribute("aria-busy"), "true");
  assert.equal(await page.locator('[data-act="login"] .spinner').count(), 1);

  // Refused: the toast frees the button.
  await page.evaluate(() => window.ks.notice("Invalid account number."));
  assert.equal(await page.locator('[data-act="login"]').getAttribute("aria-busy"), null);
  await field.press("Enter");
  assert.deepEqual(await posts(page), [{ cmd: "login", number: "1234567890123456" }]);
  // Taken: the main view frees it for the next time.
  await render(page, view(status()));
  await render(page, loggedOut);
  await page.locator("#number").fill("1234567890123456");
  await page.locator("#number").press("Enter");
  assert.deepEqual(await posts(page), [{ cmd: "login", number: "1234567890123456" }]);
  await page.close();
});

test("log out asks once; a switch moves at once and takes no second press", async () => {
  const page = await openPage();
  await render(page, view(status({ kill_switch: true })));
  await page.keyboard.press("Control+Comma");
  await posts(page);
  const logout = page.locator('#sheet [data-cmd="logout"]');
  // Pressed three times, then again after the view the app sends back at
  // once; in one go, well inside the time the button is held.
  await page.evaluate((v) => {
    const press = () => document.querySelector('#sheet [data-cmd="logout"]').click();
    for (let i = 0; i < 3; i++) press();
    window.ks.render(v);
    press();
  }, view(status({ kill_switch: true })));
  assert.deepEqual(await posts(page), [{ cmd: "logout" }]);
  assert.equal(await logout.getAttribute("aria-busy"), "true");
  // The question was cancelled: no answer comes, and the button is free again
  // once the window has had its focus back for a while.
  await page.waitForTimeout(3300);
  await logout.click();
  assert.deepEqual(await posts(page), [{ cmd: "logout" }]);

  const kill = page.locator('#sheet [data-cmd="kill_switch"]');
  await kill.click();
  await kill.click();
  assert.equal(await kill.getAttribute("aria-checked"), "false");
  assert.equal(await kill.getAttribute("aria-busy"), "true");
  // The view the app sends back at once still has the old value: the switch stays where it was put.
  await render(page, view(status({ kill_switch: true })));
  assert.equal(await kill.getAttribute("aria-checked"), "false");
  await kill.click();
  assert.deepEqual(await posts(page), [{ cmd: "kill_switch" }]);
  // The service's answer settles it.
  await render(page, view(status({ kill_switch: false })));
  assert.equal(await kill.getAttribute("aria-busy"), null);
  await kill.click();
  assert.deepEqual(await posts(page), [{ cmd: "kill_switch" }]);
  // A refusal puts it back where the service has it.
  await page.evaluate(() => window.ks.notice("pfctl: failed"));
  assert.equal(await kill.getAttribute("aria-checked"), "false");
  assert.equal(await kill.getAttribute("aria-busy"), null);
  await page.close();
});

test("login field: the real count, and a poll leaves caret and focus where they were", async () => {
  const page = await openPage();
  await render(page, loggedOut);
  const field = page.locator("#number");
  await field.fill("1".repeat(20));
  assert.equal(await text(page, ".counter"), "20 / 16");
  assert.match(await page.locator(".counter").getAttribute("class"), /over/);
  assert.equal(await page.locator(".marks i.lit").count(), 16);
  assert.equal(await page.locator(".lamp.ok").count(), 0);
  assert.doesNotMatch(await text(page, ".screen"), /number\d/);

  await field.fill("12345678");
  await field.press("Home");
  for (let i = 0; i < 4; i++) await field.press("ArrowRight");
  await render(page, loggedOut);
  await page.keyboard.type("0");
  assert.equal(await field.inputValue(), "123405678");
  assert.equal(await text(page, ".counter"), "9 / 16");

  const button = page.locator('[data-act="login"]');
  await button.focus();
  await page.evaluate(() => (document.activeElement.__kept = true));
  await render(page, loggedOut);
  await page.waitForTimeout(100); // past the moment a new view would take the focus
  assert.equal(await page.evaluate(() => document.activeElement.__kept === true), true);
  await page.close();
});
