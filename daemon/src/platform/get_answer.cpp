#include "platform/get_answer.hpp"

#include <charconv>
#include <optional>
#include <string>
#include <vector>

namespace tindrell::platform {
namespace {

constexpr std::string_view SEC_KEY = "last_handshake_time_sec=";
constexpr std::string_view NSEC_KEY = "last_handshake_time_nsec=";
constexpr std::int64_t NANOS = 1'000'000'000;

std::optional<std::int64_t> read_number(std::string_view text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    if (end == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  return lines;
}

} // namespace

crypto::SecretText adapt_get_answer(std::string_view answer, WallTime now) {
  auto lines = split_lines(answer);
  // An age can be longer than the time it replaces (a handshake time of 1 is
  // one digit, its age ten); room for that on every handshake line.
  constexpr std::size_t AGE_GROWTH = 64;
  crypto::SecretText out = crypto::SecretText::reserved(answer.size() + 1 + AGE_GROWTH * lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.starts_with(NSEC_KEY)) continue; // only meaningful beside its seconds line
    if (!line.starts_with(SEC_KEY)) {
      out += line;
      out += '\n';
      continue;
    }
    auto sec = read_number(line.substr(SEC_KEY.size()));
    std::optional<std::int64_t> nsec = 0;
    if (i + 1 < lines.size() && lines[i + 1].starts_with(NSEC_KEY)) {
      nsec = read_number(lines[i + 1].substr(NSEC_KEY.size()));
      ++i;
    }
    if (!sec || !nsec || *nsec >= NANOS || (*sec == 0 && *nsec == 0)) continue;
    std::int64_t age_sec = now.sec - *sec;
    std::int64_t age_nsec = now.nsec - *nsec;
    if (age_nsec < 0) {
      age_nsec += NANOS;
      --age_sec;
    }
    // Later than now: the wall clock was set back since. Its age is not
    // known; reading it as fresh would hide a dead tunnel.
    if (age_sec < 0) continue;
    out += std::string(SEC_KEY) + std::to_string(age_sec) + "\n";
    out += std::string(NSEC_KEY) + std::to_string(age_nsec) + "\n";
  }
  // The answer ends with an empty line; keep it.
  if (answer.ends_with("\n\n") && !out.view().ends_with("\n\n")) out += '\n';
  return out;
}

} // namespace tindrell::platform
