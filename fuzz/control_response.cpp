// The clients' reader of the service's answer line.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "support/message_checks.hpp"
#include "tindrell/messages.hpp"

// Runs the raw input through check_message_reader, pairing decode_response with encode_response,
// so reader and writer of a Response are exercised together.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  tindrell::fuzz::check_message_reader<tindrell::Response>(text, tindrell::decode_response, tindrell::encode_response);
  return 0;
}
