#include "main/account.hpp"

namespace tindrell::daemon {

namespace {

constexpr std::uint64_t SECONDS_PER_DAY = 86'400;

// The last `count` characters, never cutting a UTF-8 sequence in two.
std::string last_characters(const std::string &text, std::size_t count) {
  std::size_t start = text.size();
  while (start > 0 && count > 0) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) --count;
  }
  return text.substr(start);
}

} // namespace

Result<std::string> require_login(const DaemonState &state) {
  if (!state.store.account_number) return fail("Log in first.");
  return *state.store.account_number;
}

std::optional<Account> account_summary(const DaemonState &state, std::uint64_t expires, bool active,
                                       std::uint64_t now) {
  if (!state.store.account_number) return std::nullopt;
  // Unsigned times: compare before subtracting, and the quotient of any
  // 64-bit difference fits a signed day count.
  std::int64_t days = expires > now ? static_cast<std::int64_t>((expires - now) / SECONDS_PER_DAY) : 0;
  return Account{last_characters(*state.store.account_number, 4), days, active};
}

} // namespace tindrell::daemon
