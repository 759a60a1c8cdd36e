// The committed ML-KEM-1024 vectors made by the independent implementation
// (tools/node/mlkem-ref.mjs fixture 12). Digests keep the file small.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tindrell::crypto::test {

struct MlKemVector {
  std::string seed, message;
  std::uint64_t flip_bit = 0;
  std::string ek_sha3_256, dk_sha3_256, ct_sha3_256, ss, rejected_ss;
};

std::vector<MlKemVector> load_mlkem_vectors();

} // namespace tindrell::crypto::test
