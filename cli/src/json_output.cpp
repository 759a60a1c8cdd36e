#include "json_output.hpp"

#include "tindrell/json.hpp"

namespace tindrell::cli {
namespace {

using json::Writer;

template <class... F> struct Overload : F... { using F::operator()...; };
template <class... F> Overload(F...) -> Overload<F...>;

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
    w.key("latency_ms").optional(c.latency_ms, [](Writer &w, std::uint32_t ms) { w.u64(ms); });
    w.end_object();
  }
  w.end_array();
}

void write_tunnel(Writer &w, const Tunnel &t) {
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

} // namespace

std::string status_json(const Status &s, bool pretty) {
  Writer w(pretty);
  w.begin_object().key("tunnel");
  write_tunnel(w, s.tunnel);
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
  return w.end_object().take();
}

std::string countries_json(const std::vector<Country> &countries) {
  Writer w(true);
  write_countries(w, countries);
  return w.take();
}

std::string account_json(const std::optional<Account> &account) {
  Writer w(true);
  write_account(w, account);
  return w.take();
}

} // namespace tindrell::cli
