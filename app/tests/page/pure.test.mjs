import assert from "node:assert/strict";
import { test } from "node:test";

import { loadPure, status, view } from "./page.mjs";

const ks = loadPure();

test("byte counts pick their unit after rounding", () => {
  const cases = [
    [0, "0 KB"],
    [499, "0 KB"],
    [1500, "2 KB"],
    [999499, "999 KB"],
    [999999, "1.0 MB"],
    [1000000, "1.0 MB"],
    [12345678, "12.3 MB"],
    [999949999, "999.9 MB"],
    [999999999, "1.00 GB"],
    [1000000000, "1.00 GB"],
    [123456789012, "123.46 GB"],
  ];
  for (const [n, text] of cases) assert.equal(ks.formatBytes(n), text, String(n));
});

test("time since, days and latency", () => {
  const now = 1_700_000_000;
  const cases = [
    [now, "just now"],
    [now - 59, "just now"],
    [now - 60, "1 min"],
    [now - 3599, "59 min"],
    [now - 3600, "1 h 00 min"],
    [now - 3600 * 26 - 5 * 60, "26 h 05 min"],
    [now + 100, "just now"],
  ];
  for (const [t, text] of cases) assert.equal(ks.formatSince(t, now), text);
  assert.equal(ks.formatDaysBand(1), "1 DAY");
  assert.equal(ks.formatDaysBand(0), "0 DAYS");
  assert.equal(ks.formatDaysBand(30), "30 DAYS");
  assert.equal(ks.formatDaysLeft(1), "1 day left");
  assert.equal(ks.formatDaysLeft(2), "2 days left");
  assert.equal(ks.formatLatency(12.5), "13 ms");
  assert.equal(ks.exitHint(1), "1 exit \u00b7 \u2191 \u2193 to move \u00b7 \u21b5 to go");
  assert.equal(ks.exitHint(3), "3 exits \u00b7 \u2191 \u2193 to move \u00b7 \u21b5 to go");
});

test("colours and badges", () => {
  assert.equal(ks.lineColour("FR"), "#e3342f");
  assert.equal(ks.lineColour("hk"), "#00a0b0");
  // "se": 115 + 101 = 216, 216 % 8 = 0
  assert.equal(ks.lineColour("SE"), "#c2185b");
  // "ch": 99 + 104 = 203, 203 % 8 = 3
  assert.equal(ks.lineColour("CH"), "#00897b");
  assert.equal(ks.badgeInk("DE"), "#141414");
  assert.equal(ks.badgeInk("SE"), "#ffffff");
});

test("the code on every badge stands out at 4.5:1 at least", () => {
  const faults = [];
  const letters = "abcdefghijklmnopqrstuvwxyz";
  for (const a of letters)
    for (const b of letters) {
      const { background, ink } = ks.badgeColours(a + b);
      const ratio = ks.contrast(background, ink);
      if (ratio < 4.5) faults.push(`${a}${b}: ${ink} on ${background} is ${ratio.toFixed(2)}:1`);
    }
  assert.deepEqual(faults, []);
  // Only a colour on which neither ink reads is darkened.
  assert.equal(ks.badgeColours("SE").background, "#c2185b");
  assert.equal(JSON.stringify(ks.badgeColours("US")), JSON.stringify({ background: "#f0721a", ink: "#141414" }));
  assert.notEqual(ks.badgeColours("FR").background, "#e3342f");
});

test("two ASCII letters of either case make a country code", () => {
  for (const code of ["SE", "GB", "se", "Se"]) assert.ok(ks.isCode(code), code);
  for (const code of ["SWE", "S", "", "S1", "\u00c5L", "\u017fe", "se\n", null, 12]) assert.ok(!ks.isCode(code), String(code));
  assert.equal(ks.escapeHtml(`<b a="x">&'`), "&lt;b a=&quot;x&quot;&gt;&amp;&#39;");
  assert.equal(ks.loginDigits("1234 5678-9012 3456"), "1234567890123456");
});

test("folding drops accents and case", () => {
  assert.equal(ks.fold("Curaçao"), "curacao");
  assert.equal(ks.fold("ÅLAND"), "aland");
});

