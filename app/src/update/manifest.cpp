/*
 * Turns the manifest's JSON text into an UpdateInfo in two steps: read_manifest parses it into a
 * RawManifest, and check_manifest tests that and hands on the three fields an install needs. The
 * signature covers a text rebuilt from the parsed fields, not the JSON itself, so spacing and key
 * order in the JSON do not affect it.
 */
#include "update/manifest.hpp"

#include <algorithm>

#include "tindrell/json.hpp"
#include "tindrell/version.hpp"
#include "update/constants.hpp"
#include "update/signature.hpp"

namespace tindrell::app {
namespace {

bool is_lower_hex_digest(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

} // namespace

Result<RawManifest> read_manifest(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) return std::move(doc).take_error();
  json::Context ctx(doc.value());
  RawManifest m;
  auto r = json::ObjectReader(ctx, doc->root, "struct RawManifest")
               .required("artifact", m.artifact)
               .required("version", m.version)
               .required("sha256", m.sha256)
               .required("size", m.size)
               .required("manifest_signature", m.manifest_signature)
               .finish();
  if (!r) return std::move(r).take_error();
  return m;
}

std::string signed_manifest_text(const RawManifest &manifest) {
  std::string text;
  text.append(UPDATE_SIGNING_CONTEXT).append("\n");
  // The constant is written, not the manifest's own field, which check_manifest has already found
  // equal to it.
  text.append("artifact=").append(UPDATE_ARTIFACT).append("\n");
  text.append("version=").append(manifest.version).append("\n");
  text.append("sha256=").append(manifest.sha256).append("\n");
  text.append("size=").append(std::to_string(manifest.size)).append("\n");
  return text;
}

Result<UpdateInfo> check_manifest(const RawManifest &manifest, std::string_view public_key,
                                  std::string_view app_version) {
  if (manifest.artifact != UPDATE_ARTIFACT)
    return fail("manifest is for " + manifest.artifact + ", not " + std::string(UPDATE_ARTIFACT));
  // Comes before the signed text is built: a digest held to hex digits cannot bring in a line feed
  // and so an extra line. Size 0 is refused, LARGEST_ARCHIVE itself accepted.
  if (!is_valid_version(manifest.version) || !is_lower_hex_digest(manifest.sha256) || manifest.size < 1 ||
      manifest.size > LARGEST_ARCHIVE)
    return fail("malformed manifest");
  std::string text = signed_manifest_text(manifest);
  auto key = decode_public_key(public_key);
  if (!key) return fail("bad update key");
  auto sig_bytes = decode_base64(manifest.manifest_signature);
  // The copy below fills a fixed array of 64 bytes; a longer input would run past its end.
  if (!sig_bytes || sig_bytes->size() != 64) return fail("bad signature");
  Signature sig;
  std::copy(sig_bytes->begin(), sig_bytes->end(), sig.begin());
  if (!verify_manifest_signature(*key, sig, text)) return fail("signature does not match: update refused");
  // A valid signature is not enough: an older manifest keeps its signature, and installing it
  // would be a downgrade.
  if (!is_newer_version(manifest.version, app_version))
    return fail(manifest.version + " is not newer than " + std::string(app_version));
  return UpdateInfo{manifest.version, manifest.sha256, manifest.size};
}

} // namespace tindrell::app
