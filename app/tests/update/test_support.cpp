/*
 * Builds what the updater tests work on: throwaway directories and files, keys and signatures made
 * with libsodium, manifests as structs or JSON, and a runner that starts no real program. A signed
 * manifest is made by filling in its fields, signing the text derived from them and storing the
 * signature as base64. The JSON writer takes raw values, so tests can also produce broken
 * manifests with it.
 */
#include "test_support.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sodium.h>

#include "tindrell/json.hpp"

namespace tindrell::app::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tindrell-test-XXXXXX").string();
  // mkdtemp overwrites the X characters in place, so it needs the string's own writable buffer.
  char *made = ::mkdtemp(pattern.data());
  if (!made) std::abort();
  path_ = made;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The overload with an error code reports failure without throwing a filesystem error out of the
  // destructor.
  std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::filesystem::path &path, std::string_view bytes, bool executable) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the bytes before the mode changes.
  out.close();
  if (executable)
    std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec);
}

std::string read_file(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> list_dir(const std::filesystem::path &path) {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(path))
    names.push_back(entry.path().filename());
  // Directory iteration has no fixed order, so sorting makes the list comparable.
  std::sort(names.begin(), names.end());
  return names;
}

TestKey::TestKey() {
  // sodium_init returns 1 when it has already run, so only a negative result is a failure and many
  // keys can be made in one process.
  if (sodium_init() < 0) std::abort();
  crypto_sign_keypair(pk_, sk_);
}

std::string TestKey::public_base64() const { return base64(std::string_view(reinterpret_cast<const char *>(pk_), 32)); }

std::string TestKey::sign_base64(std::string_view message) const {
  unsigned char sig[64];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char *>(message.data()), message.size(), sk_);
  return base64(std::string_view(reinterpret_cast<const char *>(sig), 64));
}

std::string base64(std::string_view bytes) {
  // The length macro counts the terminating NUL: 2 bytes need 4 characters plus 1, so the buffer
  // starts at 5 and is cut to 4 below.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1); // the terminating NUL
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[32];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
  // 64 digits and the NUL that sodium_bin2hex writes.
  char hex[65];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

std::string manifest_json(const std::vector<std::pair<std::string, std::string>> &members) {
  std::string out = "{";
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i) out += ", ";
    // Names are escaped here, but values go in unchanged. Repeated names are kept, which allows
    // duplicate fields.
    json::append_quoted(out, members[i].first);
    out += ": " + members[i].second;
  }
  return out + "}";
}

RawManifest signed_manifest(const TestKey &key, std::string version, std::string sha256, std::uint64_t size) {
  RawManifest m{"macos-app", std::move(version), std::move(sha256), size, ""};
  // Signed last, because the text is derived from the fields set above.
  m.manifest_signature = key.sign_base64(signed_manifest_text(m));
  return m;
}

std::string to_json(const RawManifest &m) {
  auto q = [](const std::string &s) {
    std::string out;
    json::append_quoted(out, s);
    return out;
  };
  return manifest_json({{"artifact", q(m.artifact)},
                        {"version", q(m.version)},
                        {"sha256", q(m.sha256)},
                        {"size", std::to_string(m.size)},
                        {"manifest_signature", q(m.manifest_signature)}});
}

FakeRunner::Answer FakeRunner::run(const ProgramSpec &spec) {
  // Recorded before the lookup, so a call to a program without a script is seen too. Such a call
  // fails as a missing file would.
  calls.push_back({spec.program, spec.args, spec.out == ProgramOutput::capture, spec.out_limit, false});
  auto it = scripts.find(spec.program);
  if (it == scripts.end()) return ProgramFailure{ProgramFailure::Step::start, ENOENT};
  return it->second(spec.args);
}

Result<void, ProgramFailure> FakeRunner::start(const std::string &program, const std::vector<std::string> &args) {
  // Succeeds without consulting the scripts.
  calls.push_back({program, args, false, std::nullopt, true});
  return {};
}

} // namespace tindrell::app::test