const many = [
  { code: "AA", name: "Slow Land", online: true, latency_ms: 90 },
  { code: "BB", name: "No Latency", online: true, latency_ms: null },
  { code: "CC", name: "Fast Land", online: true, latency_ms: 5 },
  { code: "DD", name: "Offline Fast", online: false, latency_ms: 1 },
  { code: "EE", name: "Land of Eee", online: true, latency_ms: 40 },
  { code: "FF", name: "Finland", online: true, latency_ms: 30 },
  { code: "GG", name: "Greenland", online: true, latency_ms: 20 },
  { code: "HH", name: "Holland", online: true, latency_ms: 10 },
  { code: "II", name: "Iceland", online: false, latency_ms: 15 },
  { code: "JJ", name: "Jland", online: true, latency_ms: 60 },
  { code: "KK", name: "Kland", online: true, latency_ms: 70 },
  { code: "K1", name: "Digit", online: true, latency_ms: 1 },
  { code: "LLL", name: "Three", online: true, latency_ms: 1 },
];

test("no text: all exits up to ten, else the five fastest online ones", () => {
  const ten = ks.searchList(many.slice(0, 10), "  ");
  assert.equal(ten.header, "Exits, fastest first");
  assert.deepEqual(
    ten.rows.map((c) => c.code),
    ["CC", "HH", "GG", "FF", "EE", "JJ", "AA", "BB", "DD", "II"],
  );
  const eleven = ks.searchList(many, "");
  assert.equal(eleven.header, "Fastest from here");
  assert.deepEqual(eleven.rows.map((c) => c.code), ["CC", "HH", "GG", "FF", "EE"]);
  assert.equal(eleven.more, "Type to search all 11 exits.");
  assert.ok(eleven.auto);
});

test("text: prefix, then word start, then anywhere; fastest within a score", () => {
  const r = ks.searchList(many, " land ");
  assert.equal(r.header, "9 exits");
  assert.deepEqual(
    Array.from(r.rows, (c) => c.code),
    // score 0: "Land of Eee"; score 1: "Fast Land", "Slow Land"; score 2: the rest, fastest first
    ["EE", "CC", "AA", "HH", "GG", "FF", "JJ", "KK", "II"],
  );
  const byCode = ks.searchList(many, "gg");
  assert.deepEqual(Array.from(byCode.rows, (c) => c.code), ["GG"]);
  assert.equal(byCode.header, "1 exit");
  const none = ks.searchList(many, "  Atlantis ");
  assert.equal(none.rows.length, 0);
  assert.equal(none.empty, "No exit called \u201cAtlantis\u201d. Try a country name or its two-letter code.");
});

test("which view is drawn", () => {
  assert.equal(ks.viewKind(view(null, { service_installed: true })), "stopped");
  assert.equal(ks.viewKind(view(null, { service_installed: false })), "install");
  assert.equal(ks.viewKind(view(status(), { error: "daemon unreachable: x" })), "stopped");
  assert.equal(ks.viewKind(view(status({ account: null }))), "login");
  assert.equal(ks.viewKind(view(status())), "main");
});

test("main view: titles, texts, dot, button and board by state", () => {
  const connected = {
    tunnel: { state: "connected", relay: "se-got-wg-001", country: "Sweden", city: "Gothenburg" },
    stats: { connected_since: 1, rx_bytes: 2000, tx_bytes: 3000 },
    quantum: true,
  };
  const cases = [
    {
      name: "disconnected",
      s: {},
      title: "Not connected",
      dot: "grey",
      button: { command: "connect", label: "Go", disabled: false, spinner: false },
      board: "NOT IN SERVICE",
    },
    {
      name: "disconnected with a selection",
      s: { selected_country: "DE" },
      title: "Not connected",
      dot: "grey",
      button: { command: "connect", label: "Go \u00b7 Germany", disabled: false, spinner: false },
      board: "NOT IN SERVICE",
    },
    {
      name: "connected",
      s: connected,
      title: "Connected",
      text: "Your traffic leaves through Gothenburg, Sweden. Nothing about it is recorded.",
      dot: "green",
      button: { command: "disconnect", label: "Disconnect", disabled: false, spinner: false },
      board: "ON TIME \u00b7 0 LOGS",
    },
    {
      name: "connecting",
      s: { tunnel: { state: "connecting" } },
      title: "Connecting",
      text: "Building the tunnel, then the post-quantum key exchange.",
      dot: "grey",
      button: { command: "disconnect", label: "Cancel", disabled: false, spinner: true },
      board: "BOARDING",
    },
    {
      name: "disconnecting",
      s: { tunnel: { state: "disconnecting" } },
      title: "Disconnecting",
      text: "Closing the tunnel.",
      dot: "grey",
      button: { command: "connect", label: "Disconnecting", disabled: true, spinner: true },
      board: "CLOSING DOORS",
    },
    {
      name: "blocking",
      s: { blocking: true },
      title: "Traffic held",
      text: "The tunnel dropped. The kill switch blocks traffic until it is back.",
      dot: "warn",
      button: { command: "disconnect", label: "Disconnect and restore internet", disabled: false, spinner: false },
      board: "HELD AT SIGNAL",
    },
    {
      name: "error",
      s: { tunnel: { state: "error", message: "The server did not answer." } },
      title: "Not connected",
      text: "The server did not answer.",
      dot: "warn",
      button: { command: "connect", label: "Go", disabled: false, spinner: false },
      board: "NOT IN SERVICE",
    },
    {
      name: "expired",
      s: { account: { hint: "4321", days_left: 0, active: false } },
      title: "Not connected",
      text: "No time left on this account.",
      dot: "warn",
      button: { command: "connect", label: "Go", disabled: true, spinner: false },
      board: "NO VALID TICKET",
    },
  ];
  for (const c of cases) {
    const m = ks.mainModel(view(status(c.s)));
    assert.equal(m.title, c.title, c.name);
    if (c.text) assert.equal(m.text, c.text, c.name);
    assert.equal(m.dot, c.dot, c.name);
    assert.deepEqual({ ...m.button }, c.button, c.name);
    assert.equal(m.board, c.board.padEnd(16, " "), c.name);
    assert.equal(Array.from(m.board).length, 16, c.name);
  }
});

