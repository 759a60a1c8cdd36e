// The page by keyboard and as a screen reader meets it: what Tab reaches,
// where the focus goes when views change, and the names in Chromium's own
// accessibility tree.
import assert from "node:assert/strict";
import { test } from "node:test";

import { elevenCountries, openPage, posts, render } from "./browser.mjs";
import { status, view } from "./page.mjs";

const connected = (overrides = {}, rx = 1000) =>
  view(
    status({
      tunnel: { state: "connected", relay: "se-got-wg-001", country: "Sweden", city: "Gothenburg" },
      countries: elevenCountries,
      stats: { connected_since: Math.floor(Date.now() / 1000) - 60, rx_bytes: rx, tx_bytes: 1000 },
      ...overrides,
    }),
  );

// What has the focus, in words: "sheet:" before anything inside the sheet.
function focusedName() {
  const e = document.activeElement;
  if (!e || e === document.body) return "body";
  const where = e.closest("#sheet") ? "sheet:" : "";
  return where + (e.dataset.cmd || e.getAttribute("aria-label") || e.className || e.tagName.toLowerCase());
}

// Every stop of the Tab key from where the focus is, once round.
async function tabWalk(page, presses = 30) {
  const seen = [];
  for (let i = 0; i < presses; i++) {
    await page.keyboard.press("Tab");
    seen.push(await page.evaluate(focusedName));
  }
  return [...new Set(seen)];
}

// The non-ignored nodes of Chromium's accessibility tree under an element, as
// "role: name".
async function axNodes(page, selector) {
  const cdp = await page.context().newCDPSession(page);
  const { root } = await cdp.send("DOM.getDocument", { depth: 0 });
  const { nodeId } = await cdp.send("DOM.querySelector", { nodeId: root.nodeId, selector });
  const { node } = await cdp.send("DOM.describeNode", { nodeId });
  const { nodes } = await cdp.send("Accessibility.getFullAXTree");
  await cdp.detach();
  const byId = new Map(nodes.map((n) => [n.nodeId, n]));
  const top = nodes.find((n) => n.backendDOMNodeId === node.backendNodeId);
  const found = [];
  const visit = (n) => {
    if (!n) return;
    if (!n.ignored && n.role && !["generic", "none", "InlineTextBox"].includes(n.role.value))
      found.push(n.role.value + ": " + (n.name ? n.name.value : ""));
    for (const child of n.childIds || []) visit(byId.get(child));
  };
  visit(top);
  return found;
}

test("a closed settings sheet is out of reach of Tab and of screen readers", async () => {
  const page = await openPage();
  await render(page, connected({ kill_switch: true }));
  await posts(page);
  // Click into the location field, Tab, Tab, Space: once this flipped the hidden kill switch.
  await page.locator(".search input").click();
  const closedWalk = await tabWalk(page);
  assert.deepEqual(closedWalk.filter((name) => name.startsWith("sheet:")), []);
  assert.deepEqual(await axNodes(page, "#sheet"), []);
  await page.locator(".search input").click();
  await page.keyboard.press("Tab");
  await page.keyboard.press("Tab");
  await page.keyboard.press("Space");
  assert.deepEqual((await posts(page)).filter((p) => p.cmd === "kill_switch"), []);
  await page.keyboard.press("Escape");

  // Opened from the band's button, the sheet takes the focus and every control is reached.
  await page.locator("#band .settings-button").focus();
  await page.keyboard.press("Enter");
  assert.equal(await page.evaluate(focusedName), "sheet:Close");
  const openWalk = await tabWalk(page);
  for (const control of ["kill_switch", "block_ads", "local_network", "login_item", "website", "logout"])
    assert.ok(openWalk.includes("sheet:" + control), `${control} in ${openWalk.join(", ")}`);

  // Escape from inside the sheet hands the focus back to the Settings button.
  await page.locator('#sheet [data-cmd="kill_switch"]').focus();
  await page.keyboard.press("Escape");
  assert.equal(await page.evaluate(focusedName), "settings-button");
  await posts(page);
  await page.keyboard.press("Tab");
  assert.ok(!(await page.evaluate(focusedName)).startsWith("sheet:"));
  assert.deepEqual(await posts(page), []);
  await page.close();
});

test("the sheet's switches and the status board each have one name", async () => {
  const page = await openPage();
  await render(page, connected());
  // Read at once, while the board still flips, and again when it has settled.
  for (const when of ["flipping", "settled"]) {
    if (when === "settled") await page.waitForTimeout(600);
    const status = await axNodes(page, ".bar > div:first-child");
    assert.deepEqual(status, ["StaticText: STATUS", "image: ON TIME \u00b7 0 LOGS"], when);
  }
  await page.keyboard.press("Control+Comma");
  const switches = (await axNodes(page, "#sheet")).filter((n) => n.startsWith("switch:"));
  assert.deepEqual(switches, [
    "switch: Kill switch",
    "switch: Block ads and trackers",
    "switch: Local network",
    "switch: Open at login",
  ]);
  await page.close();
});

