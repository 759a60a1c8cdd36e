/*
 * Temporary folders, file helpers and fake programs for the tests. A fake program is a shell
 * script in a temporary folder placed in front of PATH, which changes the environment of the whole
 * process until the object is destroyed.
 */
#include "harness.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>

namespace tindrell::cli::testing {

TempDir::TempDir() {
  char tmpl[] = "/tmp/tindrell-cli-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened reads as empty, so calls() returns no entries for a program that
// never ran.
std::string read_file(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

FakePrograms::FakePrograms() {
  const char *path = std::getenv("PATH");
  old_path_ = path ? path : "";
  // The old PATH stays behind the folder, so programs that are not faked are still found.
  std::string next = dir_.path().string() + ":" + old_path_;
  ::setenv("PATH", next.c_str(), 1);
}

FakePrograms::~FakePrograms() { ::setenv("PATH", old_path_.c_str(), 1); }

void FakePrograms::add_script(const std::string &name, const std::string &body) {
  auto file = dir_ / name;
  auto log = dir_ / (name + ".log");
  // Logs before the body runs, so a call is recorded even if the body fails.
  write_file(file, "#!/bin/sh\necho \"$*\" >> '" + log.string() + "'\n" + body + "\n");
  ::chmod(file.c_str(), 0755);
}

void FakePrograms::add(const std::string &name, const std::string &output, int status) {
  // The output stands in single quotes in the script and so must not contain one itself.
  add_script(name, "printf '%s' '" + output + "'\nexit " + std::to_string(status));
}

std::vector<std::string> FakePrograms::calls(const std::string &name) const {
  std::vector<std::string> lines;
  std::istringstream in(read_file(dir_ / (name + ".log")));
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

} // namespace tindrell::cli::testing
