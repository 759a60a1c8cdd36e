// The page in headless Chromium, with a stub for the app's message handler
// that records every post.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";

import { ARTIFACTS, elevenCountries, openPage, posts, render, text } from "./browser.mjs";
import { status, view } from "./page.mjs";

test("posts ready, then shows the stopped or install view before the first answer", async () => {
  const page = await openPage();
  assert.deepEqual(await posts(page), [{ cmd: "ready" }]);
  await render(page, view(null, { service_installed: true }));
  assert.equal(await text(page, "h1"), "Network service stopped");
  await page.getByText("Restore internet").click();
  await page.getByText("Restart service").click();
  assert.deepEqual(await posts(page), [{ cmd: "restore_internet" }, { cmd: "restart_service" }]);
  await render(page, view(null, { service_installed: false }));
  assert.equal(await text(page, "h1"), "One more step");
  await page.getByText("Install service").click();
  assert.deepEqual(await posts(page), [{ cmd: "install" }]);
  await page.close();
});

test("a pending disconnect disables the main button and spins", async () => {
  const page = await openPage();
  await render(page, view(status({ tunnel: { state: "disconnecting" }, blocking: false })));
  assert.match(await text(page, "h1"), /Disconnecting/);
  const button = page.locator(".main-button");
  assert.ok(await button.isDisabled());
  assert.equal(await page.locator(".main-button .spinner").count(), 1);
  await page.close();
});

test("the main button posts once until the next view or toast", async () => {
  const page = await openPage();
  await posts(page);
  await render(page, view(status()));
  await page.locator(".main-button").dblclick();
  assert.deepEqual(await posts(page), [{ cmd: "connect" }]);
  await page.evaluate(() => window.ks.notice("Connection failed."));
  await page.locator(".main-button").click();
  assert.deepEqual(await posts(page), [{ cmd: "connect" }]);
  await page.close();
});

test("country codes that are not two letters are neither shown nor counted", async () => {
  const page = await openPage();
  const countries = [
    { code: "SE", name: "Sweden", online: true, latency_ms: 31 },
    { code: "no", name: "Lowercase", online: true, latency_ms: 1 },
    { code: "SWE", name: "Three Letters", online: true, latency_ms: 2 },
    { code: "\u00c5L", name: "Not ASCII", online: true, latency_ms: 3 },
  ];
  await render(page, view(status({ countries })));
  assert.equal(await text(page, ".search .hint"), "2 exits \u00b7 \u2191 \u2193 to move \u00b7 \u21b5 to go");
  const names = await page.locator(".list .row .name").allTextContents();
  assert.deepEqual(names, ["Fastest line", "Lowercase", "Sweden"]);
  await page.close();
});

test("eleven countries: the five fastest online ones, then search orders by match", async () => {
  const page = await openPage();
  await render(page, view(status({ countries: elevenCountries })));
  assert.equal(await text(page, ".list .header"), "Fastest from here");
  assert.deepEqual(await page.locator(".list .row .name").allTextContents(), [
    "Fastest line",
    "Germany",
    "Switzerland",
    "France",
    "Sweden",
    "Finland",
  ]);
  assert.equal(await text(page, ".list .more"), "Type to search all 11 exits.");

  await page.locator(".search input").fill("n");
  // "n" starts Netherlands and Norway (offline last), starts a word nowhere else, is inside the rest.
  const order = await page.locator(".list .row .name").allTextContents();
  assert.deepEqual(order.slice(0, 2), ["Norway", "Netherlands"]);
  assert.equal(await text(page, ".list .header"), `${order.length} exits`);

  // Offline countries cannot be chosen; an online one is posted and the field emptied.
  await page.locator(".search input").fill("nether");
  await page.keyboard.press("Enter");
  assert.deepEqual(await posts(page), [{ cmd: "ready" }]);
  await page.locator(".search input").fill("swe");
  await page.keyboard.press("Enter");
  assert.deepEqual(await posts(page), [{ cmd: "country", code: "SE" }]);
  assert.equal(await page.locator(".search input").inputValue(), "");
  await page.close();
});

test("login: digits alone are posted; fifteen digits give the toast and nothing else", async () => {
  const page = await openPage();
  await posts(page);
  await render(page, view(status({ account: null })));
  const field = page.locator("#number");
  await field.fill("1234 5678 9012 345");
  assert.equal(await text(page, ".counter"), "15 / 16");
  await page.getByText("Log in", { exact: true }).click();
  assert.equal(await text(page, "#toast"), "An account number is 16 digits.");
  assert.deepEqual(await posts(page), []);
  await field.fill("1234 5678 9012 3456");
  await field.press("Enter");
  assert.deepEqual(await posts(page), [{ cmd: "login", number: "1234567890123456" }]);
  await page.close();
});

