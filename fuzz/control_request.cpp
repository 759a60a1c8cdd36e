// The service's reader of each control request line.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "support/message_checks.hpp"
#include "tindrell/messages.hpp"

// Runs the raw input through check_message_reader with parse_request as the reader and
// encode_request as the writer that turns a Request back into text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  tindrell::fuzz::check_message_reader<tindrell::Request>(text, tindrell::parse_request, tindrell::encode_request);
  return 0;
}
