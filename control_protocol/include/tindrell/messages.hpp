// The control socket's messages: what a client asks and what the service answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tindrell/result.hpp"

namespace tindrell::json {
class Writer;
}

namespace tindrell {

struct Tunnel {
  struct Disconnected {
    bool operator==(const Disconnected &) const = default;
  };
  struct Connecting {
    bool operator==(const Connecting &) const = default;
  };
  struct Connected {
    std::string relay;
    std::string country; // the country's display name
    std::string city;
    bool operator==(const Connected &) const = default;
  };
  struct Error {
    std::string message;
    bool operator==(const Error &) const = default;
  };
  std::variant<Disconnected, Connecting, Connected, Error> value;

  Tunnel() = default;
  template <class V> Tunnel(V v) : value(std::move(v)) {}
  template <class V> bool is() const { return std::holds_alternative<V>(value); }
  template <class V> const V *get() const { return std::get_if<V>(&value); }
  bool operator==(const Tunnel &) const = default;
};

struct Country {
  std::string code;
  std::string name;
  bool online = false;
  std::optional<std::uint32_t> latency_ms;
  bool operator==(const Country &) const = default;
};

struct Account {
  std::string hint; // last four characters of the account number
  std::int64_t days_left = 0;
  bool active = false;
  bool operator==(const Account &) const = default;
};

struct Stats {
  std::uint64_t connected_since = 0;
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
  bool operator==(const Stats &) const = default;
};

struct Status {
  Tunnel tunnel;
  std::optional<Account> account;
  std::vector<Country> countries;
  std::optional<std::string> selected_country; // null: automatic choice
  bool kill_switch = false;
  bool local_network = false;
  bool block_ads = false;
  bool blocking = false; // the kill switch blocks traffic right now
  std::optional<Stats> stats;
  std::string version;
  bool quantum = false;
  bool operator==(const Status &) const = default;
};

struct Request {
  struct Status {
    bool operator==(const Status &) const = default;
  };
  struct Login {
    std::string account_number;
    bool operator==(const Login &) const = default;
  };
  struct Logout {
    bool operator==(const Logout &) const = default;
  };
  struct Connect {
    // A country code to choose, "auto" to clear the choice, or nothing to keep it.
    std::optional<std::string> country;
    bool operator==(const Connect &) const = default;
  };
  struct Disconnect {
    bool operator==(const Disconnect &) const = default;
  };
  struct SetKillSwitch {
    bool enabled = false;
    bool operator==(const SetKillSwitch &) const = default;
  };
  struct SetLocalNetwork {
    bool enabled = false;
    bool operator==(const SetLocalNetwork &) const = default;
  };
  struct SetBlockAds {
    bool enabled = false;
    bool operator==(const SetBlockAds &) const = default;
  };
  std::variant<Status, Login, Logout, Connect, Disconnect, SetKillSwitch, SetLocalNetwork, SetBlockAds> value;

  Request() = default;
  template <class V> Request(V v) : value(std::move(v)) {}
  template <class V> bool is() const { return std::holds_alternative<V>(value); }
  template <class V> const V *get() const { return std::get_if<V>(&value); }
  bool operator==(const Request &) const = default;
};

struct Response {
  struct Status {
    tindrell::Status status;
    bool operator==(const Status &) const = default;
  };
  struct Error {
    std::string message;
    bool operator==(const Error &) const = default;
  };
  std::variant<Status, Error> value;

  Response() = default;
  template <class V> Response(V v) : value(std::move(v)) {}
  template <class V> bool is() const { return std::holds_alternative<V>(value); }
  template <class V> const V *get() const { return std::get_if<V>(&value); }
  bool operator==(const Response &) const = default;
};

// Compact JSON objects without the framing line feed. They cannot fail.
std::string encode_request(const Request &request);
std::string encode_response(const Response &response);

// The members of a status record as the answers carry them, tunnel first, into
// an object the caller has begun. A `tunnel_state` replaces the tunnel with an
// object holding only that state, for views that show an action not yet
// answered.
void write_status_fields(json::Writer &w, const Status &status,
                         std::optional<std::string_view> tunnel_state = std::nullopt);

// The account (null when none) and the country list as the answers carry them.
void write_account(json::Writer &w, const std::optional<Account> &account);
void write_countries(json::Writer &w, const std::vector<Country> &countries);

// One message; a failure carries the reader's text with its position.
Result<Request> parse_request(std::string_view text);
Result<Response> decode_response(std::string_view text);

} // namespace tindrell
