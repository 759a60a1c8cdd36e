// The update manifest "latest.json": its strict reading, the text its
// signature covers, and the checks that turn it into an UpdateInfo.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tindrell/result.hpp"
#include "update/update_info.hpp"

namespace tindrell::app {

struct RawManifest {
  std::string artifact;
  std::string version;
  std::string sha256;
  std::uint64_t size = 0;
  std::string manifest_signature;
  bool operator==(const RawManifest &) const = default;
};

// All five keys required, in any order; other keys skipped; a key given
// twice, a value of another JSON type or anything but whitespace after the
// object refused.
Result<RawManifest> read_manifest(std::string_view body);

// The five lines the signature covers, each ended by a line feed.
std::string signed_manifest_text(const RawManifest &manifest);

// Artifact, form, key, signature and version, in that order; the first
// failing check gives the error. `public_key` is base64 as compiled in.
Result<UpdateInfo> check_manifest(const RawManifest &manifest, std::string_view public_key,
                                  std::string_view app_version);

} // namespace tindrell::app
