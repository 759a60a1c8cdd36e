// The page's views at their edges: a service that answers wrongly, reduced
// motion, narrow windows, texts and contrast.
import assert from "node:assert/strict";
import { test } from "node:test";

import { elevenCountries, openPage, posts, render, text } from "./browser.mjs";
import { status, view } from "./page.mjs";

test("a service that answers wrongly says so, with its text, installed or not", async () => {
  const page = await openPage();
  await posts(page);
  const error = "expected value at line 1 column 1";
  for (const installed of [true, false]) {
    await render(page, view(null, { error, unreadable: true, service_installed: installed }));
    assert.equal(await text(page, "h1"), "Network service answered wrongly");
    assert.equal(await text(page, "#main .detail"), error);
    assert.doesNotMatch(await text(page, "#main"), /missing|stopped/);
    await page.getByText("Restart service").click();
    await page.getByText("Restore internet").click();
    await page.getByText("Reinstall service").click();
  }
  assert.deepEqual(
    (await posts(page)).map((p) => p.cmd),
    ["restart_service", "restore_internet", "install", "restart_service", "restore_internet", "install"],
  );
  // One that cannot be reached is still the stopped view.
  await render(page, view(null, { error: "daemon unreachable: Connection refused", unreadable: false }));
  assert.equal(await text(page, "h1"), "Network service stopped");
  await page.close();
});

const connectedView = view(
  status({
    tunnel: { state: "connected", relay: "se-got-wg-001", country: "Sweden", city: "Gothenburg" },
    countries: elevenCountries,
    stats: { connected_since: Math.floor(Date.now() / 1000) - 60, rx_bytes: 1000, tx_bytes: 1000 },
  }),
);

test("with less motion asked for, the status board shows its text at once", async () => {
  const page = await openPage();
  await page.emulateMedia({ reducedMotion: "reduce" });
  const board = () => Array.from(document.querySelectorAll(".board span"), (c) => c.textContent).join("").replace(/\u00a0/g, " ");
  const shown = await page.evaluate(
    ([v, read]) => {
      window.ks.render(v);
      return new Function("return (" + read + ")()")();
    },
    [connectedView, board.toString()],
  );
  assert.equal(shown, "ON TIME \u00b7 0 LOGS");
  await page.close();
});

// Whether the box of the first element for `selector` lies wholly in the window.
const inWindow = (page, selector) =>
  page.locator(selector).first().evaluate((el) => {
    const r = el.getBoundingClientRect();
    return r.height > 0 && r.top >= 0 && r.bottom <= window.innerHeight && r.left >= 0 && r.right <= window.innerWidth;
  });

test("the smallest window shows the notices, the field and the first results without scrolling", async () => {
  const page = await openPage();
  await page.setViewportSize({ width: 420, height: 520 });
  const faults = [];
  await render(page, view(status({ countries: elevenCountries, account: { hint: "4321", days_left: 0, active: false } })));
  if (!(await inWindow(page, ".notice"))) faults.push("the notice is out of sight");
  await render(page, view(status({ countries: elevenCountries })));
  for (const selector of [".search input", ".list .row:nth-child(2)"])
    if (!(await inWindow(page, selector))) faults.push(`${selector} is out of sight`);
  // The login view keeps its way to a number.
  await render(page, view(status({ account: null })));
  if (!(await page.getByText("Get a number").isVisible())) faults.push("no Get a number");
  await page.close();
  assert.deepEqual(faults, []);
});

test("the open sheet keeps Tab and Command-K off the field it covers", async () => {
  const page = await openPage();
  await page.setViewportSize({ width: 420, height: 720 });
  await render(page, connectedView);
  await page.keyboard.press("Control+Comma");
  const reached = new Set();
  for (let i = 0; i < 20; i++) {
    await page.keyboard.press("Tab");
    reached.add(await page.evaluate(() => (document.activeElement.closest("#main") ? "main" : "elsewhere")));
  }
  assert.deepEqual([...reached], ["elsewhere"]);
  // Command-K closes the sheet and puts the keys in the field, in sight.
  await page.keyboard.press("Control+k");
  assert.equal(await page.locator("#sheet.open").count(), 0);
  assert.equal(await page.evaluate(() => document.activeElement.matches(".search input")), true);
  await page.close();
});

test("texts and contrast: the pending button, the field's focus ring, long names", async () => {
  const page = await openPage();
  await page.setViewportSize({ width: 420, height: 720 });
  await render(page, view(status({ tunnel: { state: "disconnecting" } })));
  assert.equal(await text(page, ".main-button"), "Disconnecting");

  const long = "The United Kingdom of Great Britain and Northern Ireland";
  await render(page, view(status({ countries: [{ code: "GB", name: long, online: true, latency_ms: 40 }] })));
  const ring = () => page.locator(".search .field").evaluate((f) => getComputedStyle(f).boxShadow);
  await page.locator(".search input").focus();
  assert.notEqual(await ring(), "none");
  await page.locator(".search input").blur();
  assert.equal(await ring(), "none");
  const row = await page.locator(".list .row", { hasText: "United Kingdom" }).evaluate((r) => {
    const box = r.getBoundingClientRect();
    const right = r.querySelector(".right").getBoundingClientRect();
    return { inside: right.right <= box.right + 1 && right.left >= box.left, width: right.width };
  });
  assert.deepEqual(row, { inside: true, width: row.width });
  assert.ok(row.width > 100, `latency ${row.width} px wide`);
  await page.close();
});
