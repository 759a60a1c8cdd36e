/*
 * Measures the delay to a host by running `ping` and reading the average from its text.
 * probe_latency checks the host, runs the command under a time limit and hands the output to
 * parse_probe_output. A failure at any of these steps gives no sample, not an error.
 */
#include "main/probe.hpp"

#include <charconv>
#include <cmath>

#include "tindrell/text.hpp"
#include "tunnel/address.hpp"

namespace tindrell::daemon {

namespace {

std::optional<std::string_view> summary_line(std::string_view output) {
  while (!output.empty()) {
    auto end = output.find('\n');
    std::string_view line = output.substr(0, end);
    if (line.find("round-trip") != std::string_view::npos || line.substr(0, 4) == "rtt ") return line;
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// The piece after the first separator and before the next one.
std::optional<std::string_view> second_piece(std::string_view text, char separator) {
  auto first = text.find(separator);
  if (first == std::string_view::npos) return std::nullopt;
  text.remove_prefix(first + 1);
  // Without a second separator the find gives npos, and the whole rest is the piece.
  return text.substr(0, text.find(separator));
}

bool host_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

} // namespace

std::vector<std::string> probe_arguments(const std::string &host) {
  return {"-c", "2", "-i", "0.2", "-t", "2", "-q", host};
}

bool is_probe_host(std::string_view host) {
  if (tunnel::is_ip_literal(host)) return true;
  if (host.empty() || host.size() > 253) return false;
  std::string_view rest = host;
  // One closing dot is allowed, as in "relay.example."; a lone "." leaves an empty label and is
  // refused below.
  if (rest.back() == '.') rest.remove_suffix(1);
  while (true) {
    auto dot = rest.find('.');
    std::string_view label = rest.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!host_label_char(c)) return false;
    if (dot == std::string_view::npos) return true;
    rest.remove_prefix(dot + 1);
  }
}

std::optional<std::uint32_t> parse_probe_output(std::string_view output) {
  auto line = summary_line(output);
  if (!line) return std::nullopt;
  auto values = second_piece(*line, '=');
  if (!values) return std::nullopt;
  // From "rtt min/avg/max/mdev = 10.1/12.5/14.9/1.2 ms" this takes "12.5", which ends as 13.
  // Cutting at '=' first keeps the slashes between the labels out of the count.
  auto average = second_piece(trim(*values), '/');
  if (!average) return std::nullopt;
  std::string_view number = *average;
  // from_chars takes no leading plus sign.
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  double ms = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), ms);
  // The whole piece must be a number: "12.5x" is refused, not read as 12.5.
  if (ec != std::errc() || end != number.data() + number.size() || number.empty()) return std::nullopt;
  if (!std::isfinite(ms)) return std::nullopt;
  double rounded = std::round(ms);
  // Both ends are settled before the cast, since casting a double outside the target's range is
  // undefined.
  if (rounded <= 0) return 0;
  if (rounded >= 4294967295.0) return UINT32_MAX;
  return static_cast<std::uint32_t>(rounded);
}

std::optional<LatencySample> probe_latency(ProgramRunner &runner, const std::string &host) {
  if (!is_probe_host(host)) return std::nullopt;
  auto output = tunnel::run_command(runner, "ping", probe_arguments(host), PROBE_TIME_LIMIT);
  if (!output) return std::nullopt;
  auto ms = parse_probe_output(*output);
  if (!ms) return std::nullopt;
  return LatencySample{host, *ms};
}

} // namespace tindrell::daemon
