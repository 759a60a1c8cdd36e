// Command line of the test relay.
#pragma once

#include "tindrell/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tindrell::pq_relay {

struct Options {
  std::string listen = "127.0.0.1";
  std::uint16_t port = 1337;
  std::optional<std::uint64_t> count;     // connections to serve, else for ever
  std::optional<std::string> hook;        // program run after each exchange
  std::optional<std::size_t> close_after; // answer bytes sent before closing
  bool bad_magic = false;
  bool bad_version = false;
  bool silent = false;
  bool random_ciphertext = false;
  bool help = false;
};

extern const char *const USAGE;

Result<Options> parse_options(const std::vector<std::string> &args);

} // namespace tindrell::pq_relay
