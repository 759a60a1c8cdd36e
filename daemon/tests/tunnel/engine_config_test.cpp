/*
 * Checks the text exchanged with a WireGuard engine over its socket, in both directions. The
 * fixture tests run real requests against a fake engine serving a fresh temporary directory: a
 * scripted raw answer goes in first, then a request is made and its parsed lines, its error or the
 * recorded request text is compared. The remaining tests need no socket and call the parsing,
 * summing, config-building and key-checking functions directly on fixed input.
 */
#include "tunnel/engine_config.hpp"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_engine.hpp"

namespace tindrell::tunnel {
namespace {

using fakes::FakeEngineFactory;
using fakes::FakeEngineScript;
using ::testing::ElementsAre;

// Parentheses matter: braces would pick the initializer-list constructor and give two characters
// instead of 64.
const std::string KEY_A(64, 'a');
const std::string KEY_B(64, 'b');
const std::string KEY_C(64, 'c');

class EngineConfigTest : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so the template has to be a writable string, and it
    // holds the real path afterwards.
    std::string templ = (std::filesystem::temp_directory_path() / "engine-config.XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    // Socket paths are formed by plain concatenation, as in dir_ + "utun11.sock", so the slash has
    // to be part of dir_.
    dir_ = templ + "/";
    factory_ = std::make_unique<FakeEngineFactory>(dir_);
    auto engine = factory_->create("utun10", 2);
    ASSERT_TRUE(engine.ok()) << engine.error();
    engine_ = std::move(*engine);
  }
  void TearDown() override {
    // The engine goes before the factory that made it, and the directory both worked in goes last.
    engine_.reset();
    factory_.reset();
    std::filesystem::remove_all(dir_);
  }
  void answer_raw(std::string raw) {
    factory_->script([&](FakeEngineScript &s) { s.raw_answers.push_back(std::move(raw)); });
  }

  std::string dir_;
  std::unique_ptr<FakeEngineFactory> factory_;
  std::unique_ptr<platform::Engine> engine_;
};

TEST_F(EngineConfigTest, RequestAnswers) {
  struct Case {
    const char *raw;
    std::optional<std::vector<std::string>> lines;
    std::string error;
  };
  // The first errno line ends the answer: whatever follows it is dropped, and without one even
  // complete a=1 lines count as no answer. Only the value 0 means success, an empty value does
  // not. A carriage return before the newline is stripped, and a blank line ahead of errno is kept
  // as an empty entry.
  const Case cases[] = {
      {"a=1\nb=2\nerrno=0\n\n", std::vector<std::string>{"a=1", "b=2"}, ""},
      {"errno=1\n\n", std::nullopt, "wireguard rejected the request (errno 1)"},
      {"errno=-22\n\n", std::nullopt, "wireguard rejected the request (errno -22)"},
      {"errno=\n", std::nullopt, "wireguard rejected the request (errno )"},
      {"a=1\nb=2\n", std::nullopt, "no answer from wireguard device"},
      {"", std::nullopt, "no answer from wireguard device"},
      {"a=1\r\n\r\nerrno=0\r\n\r\n", std::vector<std::string>{"a=1", ""}, ""},
      {"a=1\nerrno=0", std::vector<std::string>{"a=1"}, ""},
      {"errno=0\nlater=1\n", std::vector<std::string>{}, ""},
  };
  for (const auto &c : cases) {
    answer_raw(c.raw);
    auto got = wg_request(dir_, "utun10", "get=1");
    if (c.lines) {
      ASSERT_TRUE(got.ok()) << c.raw << ": " << got.error();
      std::vector<std::string> lines;
      for (const auto &line : *got)
        lines.emplace_back(line.view());
      EXPECT_EQ(lines, *c.lines) << c.raw;
    } else {
      ASSERT_FALSE(got.ok()) << c.raw;
      EXPECT_EQ(got.error(), c.error) << c.raw;
    }
  }
}

TEST_F(EngineConfigTest, WhatGoesOnTheWire) {
  ASSERT_TRUE(wg_set(dir_, "utun10", "private_key=" + KEY_A + "\n").ok());
  ASSERT_TRUE(wg_get(dir_, "utun10").ok());
  // wg_set puts set=1 in front and adds one newline as the closing blank line, so the config
  // passed in must already end its own last line.
  EXPECT_THAT(factory_->request_texts(), ElementsAre("set=1\nprivate_key=" + KEY_A + "\n\n", "get=1\n"));
}

TEST_F(EngineConfigTest, UnreachableSocketNamesThePath) {
  // SetUp created only utun10, so there is no socket file here and the connection itself fails.
  auto got = wg_get(dir_, "utun11");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), dir_ + "utun11.sock: No such file or directory (os error 2)");
  answer_raw("errno=5\n\n");
  auto set = wg_set(dir_, "utun10", "x=1\n");
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error(), "wireguard rejected the request (errno 5)");
}

