// The service's reader of its own state file, which it reads back at every
// start and which `tindrell unblock` edits as root.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "main/state_file.hpp"
#include "support/message_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  using tindrell::daemon::Store;
  tindrell::fuzz::check_message_reader<Store>(text, tindrell::daemon::decode_store, tindrell::daemon::encode_store,
                                              tindrell::fuzz::Layout::Pretty);
  return 0;
}
