// The service's readers of the control plane's answer bodies. Every input
// goes to all five readers; the records without a writer of their own (the
// service only reads them) are written here in the control plane's form.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/records.hpp"
#include "support/message_checks.hpp"

using namespace tindrell;
using tindrell::json::Writer;

namespace {

std::string write_auth(const api::Auth &a) {
  return Writer().begin_object().key("access_token").string(a.access_token).end_object().take();
}

std::string write_me(const api::Me &m) {
  Writer w;
  w.begin_object().key("expires_at").string(m.expires_at).key("active").boolean(m.active).key("devices");
  w.optional(m.devices, [](Writer &w, const std::vector<api::DeviceId> &ids) {
    w.begin_array();
    for (const api::DeviceId &id : ids)
      w.begin_object().key("id").string(id.id).end_object();
    w.end_array();
  });
  return w.end_object().take();
}

std::string write_device(const api::Device &d) {
  Writer w;
  w.begin_object().key("id").string(d.id);
  w.key("ipv4_address").string(d.ipv4_address).key("ipv6_address").string(d.ipv6_address);
  return w.end_object().take();
}

std::string write_relays(const api::Relays &r) {
  Writer w;
  api::write_relays(w, r);
  return w.take();
}

std::string write_api_error(const api::ApiError &e) {
  Writer w;
  w.begin_object().key("error").begin_object().key("message").string(e.error.message).end_object();
  return w.end_object().take();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  fuzz::check_message_reader<api::Auth>(text, api::read_auth, write_auth);
  fuzz::check_message_reader<api::Me>(text, api::read_me, write_me);
  fuzz::check_message_reader<api::Device>(text, api::read_device, write_device);
  fuzz::check_message_reader<api::Relays>(text, api::read_relays, write_relays);
  fuzz::check_message_reader<api::ApiError>(text, api::read_api_error, write_api_error);
  return 0;
}