TEST(ParseEngineStats, Table) {
  struct Case {
    const char *what;
    std::vector<std::string_view> lines;
    EngineStats expected;
  };
  // Whole seconds move out of the nanoseconds: 1 s and 2500000000 ns give 3 s and 500000000 ns.
  // Seconds stop at the 64-bit maximum, while byte counters wrap: 2 + 18446744073709551615 gives
  // 1. A value that can't be read, such as 4294967296 nanoseconds, is passed over without
  // disturbing the others.
  const Case cases[] = {
      {"before the first handshake", {"rx_bytes=10", "tx_bytes=20"}, {10, 20, std::nullopt}},
      {"seconds without nanoseconds", {"last_handshake_time_sec=7"}, {0, 0, HandshakeAge{7, 0}}},
      {"both", {"last_handshake_time_sec=7", "last_handshake_time_nsec=+42"}, {0, 0, HandshakeAge{7, 42}}},
      {"unreadable seconds skipped",
       {"last_handshake_time_sec=x", "last_handshake_time_sec=", "last_handshake_time_sec=-1",
        "last_handshake_time_sec=9"},
       {0, 0, HandshakeAge{9, 0}}},
      {"unreadable nanoseconds skipped",
       {"last_handshake_time_sec=1", "last_handshake_time_nsec=+", "last_handshake_time_nsec=-",
        "last_handshake_time_nsec=4294967296", "last_handshake_time_nsec=3"},
       {0, 0, HandshakeAge{1, 3}}},
      {"nanoseconds carried into seconds",
       {"last_handshake_time_sec=1", "last_handshake_time_nsec=2500000000"},
       {0, 0, HandshakeAge{3, 500000000}}},
      {"carry at the top saturates",
       {"last_handshake_time_sec=18446744073709551615", "last_handshake_time_nsec=4000000000"},
       {0, 0, HandshakeAge{18446744073709551615u, 0}}},
      {"nanoseconds alone mean nothing", {"last_handshake_time_nsec=5"}, {0, 0, std::nullopt}},
      {"counters of every peer add up",
       {"rx_bytes=1", "tx_bytes=2", "rx_bytes=3", "tx_bytes=x", "tx_bytes=18446744073709551615"},
       {4, 1, std::nullopt}},
  };
  for (const auto &c : cases)
    EXPECT_EQ(parse_engine_stats(c.lines), c.expected) << c.what;
}

TEST(SumCounters, Table) {
  EXPECT_EQ(sum_counters({}, "rx_bytes="), 0u);
  // 5 + 6 = 11: a leading plus is accepted, a leading space is not, and the prefix has to match up
  // to its equals sign.
  EXPECT_EQ(sum_counters({"rx_bytes=5", "rx_bytes=+6", "rx_bytes= 7", "rx_bytesX=9", "tx_bytes=3"}, "rx_bytes="), 11u);
}

TEST(PeerConfigText, WithAndWithoutPresharedKey) {
  // A null engine is enough because building the text never talks to it.
  Engine engine{nullptr, "utun10", std::nullopt};
  const std::string plain = "replace_peers=true\npublic_key=" + KEY_B +
                            "\nendpoint=192.0.2.1:51820\npersistent_keepalive_interval=25\n"
                            "replace_allowed_ips=true\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\n";
  EXPECT_EQ(peer_config_text(engine, KEY_B, "192.0.2.1", 51820).view(), plain);
  engine.preshared_key = crypto::SecretText(KEY_C);
  // The preshared key line has to come after public_key, since WireGuard applies peer settings to
  // the peer named last.
  EXPECT_EQ(peer_config_text(engine, KEY_B, "192.0.2.1", 443).view(),
            "replace_peers=true\npublic_key=" + KEY_B + "\npreshared_key=" + KEY_C +
                "\nendpoint=192.0.2.1:443\npersistent_keepalive_interval=25\n"
                "replace_allowed_ips=true\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\n");
}

// The buffer is sized once: a text that grew would have left a copy of the
// key in the buffer it outgrew.
TEST(PrivateKeyConfig, KeyLineThenTheRestInOneBuffer) {
  struct Case {
    std::string rest;
  };
  for (const Case &c : {Case{""}, Case{"replace_peers=true\npublic_key=" + KEY_B + "\n"}}) {
    const crypto::SecretText config = private_key_config(KEY_A, c.rest);
    EXPECT_EQ(config.view(), "private_key=" + KEY_A + "\n" + c.rest);
    // With an empty rest that is exactly 12 + 64 + 1 = 77 characters.
    EXPECT_EQ(config.capacity(), config.size()) << c.rest;
  }
}

TEST(IsHexKey, OnlySixtyFourLowerCaseHexDigits) {
  EXPECT_TRUE(is_hex_key(KEY_A));
  EXPECT_TRUE(is_hex_key("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(is_hex_key(std::string(63, 'a')));
  EXPECT_FALSE(is_hex_key(std::string(65, 'a')));
  EXPECT_FALSE(is_hex_key(std::string(64, 'A')));
  // The length is a valid 64 here, so only the check of each character rejects it. Keys are pasted
  // into line-based config text, where a newline would start another setting.
  EXPECT_FALSE(is_hex_key(std::string(63, 'a') + "\n"));
  EXPECT_FALSE(is_hex_key(std::string(32, 'a') + "\nendpoint=1.2.3.4:5\n"));
}

} // namespace
} // namespace tindrell::tunnel
