/*
 * Checks how adapt_get_answer rewrites a key=value answer, given the current wall time. The table
 * runs whole answers through it and compares the full text, so line order and the closing blank
 * line count as well as the numbers. Handshake times become ages or disappear, and other lines
 * must come through unchanged.
 */
#include "platform/get_answer.hpp"

#include <gtest/gtest.h>

namespace tindrell::platform {
namespace {

struct Case {
  const char *what;
  std::string answer;
  std::string expected;
};

TEST(AdaptGetAnswer, HandshakeTimeBecomesItsAge) {
  // Seconds and nanoseconds; the non-zero 500 lets cases land just before, on and just after the
  // current time.
  const WallTime now{1000, 500};
  const std::string peer = "public_key=22\nendpoint=10.9.9.9:51820\n";
  // Borrow: 1000 s 500 ns minus 990 s 700 ns gives 9 s 999999800 ns. With the nanosecond line
  // absent it counts as 0, so 998 s gives 2 s 500 ns, and both keys are written.
  const Case cases[] = {
      {"no handshake yet: both keys left out",
       peer + "last_handshake_time_sec=0\nlast_handshake_time_nsec=0\n"
              "tx_bytes=0\nrx_bytes=0\nerrno=0\n\n",
       peer + "tx_bytes=0\nrx_bytes=0\nerrno=0\n\n"},
      {"age with a nanosecond borrow", "last_handshake_time_sec=990\nlast_handshake_time_nsec=700\nerrno=0\n\n",
       "last_handshake_time_sec=9\nlast_handshake_time_nsec=999999800\nerrno=0\n\n"},
      {"seconds without nanoseconds", "last_handshake_time_sec=998\nrx_bytes=5\nerrno=0\n\n",
       "last_handshake_time_sec=2\nlast_handshake_time_nsec=500\nrx_bytes=5\nerrno=0\n\n"},
      // Never as fresh: a dead tunnel would pass for a live one until the
      // clock caught up again.
      {"a clock stepped back: no age", "last_handshake_time_sec=2000\nlast_handshake_time_nsec=1\nerrno=0\n\n",
       "errno=0\n\n"},
      {"a handshake 1 ns ahead: no age", "last_handshake_time_sec=1000\nlast_handshake_time_nsec=501\nerrno=0\n\n",
       "errno=0\n\n"},
      {"a handshake right now", "last_handshake_time_sec=1000\nlast_handshake_time_nsec=500\nerrno=0\n\n",
       "last_handshake_time_sec=0\nlast_handshake_time_nsec=0\nerrno=0\n\n"},
      {"unreadable time is dropped", "last_handshake_time_sec=x\nlast_handshake_time_nsec=1\nerrno=0\n\n",
       "errno=0\n\n"},
      {"each peer on its own",
       "public_key=aa\nlast_handshake_time_sec=999\nlast_handshake_time_nsec=500\n"
       "public_key=bb\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=0\nerrno=0\n\n",
       "public_key=aa\nlast_handshake_time_sec=1\nlast_handshake_time_nsec=0\npublic_key=bb\nerrno=0\n\n"},
      {"private key and other lines untouched", "private_key=11\nlisten_port=1\nerrno=0\n\n",
       "private_key=11\nlisten_port=1\nerrno=0\n\n"},
  };
  // The label is printed on failure, and the remaining cases still run.
  for (const auto &c : cases)
    EXPECT_EQ(adapt_get_answer(c.answer, now).view(), c.expected) << c.what;
}

} // namespace
} // namespace tindrell::platform