test("main view: focus, exit and the control bar", () => {
  const connected = ks.mainModel(
    view(
      status({
        tunnel: { state: "connected", relay: "xx-relay", country: "Atlantis", city: "Poseidonia" },
        stats: { connected_since: 5, rx_bytes: 1500000, tx_bytes: 999999 },
        quantum: false,
      }),
    ),
  );
  // The country's name is in no entry: the relay's first letters stand in.
  assert.equal(connected.usedCode, "XX");
  assert.equal(connected.focusName, "Poseidonia");
  assert.equal(connected.exit, "Poseidonia, Atlantis");
  assert.equal(connected.traffic, "\u2193 1.5 MB \u00b7 \u2191 1.0 MB");
  assert.equal(connected.keyExchange, "Classic");

  const selected = ks.mainModel(view(status({ selected_country: "SE" })));
  assert.equal(selected.focus, "SE");
  assert.equal(selected.exit, "Sweden");
  assert.equal(selected.stopLatency, "31 ms");
  assert.equal(selected.traffic, "Key exchange");
  assert.equal(selected.keyExchange, "NULL");
  assert.equal(selected.since, null);

  const bad = ks.mainModel(view(status({ selected_country: "sé", countries: [{ code: "sé", name: "x", online: true }] })));
  assert.equal(bad.focus, null);
  assert.equal(bad.exit, "Fastest available");
  assert.equal(bad.countries.length, 0);
  // A lower-case code is the service's own and stays as it wrote it.
  const lower = ks.mainModel(view(status({ selected_country: "se", countries: [{ code: "se", name: "x", online: true }] })));
  assert.equal(lower.focus, "se");
  assert.equal(lower.exit, "x");
});

test("a search from the countries in fastest order lists what a search from the raw list does", () => {
  const fastest = many.filter((c) => ks.isCode(c.code)).sort(ks.fastestOrder);
  const names = [...many, { code: "MM", name: "Bosnia and  Herzegovina", online: true, latency_ms: 3 }];
  const fastestNames = names.filter((c) => ks.isCode(c.code)).sort(ks.fastestOrder);
  for (const typed of ["", "land", "and h", "d", "la", "eee", "gg", "her", "  "]) {
    const codes = (r) => JSON.stringify(Array.from(r.rows, (c) => c.code)) + r.header + r.more + r.empty;
    assert.equal(codes(ks.searchList(names, typed, ks.fold, fastestNames)), codes(ks.searchList(names, typed)), typed);
  }
  assert.equal(fastest.length, 11);
});

test("a word start is found wherever the text follows whitespace", () => {
  // The rule as words: split at whitespace, does one start with the text.
  const byWords = (name, text) => {
    if (name.startsWith(text)) return 0;
    if (!name.includes(text)) return -1;
    return name.split(/\s+/).some((w) => w.startsWith(text)) ? 1 : 2;
  };
  const faults = [];
  for (const name of ["bosnia and herzegovina", "an and\tandorra", " lead", "nan nan", "trinidad and tobago", "x"])
    for (const text of ["an", "and", "and h", "nd", "a", "lead", "n", "nan n", "o", "ago", "x"]) {
      const got = ks.matchScore({ code: "QQ", name }, text);
      if (got !== byWords(name, text)) faults.push(`${text} in ${name}: ${got}`);
    }
  assert.deepEqual(faults, []);
});
