// The control plane's JSON records: what its answers carry, the two request
// bodies the service sends, and the stored form of the relay list.
//
// Answers are outside input, so they go through the strict reader: a key given
// twice, a missing required key or a value of the wrong JSON type fails the
// whole record; keys we do not know are skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tindrell/json.hpp"
#include "tindrell/result.hpp"

namespace tindrell::api {

struct Auth {
  std::string access_token;
  bool operator==(const Auth &) const = default;
};

struct DeviceId {
  std::string id;
  bool operator==(const DeviceId &) const = default;
};

struct Me {
  std::string expires_at; // RFC 3339, converted by the account refresh
  bool active = false;
  // None when the control plane did not say; an empty list means no devices.
  std::optional<std::vector<DeviceId>> devices;
  bool operator==(const Me &) const = default;
};

struct Device {
  std::string id;
  std::string ipv4_address; // bare address, no prefix length
  std::string ipv6_address;
  bool operator==(const Device &) const = default;
};

struct Dns {
  std::string ipv4;
  std::string ipv6;
  bool operator==(const Dns &) const = default;
};

struct Relay {
  std::string name;
  std::string country_code;
  std::string country_name;
  std::string city;
  std::string host; // host name or address text, resolved at bring-up
  std::uint16_t port = 0;
  std::string public_key; // standard base64 of 32 bytes, checked where it is used
  bool online = false;
  bool operator==(const Relay &) const = default;
};

struct Relays {
  std::vector<Relay> relays; // the control plane's order is the choice order
  Dns dns;
  std::optional<Dns> dns_blocking;
  bool operator==(const Relays &) const = default;
};

struct ApiErrorBody {
  std::string message;
  bool operator==(const ApiErrorBody &) const = default;
};

struct ApiError {
  ApiErrorBody error;
  bool operator==(const ApiError &) const = default;
};

// One answer body each: exactly one JSON value, nothing but whitespace after.
Result<Auth> read_auth(std::string_view body);
Result<Me> read_me(std::string_view body);
Result<Device> read_device(std::string_view body);
Result<Relays> read_relays(std::string_view body);
Result<ApiError> read_api_error(std::string_view body);

// The relay list as a value inside a larger document (the state file).
Result<Relays> read_relays_value(const json::Context &ctx, const json::Value &value);

// Key order: relays, dns, dns_blocking (null when none); each relay with its
// eight keys in declaration order.
void write_relays(json::Writer &w, const Relays &relays);

// The request bodies, pretty-printed with a two-space indent and no final
// line feed: {"account_number": ...} and {"public_key": ...}.
std::string account_body(std::string_view account_number);
std::string device_key_body(std::string_view public_key);

} // namespace tindrell::api
