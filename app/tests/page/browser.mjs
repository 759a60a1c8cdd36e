// The page in headless Chromium, with a stub for the app's message handler
// that records every post; shared by the browser test files.
import { join } from "node:path";
import { after, before } from "node:test";
import { chromium } from "playwright-core";

import { filledPage } from "./page.mjs";

const CHROMIUM = process.env.TINDRELL_CHROMIUM || "/usr/bin/chromium";
export const ARTIFACTS = process.env.TINDRELL_ARTIFACTS || join(process.cwd(), "artifacts");

let browser;
before(async () => {
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
    ],
  });
});
after(async () => {
  await browser?.close();
});

const html = filledPage();
const PAGE_URL = "http://page.invalid/";

export async function openPage() {
  const context = await browser.newContext({ viewport: { width: 980, height: 720 } });
  // Nothing may leave the page: every request is refused.
  await context.route("**/*", (route) => route.abort());
  const page = await context.newPage();
  await page.addInitScript(() => {
    window.__posts = [];
    window.webkit = { messageHandlers: { ks: { postMessage: (text) => window.__posts.push(JSON.parse(text)) } } };
  });
  // Served under a reserved name that never resolves; the route answers it.
  await page.route(PAGE_URL, (route) => route.fulfill({ body: html, contentType: "text/html; charset=utf-8" }));
  await page.goto(PAGE_URL);
  return page;
}

export const posts = (page) => page.evaluate(() => window.__posts.splice(0));
export const render = (page, v) => page.evaluate((v) => window.ks.render(v), v);
export const text = (page, selector) => page.locator(selector).first().evaluate((e) => e.textContent.replace(/\u00a0/g, " "));

export const elevenCountries = [
  ["SE", "Sweden", true, 31],
  ["DE", "Germany", true, 12],
  ["NL", "Netherlands", false, null],
  ["FR", "France", true, 22],
  ["GB", "United Kingdom", true, 40],
  ["US", "United States", true, 95],
  ["HK", "Hong Kong", true, 210],
  ["TR", "Turkey", true, 70],
  ["CH", "Switzerland", true, 18],
  ["NO", "Norway", true, 35],
  ["FI", "Finland", true, 33],
].map(([code, name, online, latency_ms]) => ({ code, name, online, latency_ms }));
