// Right-to-left names from the service in the narrow window: each keeps its
// own direction without reordering the English around it.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";

import { ARTIFACTS, elevenCountries, openPage, render, text } from "./browser.mjs";
import { status, view } from "./page.mjs";

const ISRAEL = "\u05d9\u05e9\u05e8\u05d0\u05dc";
const TEL_AVIV = "\u05ea\u05dc \u05d0\u05d1\u05d9\u05d1-\u05d9\u05e4\u05d5";
const LONG_CITY = "\u05e7\u05e8\u05d9\u05d9\u05ea \u05e9\u05de\u05d5\u05e0\u05d4 \u05d4\u05e2\u05dc\u05d9\u05d5\u05e0\u05d4 \u05d5\u05d4\u05d2\u05dc\u05d9\u05dc \u05d4\u05de\u05e2\u05e8\u05d1\u05d9 \u05d4\u05e8\u05d7\u05d5\u05e7";
const LONG_COUNTRY = "\u05de\u05d3\u05d9\u05e0\u05ea \u05d9\u05e9\u05e8\u05d0\u05dc \u05d4\u05e8\u05d7\u05d5\u05e7\u05d4 \u05de\u05d0\u05d5\u05d3 \u05de\u05d0\u05d5\u05d3";
const EMIRATES = "\u0627\u0644\u0625\u0645\u0627\u0631\u0627\u062a \u0627\u0644\u0639\u0631\u0628\u064a\u0629 \u0627\u0644\u0645\u062a\u062d\u062f\u0629";

const countries = (name) => [{ code: "IL", name, online: true, latency_ms: 60 }, ...elevenCountries.slice(0, 4)];
const connectedIn = (city, country) =>
  view(
    status({
      tunnel: { state: "connected", relay: "il-tlv-wg-001", country, city },
      countries: countries(country),
      stats: { connected_since: Math.floor(Date.now() / 1000) - 3725, rx_bytes: 48213000, tx_bytes: 5120000 },
      quantum: true,
    }),
  );

async function narrowPage() {
  const page = await openPage();
  await page.setViewportSize({ width: 420, height: 720 });
  return page;
}

// The box on screen of `part` of an element's text (its first occurrence at
// or after `from`), across the text nodes that hold it.
function partBox([selector, part, from]) {
  const el = document.querySelector(selector);
  const nodes = [];
  const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) nodes.push(n);
  const whole = nodes.map((n) => n.data).join("");
  const at = whole.indexOf(part, from || 0);
  if (at < 0) return null;
  const place = (offset) => {
    for (const n of nodes) {
      if (offset <= n.data.length) return [n, offset];
      offset -= n.data.length;
    }
    return null;
  };
  const range = document.createRange();
  range.setStart(...place(at));
  range.setEnd(...place(at + part.length));
  const r = range.getBoundingClientRect();
  return { left: r.left, right: r.right, at };
}

test("a clipped right-to-left name keeps its start and loses its end", async () => {
  const cases = [
    { name: "route stop, connected", v: connectedIn(LONG_CITY, ISRAEL), selector: ".route .stop .name", first: LONG_CITY[0] },
    { name: "exit cell, connected", v: connectedIn(LONG_CITY, ISRAEL), selector: ".bar > div:nth-child(2) .text", first: LONG_CITY[0] },
    {
      name: "route stop, selected",
      v: view(status({ countries: countries(LONG_COUNTRY), selected_country: "IL" })),
      selector: ".route .stop .name",
      first: LONG_COUNTRY[0],
    },
  ];
  const faults = [];
  const page = await narrowPage();
  for (const c of cases) {
    await render(page, c.v);
    const seen = await page.evaluate(
      ([selector, first]) => {
        const el = document.querySelector(selector);
        const box = el.getBoundingClientRect();
        const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
        const node = walker.nextNode();
        const range = document.createRange();
        range.setStart(node, node.data.indexOf(first));
        range.setEnd(node, node.data.indexOf(first) + 1);
        const r = range.getBoundingClientRect();
        return { clipped: el.scrollWidth > el.clientWidth, startShown: r.left >= box.left - 1 && r.right <= box.right + 1 };
      },
      [c.selector, c.first],
    );
    if (!seen.clipped) faults.push(`${c.name}: not long enough to be clipped`);
    if (!seen.startShown) faults.push(`${c.name}: the name's first letter is cut off`);
  }
  await page.close();
  assert.deepEqual(faults, []);
});

test("the connected sentence keeps its comma and full stop in English order", async () => {
  const faults = [];
  const page = await narrowPage();
  for (const city of [TEL_AVIV, "\u05d1\u05d0\u05e8 \u05e9\u05d1\u05e2 (\u05e6\u05e4\u05d5\u05df)"]) {
    await render(page, connectedIn(city, ISRAEL));
    const lead = await text(page, "p.lead");
    assert.equal(lead, `Your traffic leaves through ${city}, ${ISRAEL}. Nothing about it is recorded.`);
    const cityBox = await page.evaluate(partBox, ["p.lead", city]);
    const comma = await page.evaluate(partBox, ["p.lead", ",", cityBox.at + city.length]);
    const country = await page.evaluate(partBox, ["p.lead", ISRAEL, comma.at]);
    const stop = await page.evaluate(partBox, ["p.lead", ".", country.at]);
    const order = [cityBox, comma, country, stop];
    for (let i = 1; i < order.length; i++)
      if (order[i].left < order[i - 1].right - 1) faults.push(`${city}: part ${i} stands before part ${i - 1}`);
  }
  await page.close();
  assert.deepEqual(faults, []);
});

test("a search underlines the first match even where folding changes lengths", async () => {
  const cases = [
    { typed: "\u0627\u0644\u0639", name: EMIRATES, underlined: "\u0627\u0644\u0639" },
    { typed: "\u0627\u0644\u0625\u0645", name: EMIRATES, underlined: "\u0627\u0644\u0625\u0645" },
    { typed: "cao", name: "Curac\u0327ao", underlined: "c\u0327ao" },
    { typed: "ista", name: "\u0130stanbul", underlined: "\u0130sta" },
  ];
  const faults = [];
  const page = await narrowPage();
  for (const c of cases) {
    await render(page, view(status({ countries: [{ code: "XA", name: c.name, online: true, latency_ms: 5 }] })));
    await page.locator(".search input").fill(c.typed);
    const u = await page.locator(".list .row .name u").allTextContents();
    if (u.length !== 1 || u[0] !== c.underlined) faults.push(`${c.typed} in ${c.name}: ${JSON.stringify(u)}`);
  }
  await page.close();
  assert.deepEqual(faults, []);
});

test("the narrow connected view with a right-to-left city, as a picture", async () => {
  const page = await narrowPage();
  await render(page, connectedIn(TEL_AVIV, ISRAEL));
  assert.equal(await text(page, "h1"), "Connected");
  await page.waitForTimeout(600); // let the status board settle
  mkdirSync(ARTIFACTS, { recursive: true });
  const shot = join(ARTIFACTS, "page-connected-narrow-rtl.png");
  await page.screenshot({ path: shot });
  await page.close();
});
