// Shared kit of the updater tests: temporary trees, a test-made signing key,
// signed manifests and a scripted program runner.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tindrell/testing/scripted_runner.hpp"
#include "update/manifest.hpp"
#include "update/run_tool.hpp"

namespace tindrell::app::test {

class TempDir {
public:
  TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  ~TempDir();
  const std::filesystem::path &path() const { return path_; }

private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path &path, std::string_view bytes, bool executable = false);
std::string read_file(const std::filesystem::path &path);
std::vector<std::string> list_dir(const std::filesystem::path &path);

// A key pair made by the test; the private half never leaves the process.
class TestKey {
public:
  TestKey();
  std::string public_base64() const;
  std::string sign_base64(std::string_view message) const;

private:
  unsigned char pk_[32];
  unsigned char sk_[64];
};

std::string base64(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

// A manifest object with the given members written in order, values as raw JSON.
std::string manifest_json(const std::vector<std::pair<std::string, std::string>> &members);
// A correctly signed manifest for these fields.
RawManifest signed_manifest(const TestKey &key, std::string version, std::string sha256, std::uint64_t size);
std::string to_json(const RawManifest &m);

// Answers each program by its path with a scripted function; records every call.
class FakeRunner final : public ProgramRunner {
public:
  struct Call {
    std::string program;
    std::vector<std::string> args;
    bool capture = true;
    std::optional<std::uint64_t> stdout_limit;
    bool started = false; // start() rather than run()
  };
  using Answer = Result<ProgramResult, ProgramFailure>;
  using Script = std::function<Answer(const std::vector<std::string> &args)>;

  std::map<std::string, Script> scripts;
  std::vector<Call> calls;

  Answer run(const ProgramSpec &spec) override;
  Result<void, ProgramFailure> start(const std::string &program, const std::vector<std::string> &args) override;
};

using tindrell::testing::exited;

} // namespace tindrell::app::test
