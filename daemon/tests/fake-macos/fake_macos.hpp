// The fake macOS tools for tests: a private folder with a link per tool, put
// first on PATH for the life of the object. See README.md.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#ifndef FAKE_MACOS_SCRIPT
#error "FAKE_MACOS_SCRIPT must name the fake-macos script"
#endif

namespace tindrell::fakes {

class FakeMacos {
public:
  // Every tool the service may start; none of them may reach the real one.
  static constexpr const char *TOOLS[] = {"route",       "ifconfig", "netstat", "networksetup",
                                          "dscacheutil", "killall",  "pfctl",   "ping"};

  FakeMacos() {
    char tmpl[] = "/tmp/fake-macos-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ / "bin");
    // Root's search passes over a folder that others may write, whatever the umask.
    std::filesystem::permissions(dir_ / "bin", std::filesystem::perms(0755));
    std::filesystem::create_directories(dir_ / "answers");
    for (const char *tool : TOOLS)
      std::filesystem::create_symlink(FAKE_MACOS_SCRIPT, dir_ / "bin" / tool);
    const char *path = std::getenv("PATH");
    old_path_ = path ? path : "";
    const char *old_dir = std::getenv("FAKE_MACOS_DIR");
    if (old_dir) old_dir_ = old_dir;
    ::setenv("PATH", ((dir_ / "bin").string() + ":" + old_path_).c_str(), 1);
    ::setenv("FAKE_MACOS_DIR", dir_.c_str(), 1);
  }
  ~FakeMacos() {
    ::setenv("PATH", old_path_.c_str(), 1);
    if (old_dir_)
      ::setenv("FAKE_MACOS_DIR", old_dir_->c_str(), 1);
    else
      ::unsetenv("FAKE_MACOS_DIR");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  FakeMacos(const FakeMacos &) = delete;
  FakeMacos &operator=(const FakeMacos &) = delete;

  // What a command line prints and how it exits. `nth` (from 1) answers only
  // that occurrence of the line; 0 answers every one without its own answer.
  // A command line of just the program answers all its calls.
  void answer(const std::vector<std::string> &argv, const std::string &out, const std::string &err = "", int status = 0,
              int nth = 0) {
    std::string base = key(argv);
    if (nth > 0) base += "." + std::to_string(nth);
    auto at = dir_ / "answers" / base;
    write(at.string() + ".stdout", out);
    write(at.string() + ".stderr", err);
    write(at.string() + ".status", std::to_string(status) + "\n");
  }

  // The `nth` call of the command line (from 1; 0: every call) kills its
  // caller with SIGKILL once it has answered: a crash right after the tool
  // did its work.
  void kill_caller(const std::vector<std::string> &argv, int nth = 0) {
    std::string base = key(argv);
    if (nth > 0) base += "." + std::to_string(nth);
    write((dir_ / "answers" / base).string() + ".kill", "");
  }

  // The command line (or the program alone) sleeps this many seconds before
  // it answers.
  void delay(const std::vector<std::string> &argv, double seconds) {
    write((dir_ / "answers" / key(argv)).string() + ".sleep", std::to_string(seconds) + "\n");
  }

  // Every call so far, program first.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(dir_ / "log");
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> argv;
      std::size_t start = 0;
      for (;;) {
        auto tab = line.find('\t', start);
        argv.push_back(line.substr(start, tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
      }
      out.push_back(std::move(argv));
    }
    return out;
  }

  // The standard input of call `index` (from 0), when it had a "-" argument.
  std::string input_of(std::size_t index) const {
    std::ifstream in(dir_ / ("stdin." + std::to_string(index + 1)), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  const std::filesystem::path &dir() const { return dir_; }

private:
  static std::string key(const std::vector<std::string> &argv) {
    std::string line;
    for (std::size_t i = 0; i < argv.size(); ++i) {
      if (i) line += ' ';
      line += argv[i];
    }
    for (char &c : line) {
      bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
      if (!keep) c = '_';
    }
    return line;
  }
  static void write(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

  std::filesystem::path dir_;
  std::string old_path_;
  std::optional<std::string> old_dir_;
};

} // namespace tindrell::fakes