// A page showing `first`, with the settings sheet open when `sheet`, and the
// focus on the control `focus`.
async function focusedIn({ first, sheet, focus }) {
  const page = await openPage();
  await render(page, first);
  if (sheet) await page.keyboard.press("Control+Comma");
  await page.locator(focus).focus();
  assert.notEqual(await page.evaluate(focusedName), "body", `${focus} takes no focus`);
  return page;
}

// A focused control keeps its very node across the next view, so a screen
// reader does not announce it anew at every poll.
test("a focused control keeps its node across views", async () => {
  const cases = [
    { name: "main button", first: connected({}, 1000), next: connected({}, 2000), focus: ".main-button" },
    { name: "settings button", first: connected({}, 1000), next: connected({}, 2000), focus: ".settings-button" },
    {
      name: "sheet switch",
      first: connected({}, 1000),
      next: connected({ block_ads: true }, 2000),
      focus: '#sheet [data-cmd="block_ads"]',
      sheet: true,
    },
    {
      name: "notice button",
      first: connected({ account: { hint: "4321", days_left: 0, active: false } }),
      next: connected({ account: { hint: "4321", days_left: 0, active: false } }, 2000),
      focus: '.notices [data-cmd="website"]',
    },
    {
      name: "restore internet",
      first: view(null),
      next: view(null, { error: "connect: refused" }),
      focus: '[data-cmd="restore_internet"]',
    },
    { name: "install", first: view(null, { service_installed: false }), next: view(null, { service_installed: false }), focus: '[data-cmd="install"]' },
    // Where the focus went when its control was gone.
    { name: "title", first: view(null), next: view(null, { error: "connect: refused" }), focus: "h1" },
  ];
  const faults = [];
  for (const c of cases) {
    const page = await focusedIn(c);
    await page.evaluate(() => {
      document.activeElement.__kept = true;
      window.__focusEvents = 0;
      document.addEventListener("focusin", () => window.__focusEvents++);
    });
    await render(page, c.next);
    await render(page, c.next);
    const after = await page.evaluate(() => ({ kept: document.activeElement.__kept === true, events: window.__focusEvents }));
    if (!after.kept || after.events !== 0) faults.push(`${c.name}: ${JSON.stringify(after)}`);
    await page.close();
  }
  assert.deepEqual(faults, []);
});

// When the focused control goes away or can no longer be used, the focus
// stays somewhere the next Tab continues from sensibly, never on the body;
// where the control stays usable (`stays`), the focus takes no detour.
test("the focus finds a home when its control is disabled or gone", async () => {
  const cases = [
    {
      name: "disconnect pending",
      first: connected(),
      focus: ".main-button",
      next: connected({ tunnel: { state: "disconnecting" } }),
      expect: "primary main-button",
      stays: true,
    },
    { name: "service stops", first: connected(), focus: ".main-button", next: view(null), expect: "h1" },
    // The location field, built with the first main view, takes the focus as it always does.
    { name: "service is back", first: view(null), focus: '[data-cmd="restore_internet"]', next: connected(), expect: "input" },
    {
      name: "logged out with the sheet open",
      first: connected(),
      sheet: true,
      focus: '#sheet [data-cmd="logout"]',
      next: view(status({ account: null })),
      expect: "input", // the number field, as the login view always does
    },
    {
      name: "number field across a poll",
      first: view(status({ account: null })),
      focus: "#number",
      next: view(status({ account: null })),
      expect: "input",
      stays: true,
    },
  ];
  const faults = [];
  for (const c of cases) {
    const page = await focusedIn(c);
    // Where the focus passes on its way, by the same names.
    await page.evaluate((describe) => {
      const name = new Function("return (" + describe + ")")();
      window.__visits = [];
      document.addEventListener("focusin", () => window.__visits.push(name()));
    }, focusedName.toString());
    await render(page, c.next);
    await page.waitForTimeout(300); // past the moment a new view puts the focus in its field
    const now = await page.evaluate(focusedName);
    if (now !== c.expect) faults.push(`${c.name}: focus on ${now}`);
    const visits = await page.evaluate(() => window.__visits);
    if (c.stays && visits.some((v) => v !== c.expect)) faults.push(`${c.name}: focus passed ${visits.join(", ")}`);
    await page.close();
  }
  assert.deepEqual(faults, []);
});

test("a main button that is pending keeps the focus but posts nothing", async () => {
  const page = await openPage();
  await render(page, connected());
  await posts(page);
  await page.locator(".main-button").focus();
  await page.keyboard.press("Enter");
  await render(page, connected({ tunnel: { state: "disconnecting" } }));
  await page.keyboard.press("Enter");
  await page.keyboard.press("Space");
  assert.deepEqual(await posts(page), [{ cmd: "disconnect" }]);
  await render(page, view(status()));
  await page.keyboard.press("Enter");
  assert.deepEqual(await posts(page), [{ cmd: "connect" }]);
  await page.close();
});
