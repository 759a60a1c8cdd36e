/*
 * Pins how SecretText grows, shrinks, copies and moves, and that its hex encoder agrees with the
 * plain one. Several checks look past the text itself, at the buffer's address, its capacity and a
 * byte beyond the end.
 */
#include "crypto/secret_text.hpp"

#include <gtest/gtest.h>

#include "crypto/hex.hpp"

namespace tindrell::crypto {
namespace {

TEST(SecretText, AppendsWithinItsReservationWithoutMovingAndBeyondItWithoutLoss) {
  // "private_key=" is exactly 12 characters, so it fills the reservation and the next append has
  // to grow.
  SecretText text = SecretText::reserved(12);
  const char *buffer = text.view().data();
  text += "private_key=";
  EXPECT_EQ(text.view().data(), buffer);
  EXPECT_EQ(text.capacity(), 12u);
  text += "abc";
  text += '\n';
  EXPECT_EQ(text.view(), "private_key=abc\n");
  // 12 + 3 + 1 = 16 characters are now held.
  EXPECT_GE(text.capacity(), 16u);
}

TEST(SecretText, ErasesFromEitherEndAndClears) {
  SecretText text("line one\nline two\n");
  text.erase_front(9);
  EXPECT_EQ(text.view(), "line two\n");
  text.erase_back(1);
  EXPECT_EQ(text.view(), "line two");
  // Looks one past the end, where the newline was, to see that it was overwritten.
  EXPECT_EQ(text.view().data()[text.size()], '\0') << "the dropped end is not wiped";
  // Asking for more than is there empties the text.
  text.erase_back(100);
  EXPECT_TRUE(text.empty());
  text += "line three";
  text.erase_front(100);
  EXPECT_TRUE(text.empty());
  text += "again";
  text.clear();
  EXPECT_EQ(text.view(), "");
  // Clearing keeps the buffer for later appends.
  EXPECT_GT(text.capacity(), 0u);
}

TEST(SecretText, CopiesAreIndependentAndMovesLeaveTheSourceEmpty) {
  SecretText original("key");
  SecretText copy = original;
  copy += "s";
  EXPECT_EQ(original.view(), "key");
  EXPECT_EQ(copy.view(), "keys");
  SecretText moved = std::move(copy);
  EXPECT_EQ(moved.view(), "keys");
  EXPECT_TRUE(copy.empty()); // NOLINT(bugprone-use-after-move): a moved-from text is empty
  copy = moved;
  EXPECT_EQ(copy, moved);
  SecretText empty;
  EXPECT_EQ(empty.view(), "");
  EXPECT_EQ(SecretText(""), empty);
}

TEST(SecretText, HexEncodingMatchesThePlainOne) {
  // Covers a leading zero and both sides of the sign bit.
  const std::uint8_t bytes[] = {0x00, 0x7f, 0x80, 0xff, 0x12};
  EXPECT_EQ(hex_encode_secret(bytes).view(), hex_encode(bytes));
  EXPECT_EQ(hex_encode_secret({}).view(), "");
}

} // namespace
} // namespace tindrell::crypto
