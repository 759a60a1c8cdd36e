// Loads the app's page for tests: its pure helpers under Node, and the page
// filled in as the app fills it, for the browser.
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import vm from "node:vm";

const here = dirname(fileURLToPath(import.meta.url));
export const pageDir = join(here, "..", "..", "src", "page");
export const pageSource = readFileSync(join(pageDir, "page.html"), "utf8");

export function pageScript() {
  const start = pageSource.indexOf("<script>");
  const end = pageSource.lastIndexOf("</script>");
  return pageSource.slice(start + "<script>".length, end).replaceAll("__BRAND__", "tindrell");
}

// The helpers run without a document, so the script only publishes them.
export function loadPure() {
  const context = vm.createContext({});
  vm.runInContext(pageScript(), context);
  return context.ksPage;
}

export function filledPage() {
  const font = (name) => readFileSync(join(pageDir, "fonts", name)).toString("base64");
  return pageSource
    .replaceAll("__BRAND__", "tindrell")
    .replaceAll("__FONT_DISPLAY__", font("schibsted-grotesk.woff2"))
    .replaceAll("__FONT_MONO__", font("jetbrains-mono.woff2"));
}

// A complete status as the service writes it, with overrides.
export function status(overrides = {}) {
  return {
    tunnel: { state: "disconnected" },
    account: { hint: "4321", days_left: 30, active: true },
    countries: [
      { code: "SE", name: "Sweden", online: true, latency_ms: 31 },
      { code: "DE", name: "Germany", online: true, latency_ms: 12 },
      { code: "NL", name: "Netherlands", online: false, latency_ms: null },
    ],
    selected_country: null,
    kill_switch: true,
    local_network: false,
    block_ads: false,
    blocking: false,
    stats: null,
    version: "0.7.1",
    quantum: false,
    ...overrides,
  };
}

export function view(state, overrides = {}) {
  return {
    state,
    error: null,
    update: null,
    login_item: false,
    version: "0.7.1",
    service_outdated: false,
    service_installed: true,
    ...overrides,
  };
}
