/*
 * Translates requests and responses between C++ structs and single JSON objects, in both
 * directions. Encoding streams fields through a Writer; decoding parses the text, reads a tag to
 * choose the variant alternative, then lets an ObjectReader fill that alternative's fields. The
 * tag arrays join the two sides: encoders look up a tag by variant index, and decoders switch on
 * its position. Any failure while decoding is handed straight up as the error of the Result.
 */
#include "tindrell/messages.hpp"

#include <array>

#include "tindrell/json.hpp"

namespace tindrell {
namespace {

using json::Context;
using json::ObjectReader;
using json::Value;
using json::Writer;

// Inherits the call operator of every lambda given to it, so std::visit picks the one that fits
// the active alternative. The guide below deduces the lambda types from the braces.
template <class... F> struct Overload : F... { using F::operator()...; };
template <class... F> Overload(F...) -> Overload<F...>;

// The order must match the alternatives of Request's variant, because encode_request indexes this
// array with value.index(). The case numbers in parse_request depend on it as well.
constexpr std::array<std::string_view, 8> REQUEST_TAGS = {
    "status", "login", "logout", "connect", "disconnect", "set_kill_switch", "set_local_network", "set_block_ads"};
// Indexed by the variant index in encode_response, and position 0 is what decode_response treats
// as a status.
constexpr std::array<std::string_view, 2> RESPONSE_TAGS = {"status", "error"};
// Positions are the case numbers in read_tunnel. write_tunnel spells the same words out itself, so
// a change here must be made there too.
constexpr std::array<std::string_view, 4> TUNNEL_TAGS = {"disconnected", "connecting", "connected", "error"};

// ---- writing -------------------------------------------------------------

void write_tunnel(Writer &w, const Tunnel &t) {
  // The state and the fields of the chosen alternative share one flat object, for example
  // {"state":"error","message":"..."}. The visitor only adds to the object opened here, and it is
  // closed after the visit.
  w.begin_object().key("state");
  std::visit(Overload{
                 [&](const Tunnel::Disconnected &) { w.string("disconnected"); },
                 [&](const Tunnel::Connecting &) { w.string("connecting"); },
                 [&](const Tunnel::Connected &c) {
                   w.string("connected").key("relay").string(c.relay);
                   w.key("country").string(c.country).key("city").string(c.city);
                 },
                 [&](const Tunnel::Error &e) { w.string("error").key("message").string(e.message); },
             },
             t.value);
  w.end_object();
}

// ---- reading -------------------------------------------------------------

Result<Tunnel> read_tunnel(const Context &ctx, const Value &v) {
  auto tag = json::read_tag(ctx, v, "state", TUNNEL_TAGS, "Tunnel");
  if (!tag) return std::move(tag).take_error();
  switch (tag.value()) {
  // The first two states carry no fields, so the tag alone is enough to build them.
  case 0: return Tunnel{Tunnel::Disconnected{}};
  case 1: return Tunnel{Tunnel::Connecting{}};
  case 2: {
    // The reader fills this local through references, and it is moved into the result only once
    // finish() has succeeded. A partly filled struct never leaves the function; the other readers
    // here work the same way.
    Tunnel::Connected c;
    auto r = ObjectReader(ctx, v, "struct variant Tunnel::Connected")

                 .required("relay", c.relay)
                 .required("country", c.country)
                 .required("city", c.city)
                 .finish();
    if (!r) return std::move(r).take_error();
    return Tunnel{std::move(c)};
  }
  // Stands for index 3, "error", the only position left in the four tags. A fifth tag would land
  // here too unless it gets its own case.
  default: {
    Tunnel::Error e;
    auto r = ObjectReader(ctx, v, "struct variant Tunnel::Error").required("message", e.message).finish();
    if (!r) return std::move(r).take_error();
    return Tunnel{std::move(e)};
  }
  }
}

Result<Country> read_country(const Context &ctx, const Value &v) {
  Country c;
  auto r = ObjectReader(ctx, v, "struct Country")
               .required("code", c.code)
               .required("name", c.name)
               .required("online", c.online)
               .optional("latency_ms", c.latency_ms)
               .finish();
  if (!r) return std::move(r).take_error();
  return c;
}

Result<Account> read_account(const Context &ctx, const Value &v) {
  Account a;
  auto r = ObjectReader(ctx, v, "struct Account")
               .required("hint", a.hint)
               .required("days_left", a.days_left)
               .required("active", a.active)
               .finish();
  if (!r) return std::move(r).take_error();
  return a;
}

Result<Stats> read_stats(const Context &ctx, const Value &v) {
  Stats s;
  auto r = ObjectReader(ctx, v, "struct Stats")
               .required("connected_since", s.connected_since)
               .required("rx_bytes", s.rx_bytes)
               .required("tx_bytes", s.tx_bytes)
               .finish();
  if (!r) return std::move(r).take_error();
  return s;
}

Result<Status> read_status(const Context &ctx, const Value &v) {
  Status s;
  // Binds read_country to read_array, giving the list the same (context, value) shape as
  // read_tunnel so that nested() can take either.
  auto countries = [](const Context &c, const Value &v) { return json::read_array<Country>(c, v, read_country); };
  // When called from decode_response, v is the root object that also holds the "result" tag,
  // because the status fields are written beside the tag and not in an object of their own.
  auto r = ObjectReader(ctx, v, "struct Status")

               .field("tunnel", true, json::nested(s.tunnel, read_tunnel))
               .field("account", false, json::nullable(s.account, read_account))
               .field("countries", true, json::nested(s.countries, countries))
               .optional("selected_country", s.selected_country)
               .required("kill_switch", s.kill_switch)
               .required("local_network", s.local_network)
               .optional("block_ads", s.block_ads)
               .optional("blocking", s.blocking)
               .field("stats", false, json::nullable(s.stats, read_stats))
               .optional("version", s.version)
               .optional("quantum", s.quantum)
               .finish();
  if (!r) return std::move(r).take_error();
  return s;
}

// Shared by the three requests whose only field is "enabled". Body must have that member and be an
// alternative of Request; name is passed on to the ObjectReader.
template <class Body> Result<Request> request_with_enabled(const Context &ctx, const Value &v, const char *name) {
  Body body;
  auto r = ObjectReader(ctx, v, name).required("enabled", body.enabled).finish();
  if (!r) return std::move(r).take_error();
  return Request{body};
}

} // namespace

// Writes a value only, so inside an object the caller must have written the key first, as
// write_status_fields does.
void write_account(Writer &w, const std::optional<Account> &account) {
  w.optional(account, [](Writer &w, const Account &a) {
    w.begin_object().key("hint").string(a.hint).key("days_left").i64(a.days_left);
    w.key("active").boolean(a.active).end_object();
  });
}

void write_countries(Writer &w, const std::vector<Country> &countries) {
  w.begin_array();
  for (const Country &c : countries) {
    w.begin_object().key("code").string(c.code).key("name").string(c.name).key("online").boolean(c.online);
    // The key is written for every country, whether or not a latency is known.
    w.key("latency_ms").optional(c.latency_ms, [](Writer &w, std::uint32_t ms) { w.u64(ms); });
    w.end_object();
  }
  w.end_array();
}

void write_status_fields(Writer &w, const Status &s, std::optional<std::string_view> tunnel_state) {
  w.key("tunnel");
  if (tunnel_state) {
    w.begin_object().key("state").string(*tunnel_state).end_object();
  } else {
    write_tunnel(w, s.tunnel);
  }
  w.key("account");
  write_account(w, s.account);
  w.key("countries");
  write_countries(w, s.countries);
  w.key("selected_country").optional(s.selected_country, [](Writer &w, const std::string &c) { w.string(c); });
  w.key("kill_switch").boolean(s.kill_switch);
  w.key("local_network").boolean(s.local_network);
  w.key("block_ads").boolean(s.block_ads);
  w.key("blocking").boolean(s.blocking);
  w.key("stats").optional(s.stats, [](Writer &w, const Stats &st) {
    w.begin_object().key("connected_since").u64(st.connected_since);
    w.key("rx_bytes").u64(st.rx_bytes).key("tx_bytes").u64(st.tx_bytes).end_object();
  });
  w.key("version").string(s.version);
  w.key("quantum").boolean(s.quantum);
}

// A Connect with country "se" becomes {"cmd":"connect","country":"se"}, with no line feed at the
// end.
std::string encode_request(const Request &request) {
  Writer w;
  w.begin_object().key("cmd").string(REQUEST_TAGS[request.value.index()]);
  // The generic lambda takes the requests without fields, since an exact match wins over a
  // template. A new request with fields needs its own lambda: without one it still compiles, but
  // only its tag is written.
  std::visit(Overload{
                 [&](const Request::Login &l) { w.key("account_number").string(l.account_number); },
                 [&](const Request::Connect &c) {
                   w.key("country").optional(c.country, [](Writer &w, const std::string &s) { w.string(s); });
                 },
                 [&](const Request::SetKillSwitch &s) { w.key("enabled").boolean(s.enabled); },
                 [&](const Request::SetLocalNetwork &s) { w.key("enabled").boolean(s.enabled); },
                 [&](const Request::SetBlockAds &s) { w.key("enabled").boolean(s.enabled); },
                 [](const auto &) {},
             },
             request.value);
  return w.end_object().take();
}

std::string encode_response(const Response &response) {
  Writer w;
  w.begin_object().key("result").string(RESPONSE_TAGS[response.value.index()]);
  // With no generic lambda here, a new Response alternative fails to compile until it is handled.
  std::visit(Overload{
                 [&](const Response::Status &s) { write_status_fields(w, s.status); },
                 [&](const Response::Error &e) { w.key("message").string(e.message); },
             },
             response.value);
  return w.end_object().take();
}

Result<Request> parse_request(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::move(doc).take_error();
  Context ctx(doc.value());
  // Refers into doc, so doc has to stay alive until the request has been built.
  const Value &v = doc->root;
  auto tag = json::read_tag(ctx, v, "cmd", REQUEST_TAGS, "Request", true);
  if (!tag) return std::move(tag).take_error();
  // Case numbers are positions in REQUEST_TAGS, so "connect" arrives as 3. The default is position
  // 7, "set_block_ads".
  switch (tag.value()) {
  case 0: return Request{Request::Status{}};
  case 1: {
    Request::Login login;
    auto r = ObjectReader(ctx, v, "struct variant Request::Login")

                 .required("account_number", login.account_number)
                 .finish();
    if (!r) return std::move(r).take_error();
    return Request{std::move(login)};
  }
  case 2: return Request{Request::Logout{}};
  case 3: {
    Request::Connect connect;
    auto r = ObjectReader(ctx, v, "struct variant Request::Connect").optional("country", connect.country).finish();
    if (!r) return std::move(r).take_error();
    return Request{std::move(connect)};
  }
  case 4: return Request{Request::Disconnect{}};
  case 5: return request_with_enabled<Request::SetKillSwitch>(ctx, v, "struct variant Request::SetKillSwitch");
  case 6: return request_with_enabled<Request::SetLocalNetwork>(ctx, v, "struct variant Request::SetLocalNetwork");
  default: return request_with_enabled<Request::SetBlockAds>(ctx, v, "struct variant Request::SetBlockAds");
  }
}

Result<Response> decode_response(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::move(doc).take_error();
  Context ctx(doc.value());
  const Value &v = doc->root;
  auto tag = json::read_tag(ctx, v, "result", RESPONSE_TAGS, "Response", true);
  if (!tag) return std::move(tag).take_error();
  // Of the two response tags only "error" is left after this branch, so the code below it needs no
  // further test.
  if (tag.value() == 0) {
    auto status = read_status(ctx, v);
    if (!status) return std::move(status).take_error();
    return Response{Response::Status{std::move(status).value()}};
  }
  Response::Error e;
  auto r = ObjectReader(ctx, v, "struct variant Response::Error").required("message", e.message).finish();
  if (!r) return std::move(r).take_error();
  return Response{std::move(e)};
}

} // namespace tindrell
