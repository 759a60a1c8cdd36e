#include "crypto/sha3.hpp"

#include <memory>
#include <openssl/evp.h>

namespace tindrell::crypto {
namespace {

// Fetched once: an implicit fetch on every call costs more than hashing a
// short input. The handles live as long as the process.
const EVP_MD *fetched(const char *name) { return EVP_MD_fetch(nullptr, name, nullptr); }

struct CtxFree {
  void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};

bool digest(const EVP_MD *md, std::initializer_list<ByteView> input, std::span<std::uint8_t> out, bool xof) {
  if (md == nullptr) return false;
  // Freeing the context clears the sponge state, which may hold secrets.
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return false;
  for (ByteView piece : input)
    if (!piece.empty() && EVP_DigestUpdate(ctx.get(), piece.data(), piece.size()) != 1) return false;
  if (xof) return EVP_DigestFinalXOF(ctx.get(), out.data(), out.size()) == 1;
  unsigned int len = 0;
  return EVP_DigestFinal_ex(ctx.get(), out.data(), &len) == 1 && len == out.size();
}

} // namespace

bool sha3_256(std::initializer_list<ByteView> input, std::span<std::uint8_t, 32> out) {
  static const EVP_MD *md = fetched("SHA3-256");
  return digest(md, input, out, false);
}

bool sha3_512(std::initializer_list<ByteView> input, std::span<std::uint8_t, 64> out) {
  static const EVP_MD *md = fetched("SHA3-512");
  return digest(md, input, out, false);
}

bool shake128(std::initializer_list<ByteView> input, std::span<std::uint8_t> out) {
  static const EVP_MD *md = fetched("SHAKE128");
  return digest(md, input, out, true);
}

bool shake256(std::initializer_list<ByteView> input, std::span<std::uint8_t> out) {
  static const EVP_MD *md = fetched("SHAKE256");
  return digest(md, input, out, true);
}

} // namespace tindrell::crypto