test("texts from the view and notices are shown as text, never as markup", async () => {
  const page = await openPage();
  const evil = '<img src=x onerror="window.__pwned=1">';
  await render(
    page,
    view(
      status({
        countries: [{ code: "SE", name: evil, online: true, latency_ms: 3 }],
        tunnel: { state: "error", message: evil },
      }),
    ),
  );
  await page.evaluate((t) => window.ks.notice(t), evil);
  assert.equal(await page.locator("img").count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await text(page, "#toast"), evil);
  assert.equal(await text(page, "p.lead"), evil);
  await page.close();
});

test("settings sheet: switches post, singular days, update button", async () => {
  const page = await openPage();
  await posts(page);
  await render(
    page,
    view(status({ account: { hint: "4321", days_left: 1, active: true } }), { update: "0.8.0", login_item: true }),
  );
  await page.keyboard.press("Control+Comma");
  assert.ok(await page.locator("#sheet.open").count());
  assert.match(await text(page, "#sheet"), /\u2022\u2022\u2022\u2022 4321 \u00b7 1 day left/);
  await page.locator('#sheet [data-cmd="kill_switch"]').click();
  await page.getByText("Update to 0.8.0").click();
  assert.deepEqual(await posts(page), [{ cmd: "kill_switch" }, { cmd: "update" }]);
  await page.keyboard.press("Escape");
  assert.equal(await page.locator("#sheet.open").count(), 0);
  await page.keyboard.press("Control+w");
  assert.deepEqual(await posts(page), [{ cmd: "close" }]);
  await page.close();
});

test("the connected main view, as a picture", async () => {
  const page = await openPage();
  const now = Math.floor(Date.now() / 1000);
  await render(
    page,
    view(
      status({
        tunnel: { state: "connected", relay: "se-got-wg-001", country: "Sweden", city: "Gothenburg" },
        countries: elevenCountries,
        selected_country: "SE",
        stats: { connected_since: now - 3725, rx_bytes: 48213000, tx_bytes: 5120000 },
        quantum: true,
      }),
    ),
  );
  assert.equal(await text(page, "h1"), "Connected");
  await page.waitForTimeout(600); // let the status board settle
  assert.match(await text(page, ".board"), /ON TIME/);
  mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: join(ARTIFACTS, "page-connected.png") });
  await page.close();
});

test("the location field keeps its text, selection and focus across new views", async () => {
  const page = await openPage();
  const connected = (rx) =>
    view(
      status({
        tunnel: { state: "connected", relay: "se-got-wg-001", country: "Sweden", city: "Gothenburg" },
        countries: elevenCountries,
        stats: { connected_since: Math.floor(Date.now() / 1000) - 60, rx_bytes: rx, tx_bytes: 1000 },
      }),
    );
  await render(page, connected(1000));
  await posts(page);
  const field = page.locator(".search input");
  await field.click();
  await page.keyboard.type("switzerlanx");
  await page.keyboard.press("Shift+ArrowLeft");
  // The service's next poll: the counters moved.
  await render(page, connected(2000));
  const kept = await page.evaluate(() => {
    const input = document.activeElement;
    return { focused: input && input.matches(".search input"), value: input.value, from: input.selectionStart, to: input.selectionEnd };
  });
  assert.deepEqual(kept, { focused: true, value: "switzerlanx", from: 10, to: 11 });
  await page.keyboard.type("d");
  await render(page, connected(3000));
  await page.keyboard.press("Enter");
  assert.deepEqual(await posts(page), [{ cmd: "country", code: "CH" }]);
  await page.close();
});

test("a focused settings switch keeps its focus across a new view", async () => {
  const page = await openPage();
  await render(page, view(status()));
  await posts(page);
  await page.keyboard.press("Control+Comma");
  await page.locator('#sheet [data-cmd="block_ads"]').focus();
  await render(page, view(status({ block_ads: false, local_network: true })));
  assert.equal(await page.evaluate(() => document.activeElement.dataset.cmd), "block_ads");
  await page.keyboard.press("Space");
  assert.deepEqual(await posts(page), [{ cmd: "block_ads" }]);
  await page.close();
});

