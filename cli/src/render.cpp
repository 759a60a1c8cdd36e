/*
 * Builds the text shown to people for the status, the account and the locations; it returns
 * strings and prints nothing. render_status and render_locations lay out the rows with the smaller
 * formatters. For a terminal, a status goes through for_terminal before it is rendered.
 */
#include "render.hpp"

#include <algorithm>
#include <vector>

#include "text.hpp"

namespace tindrell::cli {
namespace {

// The length of "Local network", the longest label, so that the values line up.
constexpr std::size_t LABEL_WIDTH = 13;

// Joins several lambdas into one object, so that std::visit picks the one that fits the tunnel
// state.
template <class... F> struct Overload : F... { using F::operator()...; };
template <class... F> Overload(F...) -> Overload<F...>;

// Falls back to the bare code when the selected country is no longer in the list.
std::string location_text(const Status &s) {
  if (!s.selected_country) return "Automatic (fastest)";
  for (const Country &c : s.countries)
    if (c.code == *s.selected_country) return c.name;
  return *s.selected_country;
}

std::string on_off(bool on) { return on ? "on" : "off"; }

} // namespace

// `code` is the number in a terminal style sequence, "1" for bold and "2" for dim. The closing
// sequence resets all styles, so styled pieces are set side by side and not nested.
std::string style(bool colour, std::string_view code, std::string_view text) {
  if (!colour) return std::string(text);
  std::string out = "\x1b[";
  out += code;
  out += 'm';
  out += text;
  out += "\x1b[0m";
  return out;
}

std::string status_line(const Status &s, bool colour) {
  return std::visit(Overload{
                        [](const Tunnel::Disconnected &) { return std::string("○ Not connected"); },
                        [](const Tunnel::Connecting &) { return std::string("◌ Connecting…"); },
                        [&](const Tunnel::Connected &c) {
                          return style(colour, "1", "● Connected") + " " + c.city + ", " + c.country + " " +
                                 style(colour, "2", "(" + c.relay + ")");
                        },
                        [&](const Tunnel::Error &e) {
                          // The same tunnel error reads differently when the kill switch holds
                          // traffic back: the user then has no internet, not merely no VPN.
                          if (s.blocking)
                            return style(colour, "1", "◌ Reconnecting, internet blocked by the kill switch:") + " " +
                                   e.message;
                          return "○ Not connected: " + e.message;
                        },
                    },
                    s.tunnel.value);
}

std::string account_line(const Account &a) {
  std::string out = "Account •••• " + a.hint + " · ";
  if (!a.active) return out + "no time left";
  return out + std::to_string(a.days_left) + (a.days_left == 1 ? " day left" : " days left");
}

std::string format_bytes(std::uint64_t count) {
  // Integer arithmetic, halves rounded up, so that large counts stay exact.
  auto scaled = [](std::uint64_t n, std::uint64_t unit) {
    std::uint64_t q = n / unit;
    if (n % unit >= unit / 2 + unit % 2) ++q;
    return q;
  };
  if (count < 1'000'000) return std::to_string(count / 1000) + " KB";
  if (count < 1'000'000'000) {
    std::uint64_t tenths = scaled(count, 100'000);
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MB";
  }
  std::uint64_t hundredths = scaled(count, 10'000'000);
  std::string fraction = std::to_string(hundredths % 100);
  // Keeps the leading zero of the fraction: 1,050,000,000 bytes are 105 hundredths, shown as "1.05
  // GB" and not "1.5 GB".
  if (fraction.size() < 2) fraction.insert(0, "0");
  return std::to_string(hundredths / 100) + "." + fraction + " GB";
}

// Smaller units are dropped, not rounded: 3,900 seconds become "1 h 05 min" and 119 seconds "1
// min".
std::string format_duration(std::uint64_t seconds) {
  if (seconds >= 3600) {
    std::uint64_t minutes = seconds % 3600 / 60;
    return std::to_string(seconds / 3600) + " h " + (minutes < 10 ? "0" : "") + std::to_string(minutes) + " min";
  }
  if (seconds >= 60) return std::to_string(seconds / 60) + " min";
  return std::to_string(seconds) + " s";
}

std::string render_status(const Status &s, bool colour, std::uint64_t now) {
  std::string out = status_line(s, colour) + "\n";
  if (s.blocking)
    out +=
        "  " + style(colour, "2", "Internet is blocked by the kill switch. `tindrell disconnect` restores it.") + "\n";
  // Returning here is what lets the account row below dereference s.account.
  if (!s.account) return out + "  Not logged in. Run `tindrell login`.\n";

  auto row = [&](std::string_view label, const std::string &value) {
    out += "  " + style(colour, "2", pad_right(label, LABEL_WIDTH)) + "  " + value + "\n";
  };
  row("Location", location_text(s));
  if (s.stats) {
    // A clock that reads earlier than the connection's start gives 0; the unsigned subtraction
    // would otherwise wrap to a huge duration.
    std::uint64_t since = now > s.stats->connected_since ? now - s.stats->connected_since : 0;
    row("Connected",
        format_duration(since) + " · ↓ " + format_bytes(s.stats->rx_bytes) + " ↑ " + format_bytes(s.stats->tx_bytes));
    row("Encryption", s.quantum ? "quantum-resistant (ML-KEM-1024 + X25519)" : "classic (X25519)");
  }
  row("Kill switch", on_off(s.kill_switch));
  row("Local network", on_off(s.local_network));
  row("Block ads", on_off(s.block_ads));
  // The row has its own label, so the leading "Account " is cut from account_line's text; a change
  // to that prefix must be made here too.
  row("Account", account_line(*s.account).substr(std::string_view("Account ").size()));
  if (!s.version.empty()) row("Service", s.version + " (running)");
  return out;
}

std::string render_locations(const Status &s, bool colour) {
  std::string out = std::string(s.selected_country ? " " : "*") + " auto  Automatic (fastest)\n";
  std::size_t width = 0;
  for (const Country &c : s.countries)
    width = std::max(width, char_count(c.name));
  for (const Country &c : s.countries) {
    // Marks the selected country; with none selected, the star is on the automatic row above
    // instead.
    std::string mark = s.selected_country && *s.selected_country == c.code ? "*" : " ";
    std::string latency;
    if (!c.online) {
      latency = "offline";
    } else if (c.latency_ms) {
      latency = std::to_string(*c.latency_ms) + " ms";
    }
    std::string line = mark + " " + pad_right(c.code, 4) + "  " + pad_right(c.name, width) + "  " + latency;
    // An online country without a measured latency would leave trailing blanks, so its line is
    // trimmed; an offline one ends in a word.
    if (c.online) {
      out += trim_end(line);
    } else {
      out += style(colour, "2", line);
    }
    out += '\n';
  }
  return out;
}

// Works on its own copy, so the caller's status keeps the original texts. It has to run before
// rendering, because cleaning the finished text would also affect the escape sequences that style
// adds.
Status for_terminal(Status s) {
  auto clean = [](std::string &t) { t = terminal_safe(t); };
  std::visit(Overload{
                 [&](Tunnel::Connected &c) {
                   clean(c.relay);
                   clean(c.country);
                   clean(c.city);
                 },
                 [](Tunnel::Error &e) { e.message = terminal_safe(e.message, true); },
                 [](auto &) {},
             },
             s.tunnel.value);
  if (s.account) clean(s.account->hint);
  for (Country &c : s.countries) {
    clean(c.code);
    clean(c.name);
  }
  // Cleaned the same way as the country codes, so that comparing the two still finds the selected
  // country.
  if (s.selected_country) clean(*s.selected_country);
  clean(s.version);
  return s;
}

} // namespace tindrell::cli
