/*
 * Loads the ML-KEM vectors from the JSON file in the source tree into plain structs. A file that
 * cannot be read, parsed or matched to the expected fields throws, so no test runs on a partial
 * list.
 */
#include "vectors.hpp"

#include "test_support.hpp"
#include "tindrell/json.hpp"

#include <stdexcept>

namespace tindrell::crypto::test {

std::vector<MlKemVector> load_mlkem_vectors() {
  std::string text = read_file(source_path("daemon/tests/crypto/data/mlkem1024_vectors.json"));
  auto doc = json::parse(text);
  if (!doc) throw std::runtime_error(doc.error());
  json::Context ctx(*doc);
  std::vector<MlKemVector> out;
  // Points into doc, which must stay alive until the loop below is done.
  const json::Value *cases = nullptr;
  json::ObjectReader top(ctx, doc->root, "vectors");
  top.field("cases", true, [&](const json::Context &, const json::Value &v) -> Result<void> {
    cases = &v;
    return {};
  });
  if (auto r = top.finish(); !r) throw std::runtime_error(r.error());
  // Checked before the loop, which dereferences both the pointer and the array.
  if (!cases || !cases->array()) throw std::runtime_error("cases is not an array");
  for (const auto &item : *cases->array()) {
    MlKemVector v;
    json::ObjectReader r(ctx, item, "vector");
    r.required("seed", v.seed).required("message", v.message).required("flip_bit", v.flip_bit);
    r.required("ek_sha3_256", v.ek_sha3_256).required("dk_sha3_256", v.dk_sha3_256);
    r.required("ct_sha3_256", v.ct_sha3_256).required("ss", v.ss).required("rejected_ss", v.rejected_ss);
    // Read errors for the whole item surface here, before the vector is added.
    if (auto done = r.finish(); !done) throw std::runtime_error(done.error());
    out.push_back(std::move(v));
  }
  return out;
}

} // namespace tindrell::crypto::test
