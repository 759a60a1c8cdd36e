/*
 * Builds the JSON texts by passing a Writer to the shared message writers and taking the finished
 * string.
 */
#include "json_output.hpp"

#include "tindrell/json.hpp"

namespace tindrell::cli {

using json::Writer;

// Opens and closes the object itself, since write_status_fields adds only the members.
std::string status_json(const Status &s, bool pretty) {
  Writer w(pretty);
  w.begin_object();
  write_status_fields(w, s);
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
