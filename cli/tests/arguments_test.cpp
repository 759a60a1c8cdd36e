/*
 * Checks scan_arguments with two tables, one of command lines it must split into words and flags
 * and one it must refuse with a usage error.
 */
#include <gtest/gtest.h>

#include "arguments.hpp"

using namespace tindrell::cli;

// The flags are found before or after the words. Help and version options turn into ordinary words
// at their own place, so `status --help` yields the words status and help, and a lone dash stays a
// word.
TEST(Arguments, OptionsStandAnywhere) {
  struct Case {
    std::vector<std::string> args;
    // Holds the words, then the JSON flag, then the watch flag.
    CommandLine expected;
  } cases[] = {
      {{}, {{}, false, false}},
      {{"--json"}, {{}, true, false}},
      {{"status", "--json"}, {{"status"}, true, false}},
      {{"--json", "status"}, {{"status"}, true, false}},
      {{"-w", "status"}, {{"status"}, false, true}},
      {{"--watch", "--json"}, {{}, true, true}},
      {{"-h"}, {{"help"}, false, false}},
      {{"status", "--help"}, {{"status", "help"}, false, false}},
      {{"-V", "x"}, {{"version", "x"}, false, false}},
      {{"--version"}, {{"version"}, false, false}},
      {{"connect", "-"}, {{"connect", "-"}, false, false}},
      {{"login", "1234", "5678"}, {{"login", "1234", "5678"}, false, false}},
  };
  for (const auto &c : cases) {
    auto r = scan_arguments(c.args);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r.value(), c.expected);
  }
}

// Options are matched whole and with their case: `-se` is not split into letters, and `--JSON` is
// not `--json`.
TEST(Arguments, RefusedArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-x"}, "unknown option -x"},
      {{"status", "--jsn"}, "unknown option --jsn"},
      {{"connect", "-se"}, "unknown option -se"},
      {{"--JSON"}, "unknown option --JSON"},
      {{"connect", "sw\xff"}, "an argument is not valid UTF-8"},
  };
  for (const auto &c : cases) {
    auto r = scan_arguments(c.args);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error(), usage_error(c.message));
  }
}
