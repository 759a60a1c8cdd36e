// The location list by keyboard: which codes it takes, what Return chooses,
// and that the row Return would choose is always in sight.
import assert from "node:assert/strict";
import { test } from "node:test";

import { elevenCountries, openPage, posts, render, text } from "./browser.mjs";
import { status, view } from "./page.mjs";

const activeRow = (page) =>
  page.evaluate(() => {
    const rows = Array.from(document.querySelectorAll(".list .row.active"));
    return rows.map((r) => r.querySelector(".name").textContent);
  });

test("lower-case codes from the service are listed in capitals and posted back as written", async () => {
  const page = await openPage();
  await posts(page);
  const countries = [
    { code: "se", name: "Sweden", online: true, latency_ms: 31 },
    { code: "de", name: "Germany", online: true, latency_ms: 12 },
  ];
  const connected = { state: "connected", relay: "se-got-wg-001", country: "Sweden", city: "Gothenburg" };
  await render(page, view(status({ countries, selected_country: "se", tunnel: connected })));
  assert.equal(await text(page, ".search .hint"), "2 exits \u00b7 \u2191 \u2193 to move \u00b7 \u21b5 to go");
  assert.deepEqual(await page.locator(".list .row .name").allTextContents(), ["Fastest line", "Germany", "Sweden"]);
  assert.deepEqual(await page.locator(".list .row .badge").allTextContents(), ["A", "DE", "SE"]);
  assert.equal(await text(page, ".list .row:has(.tag)"), "SESwedenCURRENT31 ms");
  assert.equal(await text(page, ".bar > div:nth-child(2) .badge"), "SE");

  // Not connected, the selected country is the lower-case one.
  await render(page, view(status({ countries, selected_country: "se" })));
  assert.match(await text(page, ".main-button"), /Go \u00b7 Sweden/);
  await page.locator(".search input").fill("DE");
  await page.keyboard.press("Enter");
  assert.deepEqual(await posts(page), [{ cmd: "country", code: "de" }]);
  await page.close();
});

test("Return chooses nothing until a row is made active by typing or the arrows", async () => {
  const page = await openPage();
  await render(page, view(status({ countries: elevenCountries, selected_country: "SE" })));
  // The field takes the focus by itself, as the window opens.
  await page.waitForFunction(() => document.activeElement.matches(".search input"));
  await posts(page);

  // On open: nothing is active, and a stray Return sends nothing.
  assert.deepEqual(await activeRow(page), []);
  await page.keyboard.press("Enter");
  assert.deepEqual(await posts(page), []);

  // Down makes the first row active; Return then takes it.
  await page.keyboard.press("ArrowDown");
  assert.deepEqual(await activeRow(page), ["Fastest line"]);
  await page.keyboard.press("Enter");
  assert.deepEqual(await posts(page), [{ cmd: "country", code: "auto" }]);

  // After a choice, and after a new view, nothing is active again.
  await render(page, view(status({ countries: elevenCountries, selected_country: "SE" })));
  await page.locator(".search input").focus();
  assert.deepEqual(await activeRow(page), []);
  await page.keyboard.press("Enter");
  assert.deepEqual(await posts(page), []);

  // Typing makes the first match active; Escape empties the field and the choice.
  await page.keyboard.type("fin");
  assert.deepEqual(await activeRow(page), ["Finland"]);
  await page.keyboard.press("Escape");
  assert.deepEqual(await activeRow(page), []);
  await page.keyboard.press("Enter");
  // Text typed and taken away again leaves nothing active either.
  await page.keyboard.type("f");
  await page.keyboard.press("Backspace");
  await page.keyboard.press("Enter");
  assert.deepEqual(await posts(page), []);

  // A match typed again is taken.
  await page.keyboard.type("swe");
  await page.keyboard.press("Enter");
  assert.deepEqual(await posts(page), [{ cmd: "country", code: "SE" }]);
  await page.close();
});

test("the arrows keep the active row in sight in the smallest window", async () => {
  const page = await openPage();
  await page.setViewportSize({ width: 420, height: 520 });
  const ten = elevenCountries.slice(0, 10).map((c) => ({ ...c, online: true, latency_ms: c.latency_ms || 50 }));
  await render(page, view(status({ countries: ten })));
  await page.locator(".search input").focus();
  const faults = [];
  for (let i = 1; i <= 12; i++) {
    await page.keyboard.press(i <= 10 ? "ArrowDown" : "ArrowUp");
    const seen = await page.evaluate(() => {
      const row = document.querySelector(".list .row.active");
      const r = row.getBoundingClientRect();
      const main = document.getElementById("main").getBoundingClientRect();
      return { name: row.querySelector(".name").textContent, top: r.top, bottom: r.bottom, from: main.top, to: main.bottom };
    });
    if (seen.top < seen.from - 1 || seen.bottom > seen.to + 1)
      faults.push(`press ${i}: ${seen.name} spans ${Math.round(seen.top)}..${Math.round(seen.bottom)}, shown ${seen.from}..${seen.to}`);
  }
  await page.close();
  assert.deepEqual(faults, []);
});