// Every piece of text must stay inside the boxes around it, or be clipped with
// an ellipsis by a block that holds it; and it must stay in the window.
function textOverflows() {
  const found = [];
  const open = (el) => !el.closest("#sheet") || el.closest("#sheet.open");
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const text = node.textContent.trim();
    if (!text || !node.parentElement || !open(node.parentElement)) continue;
    const range = document.createRange();
    range.selectNodeContents(node);
    const rects = Array.from(range.getClientRects()).filter((r) => r.width > 0);
    if (rects.length === 0) continue;
    const left = Math.min(...rects.map((r) => r.left));
    const right = Math.max(...rects.map((r) => r.right));
    const shown = text.length > 40 ? text.slice(0, 40) + "\u2026" : text;
    let box = node.parentElement;
    for (; box && box !== document.body; box = box.parentElement) {
      const r = box.getBoundingClientRect();
      if (left >= r.left - 1 && right <= r.right + 1) continue;
      const style = getComputedStyle(box);
      const block = /^(block|inline-block|list-item|flow-root|table-cell)$/.test(style.display);
      const name = `<${box.tagName.toLowerCase()}${box.id ? ` id="${box.id}"` : ""}${box.className ? ` class="${box.className}"` : ""}>`;
      if (style.overflowX === "visible") found.push(`"${shown}" runs out of ${name}`);
      else if (style.textOverflow !== "ellipsis" || !block) found.push(`"${shown}" is cut without an ellipsis by ${name}`);
      break;
    }
    if (box === document.body && (left < -1 || right > window.innerWidth + 1)) found.push(`"${shown}" leaves the window`);
  }
  return found;
}

// Each fact of the band on a line of its own.
function bandFactLines() {
  return Array.from(document.querySelectorAll("#band .fact b")).map((b) => {
    const range = document.createRange();
    range.selectNodeContents(b);
    return new Set(Array.from(range.getClientRects()).map((r) => Math.round(r.top))).size;
  }).filter((lines) => lines > 0);
}

test("narrow and wide windows: long names, a long error and the sheet stay inside their boxes", async () => {
  const long = [
    { code: "BA", name: "Bosnia and Herzegovina", online: true, latency_ms: 48 },
    ...elevenCountries.slice(0, 4),
  ];
  const now = Math.floor(Date.now() / 1000);
  const views = {
    connected: view(
      status({
        tunnel: { state: "connected", relay: "ba-sjj-wg-001", country: "Bosnia and Herzegovina", city: "Sarajevo" },
        countries: long,
        stats: { connected_since: now - 3725, rx_bytes: 48213000, tx_bytes: 5120000 },
        quantum: true,
      }),
    ),
    selected: view(status({ countries: long, selected_country: "BA" })),
    error: view(status({ countries: long, tunnel: { state: "error", message: "connect:" + "x".repeat(160) } })),
  };
  mkdirSync(ARTIFACTS, { recursive: true });
  // Every fault found, so that one run shows them all.
  const problems = [];
  for (const width of [420, 980]) {
    const page = await openPage();
    await page.setViewportSize({ width, height: 720 });
    for (const [name, v] of Object.entries(views)) {
      await render(page, v);
      // The service's error texts reach the toast as well.
      if (name === "error") await page.evaluate((t) => window.ks.notice(t), v.state.tunnel.message);
      const where = `${name} at ${width} px: `;
      for (const problem of await page.evaluate(textOverflows)) problems.push(where + problem);
      const factLines = await page.evaluate(bandFactLines);
      if (factLines.some((n) => n !== 1)) problems.push(where + `band facts on ${factLines.join(", ")} lines`);
      const lines = await page.locator(".route .line").evaluateAll((ls) => ls.map((l) => l.getBoundingClientRect().width));
      if (lines.length !== 2 || lines.some((length) => length < 24))
        problems.push(where + `route lines of ${lines.map(Math.round).join(" and ")} px`);
    }
    await render(page, views.connected);
    await page.keyboard.press("Control+Comma");
    await page.waitForTimeout(300); // the sheet slides in
    for (const problem of await page.evaluate(textOverflows)) problems.push(`the sheet at ${width} px: ${problem}`);
    await page.keyboard.press("Escape");
    if (width === 420) {
      await page.waitForTimeout(600); // let the status board settle
      await page.screenshot({ path: join(ARTIFACTS, "page-connected-narrow.png") });
    }
    await page.close();
  }
  assert.deepEqual(problems, []);
});
