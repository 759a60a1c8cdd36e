/*
 * Covers the two layers of quoting around a script that runs as administrator: shell_quote makes
 * one shell word of a text, and run_admin_script escapes the finished script and wraps it in an
 * AppleScript command. A real bash checks the first layer, a recording AppBridge the second.
 */
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "update/admin_script.hpp"
#include "update/run_tool.hpp"

using namespace tindrell::app;
using namespace tindrell::app::test;

namespace {

// Escapes for an AppleScript string, where only the backslash and the double quote are special;
// single quotes pass through unchanged.
std::string escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

} // namespace

TEST(ShellQuote, OneWordWhateverTheText) {
  EXPECT_EQ(shell_quote(""), "''");
  EXPECT_EQ(shell_quote("/Applications/My App.app"), "'/Applications/My App.app'");
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
  // Run through a real shell, every hostile text comes back unchanged as one argument.
  tindrell::SystemProgramRunner runner;
  for (std::string text : {"a b", "it's", "$(touch /nonexistent)", "`x`", "\"; rm -rf /\"", "a\nb", "*", "'\\''"}) {
    // printf repeats its format for each argument, so a text split into two words would show up as
    // an extra bar: "a|b|" instead of "a b|".
    auto r = run_tool(runner, "/bin/bash", {"-c", "printf '%s|' " + shell_quote(text)}, {});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->out, text + "|");
  }
}

TEST(RunAdminScript, WrapsTheEscapedScriptAndMapsFailureToCancelled) {
  std::vector<std::string> seen;
  std::optional<std::string> answer = "";
  AppBridge bridge;
  bridge.applescript_escape = escape;
  bridge.run_osascript = [&](const std::string &script) {
    seen.push_back(script);
    return answer;
  };
  ASSERT_TRUE(run_admin_script("echo \"hi\" \\ 'x'", bridge));
  EXPECT_EQ(seen.back(), "do shell script \"echo \\\"hi\\\" \\\\ 'x'\" with administrator privileges");
  // An empty optional stands for an osascript call that failed.
  answer.reset();
  auto r = run_admin_script("true", bridge);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Cancelled.");
}
