#include <gtest/gtest.h>

#include "update/constants.hpp"
#include "update/text.hpp"

using namespace tindrell::app;
using namespace tindrell::app::updater;

TEST(Utf8Lossy, ReplacesEachBrokenSequenceOnce) {
  EXPECT_EQ(utf8_lossy("plain \xC3\xA9"), "plain \xC3\xA9");
  EXPECT_EQ(utf8_lossy("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  // A truncated three-byte sequence is one replacement, the next byte kept.
  EXPECT_EQ(utf8_lossy("\xE2\x82"
                       "x"),
            "\xEF\xBF\xBD"
            "x");
  // Surrogates and overlong forms are invalid from their first byte on.
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("\xF0\x9F\x98"), "\xEF\xBF\xBD");
}

TEST(TrimBlanks, BothEndsOnly) {
  EXPECT_EQ(trim_blanks(" \t0.8.0\r\n"), "0.8.0");
  EXPECT_EQ(trim_blanks("0. 8\n\n"), "0. 8");
  EXPECT_EQ(trim_blanks(" \r\n\v\f"), "");
}

TEST(BundleNames, FromTheBrand) {
  EXPECT_EQ(bundle_file_name(), "tindrell.app");
  EXPECT_EQ(archive_version_file(), "tindrell.app/Contents/Resources/VERSION");
}
