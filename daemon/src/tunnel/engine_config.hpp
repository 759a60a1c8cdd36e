// The configuration exchange with the WireGuard engine: one request per
// connection on the engine's Unix socket, answered by key=value lines and a
// closing "errno=" line.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/secret_text.hpp"
#include "platform/engine.hpp"
#include "tindrell/result.hpp"

namespace tindrell::tunnel {

inline constexpr const char *ENGINE_SOCKET_DIR = platform::DEFAULT_ENGINE_SOCKET_DIR;
inline constexpr std::chrono::seconds ENGINE_SOCKET_TIMEOUT{5};
inline constexpr std::size_t ENGINE_ANSWER_BUFFER = 8192;
inline constexpr std::chrono::seconds KEEPALIVE_INTERVAL{25};

// The program's record of a running engine. Dropping `handle` stops it.
struct Engine {
  std::unique_ptr<platform::Engine> handle;
  std::string name; // the interface name, which also names the socket
  // What the peer is configured with; every later peer text takes it from here.
  std::optional<crypto::SecretText> preshared_key;
};

struct HandshakeAge {
  std::uint64_t sec = 0;
  std::uint32_t nsec = 0;
  bool operator==(const HandshakeAge &) const = default;
};

struct EngineStats {
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
  std::optional<HandshakeAge> last_handshake; // none before the first handshake
  bool operator==(const EngineStats &) const = default;
};

// The engine sockets live in `socket_dir` (the engine factory's folder,
// ENGINE_SOCKET_DIR in the service), named "{name}.sock".

// The answer lines before "errno=0", with "\n" and then one "\r" cut off. A
// get answer holds the engine's private key, so the lines are secret texts.
Result<std::vector<crypto::SecretText>> wg_request(std::string_view socket_dir, std::string_view name,
                                                   std::string_view request);

// "set=1", then the configuration text (ending with "\n").
Result<void> wg_set(std::string_view socket_dir, std::string_view name, std::string_view config);

Result<EngineStats> wg_get(std::string_view socket_dir, std::string_view name);

// The counters and handshake age of a get answer.
EngineStats parse_engine_stats(const std::vector<std::string_view> &lines);

// The engine's own key as the first line of a configuration text, then `rest`
// (the peer part, or nothing for a key change alone). The buffer holds the
// whole text from the start, so the key is never copied into one that is
// freed unwiped.
crypto::SecretText private_key_config(std::string_view private_key, std::string_view rest = {});

// The peer part of a set request: every peer is replaced by the relay.
crypto::SecretText peer_config_text(const Engine &engine, std::string_view relay_key, std::string_view endpoint_ipv4,
                                    std::uint16_t port);

// The values of every line that starts with key, added up (wrapping); a value
// that does not read counts as 0.
std::uint64_t sum_counters(const std::vector<std::string_view> &lines, std::string_view key);

// Exactly 64 lower-case hexadecimal characters: the only form of a key that
// may go into a configuration text (anything else could add lines to it).
bool is_hex_key(std::string_view text);

} // namespace tindrell::tunnel
