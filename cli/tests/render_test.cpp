/*
 * Pins the exact text shown for a service record, as terminal lines and as JSON. The record tests
 * start from a sample or an empty `Status`, change the fields a case depends on and compare the
 * renderer's string byte for byte, so a moved space or escape code fails. Colour and indented JSON
 * are flags on the renderers, and the current time is an argument, which keeps durations
 * repeatable. `for_terminal` is tested apart, as a step that returns a cleaned copy of the record.
 */
#include <gtest/gtest.h>

#include "json_output.hpp"
#include "render.hpp"
#include "samples.hpp"
#include "text.hpp"

using namespace tindrell;
using namespace tindrell::cli;
using namespace tindrell::cli::testing;

namespace {
// The sample record was connected 7322 seconds before this moment, hence the 2 h 02 min in the
// tables.
constexpr std::uint64_t NOW = 1'700'000'000;
}

// Kilobytes are cut off, so 999'999 stays 999 KB, while larger units are rounded. 1'250'000 must
// give 1.3, although 1.25 is exact in binary and printf's usual half-to-even rounding would print
// 1.2. 999'949'999 is the last count that rounds to 999.9 MB, and UINT64_MAX shows that rounding
// must not wrap around.
TEST(Render, BytesAndDurations) {
  struct Bytes {
    std::uint64_t count;
    const char *text;
  } bytes[] = {
      {0, "0 KB"},
      {999, "0 KB"},
      {999'999, "999 KB"},
      {1'000'000, "1.0 MB"},
      {1'250'000, "1.3 MB"},
      {999'949'999, "999.9 MB"},
      {1'000'000'000, "1.00 GB"},
      {1'500'000'000, "1.50 GB"},
      {1'234'567'890, "1.23 GB"},
      {UINT64_MAX, "18446744073.71 GB"},
  };
  for (const auto &b : bytes)
    EXPECT_EQ(format_bytes(b.count), b.text) << b.count;

  // Leftover seconds are dropped, not rounded: 7322 is 2 h, 2 min and 2 s and reads 2 h 02 min.
  // Hours keep counting past a day.
  struct Duration {
    std::uint64_t seconds;
    const char *text;
  } durations[] = {
      {0, "0 s"},
      {59, "59 s"},
      {60, "1 min"},
      {3599, "59 min"},
      {3600, "1 h 00 min"},
      {7322, "2 h 02 min"},
      {100 * 3600 + 59 * 60, "100 h 59 min"},
  };
  for (const auto &d : durations)
    EXPECT_EQ(format_duration(d.seconds), d.text) << d.seconds;
}

// An inactive account has no time left whatever its day count says, and only a count of exactly 1
// takes the singular.
TEST(Render, AccountLine) {
  struct Case {
    Account account;
    const char *text;
  } cases[] = {
      {{"4821", 1, true}, "Account •••• 4821 · 1 day left"},
      {{"4821", 0, true}, "Account •••• 4821 · 0 days left"},
      {{"4821", 2, true}, "Account •••• 4821 · 2 days left"},
      {{"4821", 1, false}, "Account •••• 4821 · no time left"},
      {{"4821", 30, false}, "Account •••• 4821 · no time left"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(account_line(c.account), c.text);
}

TEST(Render, StatusLine) {
  Status s;
  struct Case {
    Tunnel tunnel;
    bool blocking;
    bool colour;
    std::string text;
  } cases[] = {
      {Tunnel::Disconnected{}, false, true, "○ Not connected"},
      {Tunnel::Connecting{}, true, true, "◌ Connecting…"},
      {Tunnel::Connected{"se-got-wg-001", "Sweden", "Göteborg"}, false, false,
       "● Connected Göteborg, Sweden (se-got-wg-001)"},
      {Tunnel::Connected{"se-got-wg-001", "Sweden", "Göteborg"}, false, true,
       "\x1b[1m● Connected\x1b[0m Göteborg, Sweden \x1b[2m(se-got-wg-001)\x1b[0m"},
      {Tunnel::Error{"The server did not answer."}, true, false,
       "◌ Reconnecting, internet blocked by the kill switch: The server did not answer."},
      {Tunnel::Error{"The server did not answer."}, true, true,
       "\x1b[1m◌ Reconnecting, internet blocked by the kill switch:\x1b[0m The server did not answer."},
      {Tunnel::Error{"The server did not answer."}, false, true, "○ Not connected: The server did not answer."},
  };
  // One record serves all cases, so tunnel and blocking are both set each time. Blocking changes
  // the wording of an error but not of a connection attempt, and lines without a bold part stay
  // free of escape codes even with colour on.
  for (const auto &c : cases) {
    s.tunnel = c.tunnel;
    s.blocking = c.blocking;
    EXPECT_EQ(status_line(s, c.colour), c.text);
  }
}

// The record stores the country code ch; the Location row finds its name in the record's country
// list.
TEST(Render, ConnectedTablePlainAndColoured) {
  Status s = connected_status();
  EXPECT_EQ(render_status(s, false, NOW), "● Connected Zürich, Switzerland (ch-zrh-wg-004)\n"
                                          "  Location       Switzerland\n"
                                          "  Connected      2 h 02 min · ↓ 1.50 GB ↑ 999 KB\n"
                                          "  Encryption     quantum-resistant (ML-KEM-1024 + X25519)\n"
                                          "  Kill switch    on\n"
                                          "  Local network  off\n"
                                          "  Block ads      off\n"
                                          "  Account        •••• 4821 · 30 days left\n"
                                          "  Service        0.7.1 (running)\n");

  // Each change hits one part of the table: the classic encryption text, the blocked notice under
  // the headline, no Service row for an empty version, and the bare code where no name is found.
  s.quantum = false;
  s.blocking = true;
  s.version.clear();
  s.selected_country = "xx"; // a code no country has
  std::string dim = "\x1b[2m", bold = "\x1b[1m", end = "\x1b[0m";
  // Labels are padded to 13 characters, the length of "Local network", inside the dim codes.
  // Padding after colouring would count the escape bytes and shift the columns.
  EXPECT_EQ(render_status(s, true, NOW),
            bold + "● Connected" + end + " Zürich, Switzerland " + dim + "(ch-zrh-wg-004)" + end + "\n" + "  " + dim +
                "Internet is blocked by the kill switch. `tindrell disconnect` restores it." + end + "\n" + "  " + dim +
                "Location     " + end + "  xx\n" + "  " + dim + "Connected    " + end +
                "  2 h 02 min · ↓ 1.50 GB ↑ 999 KB\n" + "  " + dim + "Encryption   " + end + "  classic (X25519)\n" +
                "  " + dim + "Kill switch  " + end + "  on\n" + "  " + dim + "Local network" + end + "  off\n" + "  " +
                dim + "Block ads    " + end + "  off\n" + "  " + dim + "Account      " + end +
                "  •••• 4821 · 30 days left\n");
}

TEST(Render, TableWithoutStatsOrAccount) {
  Status s = logged_in_status();
  s.stats = std::nullopt;
  EXPECT_EQ(render_status(s, false, NOW), "○ Not connected\n"
                                          "  Location       Automatic (fastest)\n"
                                          "  Kill switch    on\n"
                                          "  Local network  off\n"
                                          "  Block ads      off\n"
                                          "  Account        •••• 4821 · 30 days left\n"
                                          "  Service        0.7.1 (running)\n");

  // Without an account the settings rows and the Service row give way to the login hint, but the
  // notice on how to restore the internet must remain.
  s.account = std::nullopt;
  s.blocking = true;
  s.tunnel = Tunnel::Error{"Reconnecting. Traffic is blocked until then."};
  EXPECT_EQ(render_status(s, false, NOW),
            "◌ Reconnecting, internet blocked by the kill switch: Reconnecting. Traffic is blocked until then.\n"
            "  Internet is blocked by the kill switch. `tindrell disconnect` restores it.\n"
            "  Not logged in. Run `tindrell login`.\n");
}

// A clock set back can put the start after now. The times are unsigned, so a plain subtraction
// would wrap to a huge duration instead of 0 s.
TEST(Render, ConnectedSinceInTheFutureReadsZero) {
  Status s = connected_status();
  s.stats->connected_since = NOW + 100;
  EXPECT_NE(render_status(s, false, NOW).find("  Connected      0 s · "), std::string::npos);
}

// "Österreich" has 10 characters but 11 bytes, so padding by bytes would pull its last column one
// place left. A country with no latency ends at its name, without trailing spaces.
TEST(Render, LocationsPadByCharacters) {
  Status s = logged_in_status();
  s.selected_country = "ch";
  EXPECT_EQ(render_locations(s, false), "  auto  Automatic (fastest)\n"
                                        "  se    Sweden         21 ms\n"
                                        "* ch    Switzerland\n"
                                        "  us    United States  95 ms\n"
                                        "  at    Österreich     offline\n");
  // No selected country means automatic, so the star moves to the first row. Colour dims the
  // offline row as a whole and leaves the others plain.
  s.selected_country = std::nullopt;
  EXPECT_EQ(render_locations(s, true), "* auto  Automatic (fastest)\n"
                                       "  se    Sweden         21 ms\n"
                                       "  ch    Switzerland\n"
                                       "  us    United States  95 ms\n"
                                       "\x1b[2m  at    Österreich     offline\x1b[0m\n");
}

TEST(Render, StatusJson) {
  Status s = connected_status();
  // Two countries are enough: one with a latency and one whose missing latency must be written as
  // null, not left out.
  s.countries.resize(2);
  EXPECT_EQ(status_json(s, false),
            R"({"tunnel":{"state":"connected","relay":"ch-zrh-wg-004","country":"Switzerland","city":"Zürich"},)"
            R"("account":{"hint":"4821","days_left":30,"active":true},"countries":[)"
            R"({"code":"se","name":"Sweden","online":true,"latency_ms":21},)"
            R"({"code":"ch","name":"Switzerland","online":true,"latency_ms":null}],"selected_country":"ch",)"
            R"("kill_switch":true,"local_network":false,"block_ads":false,"blocking":false,)"
            R"("stats":{"connected_since":1699992678,"rx_bytes":1500000000,"tx_bytes":999999},)"
            R"("version":"0.7.1","quantum":true})");

  // Absent values still appear as null, an empty list or an empty string, so a script finds the
  // same top-level keys in every state.
  Status empty;
  EXPECT_EQ(status_json(empty, true), R"({
  "tunnel": {
    "state": "disconnected"
  },
  "account": null,
  "countries": [],
  "selected_country": null,
  "kill_switch": false,
  "local_network": false,
  "block_ads": false,
  "blocking": false,
  "stats": null,
  "version": "",
  "quantum": false
})");
  empty.tunnel = Tunnel::Error{"line\none \x1b[31m"};
  // The first 61 characters are the tunnel object and its comma. Inside the raw literal \n is a
  // backslash and a letter: control characters must come out escaped, never as raw bytes.
  EXPECT_EQ(status_json(empty, false).substr(0, 61),
            R"({"tunnel":{"state":"error","message":"line\none \u001b[31m"},)");
}

TEST(Render, CountriesAndAccountJson) {
  // An empty list stays on one line even in the indented form.
  EXPECT_EQ(countries_json({}), "[]");
  EXPECT_EQ(countries_json({Country{"at", "Österreich", false, std::nullopt}}), R"([
  {
    "code": "at",
    "name": "Österreich",
    "online": false,
    "latency_ms": null
  }
])");
  EXPECT_EQ(account_json(std::nullopt), "null");
  EXPECT_EQ(account_json(Account{"4821", 2, true}), R"({
  "hint": "4821",
  "days_left": 2,
  "active": true
})");
}

TEST(Render, ServiceTextIsMadeSafeForTheTerminal) {
  Status s = connected_status();
  // The country literal is split because a hex escape takes every hex digit after it, and "\x9b1m"
  // would swallow the 1. The bytes c2 9b are one control character, U+009B, which can start an
  // escape sequence without ESC.
  s.tunnel = Tunnel::Connected{"r\x1b]0;owned\x07",
                               "Sw\xc2\x9b"
                               "1m",
                               "Z\rx"};
  s.countries[0].name = "Swe\x1b[2Jden";
  Status safe = for_terminal(s);
  const auto *c = safe.tunnel.get<Tunnel::Connected>();
  // Only the control character is replaced, one U+FFFD for each; the rest of the sequence stays as
  // harmless visible text.
  EXPECT_EQ(c->relay, "r\uFFFD]0;owned\uFFFD");
  EXPECT_EQ(c->country, "Sw\uFFFD1m");
  EXPECT_EQ(c->city, "Z\uFFFDx");
  EXPECT_EQ(safe.countries[0].name, "Swe\uFFFD[2Jden");
  EXPECT_EQ(safe.countries[1], s.countries[1]);

  // Error messages may span lines, so newline and tab survive here while ESC does not.
  s.tunnel = Tunnel::Error{"pfctl: line one\nline\ttwo\x1b[K"};
  EXPECT_EQ(for_terminal(s).tunnel, Tunnel{Tunnel::Error{"pfctl: line one\nline\ttwo\uFFFD[K"}});
}

TEST(Text, LowerCaseAndQuoting) {
  EXPECT_EQ(lower_case("United STATES"), "united states");
  // Lower case must work beyond ASCII; Ÿ even lands in another Unicode block, at U+00FF.
  EXPECT_EQ(lower_case("ÖSTERREICH Česko ΕΛΛΆΔΑ БЪЛГАРИЯ Ÿ"), "österreich česko ελλάδα българия ÿ");
  // Control characters without a short escape appear as a code point in braces. The two bytes c2
  // 85 count as one character, and printable ü passes through.
  EXPECT_EQ(quoted("a\"b\\c\n\x1b\x7f\xc2\x85 ü"), "\"a\\\"b\\\\c\\n\\u{1b}\\u{7f}\\u{85} ü\"");
  EXPECT_EQ(pad_right("Österreich", 12), "Österreich  ");
  // Six characters in 15 bytes, as each bullet takes three bytes and the middle dot two.
  EXPECT_EQ(char_count("•••• ·"), 6u);
}
