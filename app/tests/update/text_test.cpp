/*
 * Pins the bundle's file name and the path of its VERSION file.
 */
#include <gtest/gtest.h>

#include "update/constants.hpp"

using namespace tindrell::app;

TEST(BundleNames, FromTheBrand) {
  EXPECT_EQ(bundle_file_name(), "tindrell.app");
  EXPECT_EQ(archive_version_file(), "tindrell.app/Contents/Resources/VERSION");
}
