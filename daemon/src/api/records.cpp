/*
 * Turns the control plane's JSON into records, and relay lists and request bodies into JSON. Each
 * public reader of a body hands it to read_body with the reader for its record; that one parses
 * the text and runs the reader on the root value. Readers share one signature, so that they can
 * also be passed to nested, nullable and read_array for inner values. A failure at any depth is
 * handed up in place of the record, so a caller gets a complete record or an error.
 */
#include "api/records.hpp"

#include <functional>

namespace tindrell::api {
namespace {

using json::Context;
using json::nested;
using json::nullable;
using json::ObjectReader;
using json::Value;
using json::Writer;

Result<DeviceId> read_device_id(const Context &ctx, const Value &v) {
  DeviceId d;
  // The record is returned only after finish() has reported success, so a failed read never hands
  // out a half-filled one. The other object readers here keep the same order.
  if (auto r = ObjectReader(ctx, v, "struct DeviceId").required("id", d.id).finish(); !r)
    return std::move(r).take_error();
  return d;
}

Result<std::vector<DeviceId>> read_device_ids(const Context &ctx, const Value &v) {
  return json::read_array<DeviceId>(ctx, v, read_device_id);
}

Result<Dns> read_dns(const Context &ctx, const Value &v) {
  Dns d;
  if (auto r = ObjectReader(ctx, v, "struct Dns").required("ipv4", d.ipv4).required("ipv6", d.ipv6).finish(); !r)
    return std::move(r).take_error();
  return d;
}

Result<Relay> read_relay(const Context &ctx, const Value &v) {
  Relay r;
  auto ok = ObjectReader(ctx, v, "struct Relay")
                .required("name", r.name)
                .required("country_code", r.country_code)
                .required("country_name", r.country_name)
                .required("city", r.city)
                .required("host", r.host)
                .required("port", r.port)
                .required("public_key", r.public_key)
                .required("online", r.online)
                .finish();
  if (!ok) return std::move(ok).take_error();
  return r;
}

Result<std::vector<Relay>> read_relay_array(const Context &ctx, const Value &v) {
  return json::read_array<Relay>(ctx, v, read_relay);
}

// Reads the inner object of an error answer; read_api_error_value reads the one around it.
Result<ApiErrorBody> read_api_error_body(const Context &ctx, const Value &v) {
  ApiErrorBody b;
  if (auto r = ObjectReader(ctx, v, "struct ApiErrorBody").required("message", b.message).finish(); !r)
    return std::move(r).take_error();
  return b;
}

Result<Auth> read_auth_value(const Context &ctx, const Value &v) {
  Auth a;
  if (auto r = ObjectReader(ctx, v, "struct Auth").required("access_token", a.access_token).finish(); !r)
    return std::move(r).take_error();
  return a;
}

Result<Me> read_me_value(const Context &ctx, const Value &v) {
  Me m;
  // The false below makes "devices" optional: without the key, or with null, the list stays none,
  // while [] gives an empty list. Callers can tell the two apart.
  auto r = ObjectReader(ctx, v, "struct Me")
               .required("expires_at", m.expires_at)
               .required("active", m.active)
               .field("devices", false, nullable(m.devices, read_device_ids))
               .finish();
  if (!r) return std::move(r).take_error();
  return m;
}

Result<Device> read_device_value(const Context &ctx, const Value &v) {
  Device d;
  auto r = ObjectReader(ctx, v, "struct Device")
               .required("id", d.id)
               .required("ipv4_address", d.ipv4_address)
               .required("ipv6_address", d.ipv6_address)
               .finish();
  if (!r) return std::move(r).take_error();
  return d;
}

// The message sits one level down, as in {"error": {"message": "no such device"}}. Both keys are
// required, so an answer of another shape fails here instead of giving an empty message.
Result<ApiError> read_api_error_value(const Context &ctx, const Value &v) {
  ApiError e;
  if (auto r =
          ObjectReader(ctx, v, "struct ApiError").field("error", true, nested(e.error, read_api_error_body)).finish();
      !r)
    return std::move(r).take_error();
  return e;
}

// T is deduced from the reader passed in. The parsed document is a local that lives until the
// reader has returned, and the records own their strings, so nothing in the result points back
// into the body.
template <class T> Result<T> read_body(std::string_view body, Result<T> (*read)(const Context &, const Value &)) {
  auto doc = json::parse(body);
  if (!doc) return std::move(doc).take_error();
  Context ctx(doc.value());
  return read(ctx, doc->root);
}

// Has the shape that optional() takes as well, so write_relays uses it for both DNS entries.
void write_dns(Writer &w, const Dns &d) {
  w.begin_object().key("ipv4").string(d.ipv4).key("ipv6").string(d.ipv6).end_object();
}

std::string one_key_body(std::string_view key, std::string_view value) {
  return Writer(true).begin_object().key(key).string(value).end_object().take();
}

} // namespace

// Serves read_relays for a whole answer and other code for a list inside a larger document. A
// missing "dns" fails the record, but a missing or null "dns_blocking" leaves that field none.
Result<Relays> read_relays_value(const Context &ctx, const Value &v) {
  Relays r;
  auto ok = ObjectReader(ctx, v, "struct Relays")
                .field("relays", true, nested(r.relays, read_relay_array))
                .field("dns", true, nested(r.dns, read_dns))
                .field("dns_blocking", false, nullable(r.dns_blocking, read_dns))
                .finish();
  if (!ok) return std::move(ok).take_error();
  return r;
}

Result<Auth> read_auth(std::string_view body) { return read_body(body, read_auth_value); }
Result<Me> read_me(std::string_view body) { return read_body(body, read_me_value); }
Result<Device> read_device(std::string_view body) { return read_body(body, read_device_value); }
Result<Relays> read_relays(std::string_view body) { return read_body(body, read_relays_value); }
Result<ApiError> read_api_error(std::string_view body) { return read_body(body, read_api_error_value); }

// Appends one value to the caller's writer and does not finish the document, so it can follow a
// key. The names must stay in step with read_relay and read_relays_value: read_relay requires all
// eight, so leaving one out here would make a stored list unreadable.
void write_relays(Writer &w, const Relays &relays) {
  w.begin_object().key("relays").begin_array();
  for (const Relay &r : relays.relays) {
    w.begin_object();
    w.key("name").string(r.name);
    w.key("country_code").string(r.country_code);
    w.key("country_name").string(r.country_name);
    w.key("city").string(r.city);
    w.key("host").string(r.host);
    w.key("port").u64(r.port);
    w.key("public_key").string(r.public_key);
    w.key("online").boolean(r.online);
    w.end_object();
  }
  w.end_array();
  w.key("dns");
  write_dns(w, relays.dns);
  // None is written as null, which the nullable reader turns back into none.
  w.key("dns_blocking").optional(relays.dns_blocking, write_dns);
  w.end_object();
}

std::string account_body(std::string_view account_number) { return one_key_body("account_number", account_number); }

std::string device_key_body(std::string_view public_key) { return one_key_body("public_key", public_key); }

} // namespace tindrell::api
