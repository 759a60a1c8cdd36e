/*
 * Turns opening at login on and off by creating or deleting one property list in the home folder.
 * The file's presence is the whole state: login_item_enabled does not read its contents. The check
 * and the change both take their path from login_item_path, so they agree on the file. Turning on
 * builds the text in memory, makes the folder, then writes; no step reports an error to the
 * caller.
 */
#include "core/login_item.hpp"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

#include "core/bundle.hpp"
#include "core/constants.hpp"
#include "core/text.hpp"
#include "tindrell/utf8.hpp"

namespace tindrell::app {
namespace {

std::optional<std::string> home_folder(const Environment &env) { return env.get("HOME"); }

// Homes "/Users/a" and "/Users/a/" give the same path, with one slash before Library.
std::string launch_agent_path(const std::string &home, std::string_view label) {
  // An empty HOME gives a path relative to the working folder.
  std::string prefix = home.empty() ? std::string() : (home.back() == '/' ? home : home + "/");
  return prefix + "Library/LaunchAgents/" + std::string(label) + ".plist";
}

// One pass over the input, so the ampersand of an added entity is not escaped again. Quotes and
// '>' pass unchanged, which suits element text but not attribute values.
std::string xml_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void write_file(const std::string &path, const std::string &text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return;
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // write may take fewer bytes than asked, so the loop goes on with what is left.
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

} // namespace

std::optional<std::string> login_item_path(const Environment &env) {
  auto home = home_folder(env);
  if (!home) return std::nullopt;
  return launch_agent_path(*home, LOGIN_ITEM_LABEL);
}

bool login_item_enabled(const Environment &env) {
  auto path = login_item_path(env);
  return path && path_exists(*path);
}

std::string login_item_plist(std::string_view bundle_path) {
  std::string text;
  text += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  text +=
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  text += "<plist version=\"1.0\">\n";
  text += "<dict>\n";
  text += "  <key>Label</key><string>" + std::string(LOGIN_ITEM_LABEL) + "</string>\n";
  text += "  <key>ProgramArguments</key><array><string>/usr/bin/open</string><string>" +
          xml_escape(lossy_utf8(bundle_path)) + "</string></array>\n";
  text += "  <key>RunAtLoad</key><true/>\n";
  text += "</dict>\n";
  text += "</plist>\n";
  return text;
}

void set_login_item(const Environment &env, bool on, const std::optional<std::string> &bundle) {
  auto path = login_item_path(env);
  if (!path) return;
  if (!on) {
    ::unlink(path->c_str());
    return;
  }
  if (!bundle) return;
  std::string text = login_item_plist(*bundle);
  std::filesystem::path folder = std::filesystem::path(*path).parent_path();
  if (!folder.empty()) {
    // With an error code the call does not throw on a file system error; if the folder is still
    // missing, the open in write_file fails.
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
  }
  write_file(*path, text);
}

// The running bundle is looked up only for turning on, since deleting needs just the path.
void set_login_item(const Environment &env, bool on) { set_login_item(env, on, on ? app_bundle_path() : std::nullopt); }

void remove_legacy_login_item(const Environment &env) {
  auto home = home_folder(env);
  if (!home) return;
  ::unlink(launch_agent_path(*home, LEGACY_LOGIN_ITEM_LABEL).c_str());
}

} // namespace tindrell::app
