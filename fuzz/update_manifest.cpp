// The update manifest from the product website, read before its signature is
// checked: an accepted body is one object with the five keys, nothing but
// whitespace after it, and written back it reads to the same record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/check.hpp"
#include "tindrell/json.hpp"
#include "update/manifest.hpp"

using namespace tindrell;
using tindrell::fuzz::check;

namespace {

std::string write_manifest(const app::RawManifest &m) {
  json::Writer w;
  w.begin_object().key("artifact").string(m.artifact).key("version").string(m.version);
  w.key("sha256").string(m.sha256).key("size").u64(m.size);
  w.key("manifest_signature").string(m.manifest_signature).end_object();
  return w.take();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char *>(data), size);
  auto manifest = app::read_manifest(body);
  auto doc = json::parse(body);
  if (!manifest) {
    if (!doc) check(manifest.error() == doc.error(), "a syntax failure is the reader's own text", manifest.error());
    return 0;
  }
  check(doc.ok() && doc->root.object() != nullptr, "an accepted manifest is one JSON object");
  check(fuzz::only_blanks_after(body, doc->end), "only whitespace follows an accepted manifest");

  std::string written = write_manifest(*manifest);
  auto again = app::read_manifest(written);
  check(again.ok() && *again == *manifest, "a manifest written back reads to the same record", written);

  return 0;
}
