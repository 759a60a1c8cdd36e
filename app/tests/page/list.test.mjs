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

test("the list is a listbox of options, and the field names the one Return takes", async () => {
  const page = await openPage();
  await render(page, view(status({ countries: elevenCountries.slice(0, 4), selected_country: "SE" })));
  const field = page.getByRole("combobox", { name: "Where to?" });
  await field.focus();
  assert.equal(await field.getAttribute("aria-expanded"), "true");
  const listbox = page.locator("#" + (await field.getAttribute("aria-controls")));
  assert.equal(await listbox.getAttribute("role"), "listbox");
  assert.deepEqual(await page.getByRole("option").allTextContents(), [
    "AFastest linepicked for you",
    "DEGermany12 ms",
    "FRFrance22 ms",
    "SESwedenSELECTED31 ms",
    "NLNetherlandsoffline",
  ]);
  assert.equal(await page.getByRole("option", { name: /Netherlands/ }).getAttribute("aria-disabled"), "true");
  // Nothing is chosen yet: no option is selected and the field names none.
  assert.equal(await field.getAttribute("aria-activedescendant"), null);
  assert.equal(await page.getByRole("option", { selected: true }).count(), 0);

  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("ArrowDown");
  const active = await field.getAttribute("aria-activedescendant");
  assert.deepEqual(await page.getByRole("option", { selected: true }).allTextContents(), ["DEGermany12 ms"]);
  assert.equal(await page.locator("#" + active).textContent(), "DEGermany12 ms");

  // After the choice the focus has a home: the title, not the page's body.
  await page.keyboard.press("Enter");
  assert.equal(await page.evaluate(() => document.activeElement.tagName), "H1");
  assert.equal(await field.getAttribute("aria-activedescendant"), null);
  await page.close();
});

// Rebuilding every row at each keystroke and each poll is what made a search
// through thousands of names slow: rows that stay are the same nodes.
test("rows that stay listed are updated in place across keystrokes and views", async () => {
  const page = await openPage();
  const connected = (rx) =>
    view(
      status({
        tunnel: { state: "connected", relay: "se-got-wg-001", country: "Sweden", city: "Gothenburg" },
        countries: elevenCountries,
        stats: { connected_since: 1, rx_bytes: rx, tx_bytes: 1 },
      }),
    );
  await render(page, connected(1));
  const field = page.locator(".search input");
  await field.fill("n");
  const mark = () =>
    page.evaluate(() => {
      let marked = 0;
      for (const row of document.querySelectorAll(".list .row")) {
        if (!row.__mark) row.__mark = ++window.__marks || (window.__marks = 1);
        marked++;
      }
      return marked;
    });
  const kept = () =>
    page.evaluate(() => Array.from(document.querySelectorAll(".list .row")).map((r) => (r.__mark ? "kept" : "new")));
  assert.ok((await mark()) > 3);
  await render(page, connected(2));
  assert.deepEqual([...new Set(await kept())], ["kept"]);
  await page.keyboard.type("o");
  assert.deepEqual(await page.locator(".list .row .name").allTextContents(), ["Norway"]);
  assert.deepEqual(await kept(), ["kept"]);
  await page.close();
});
