/*
 * Tests the JSON requests and responses in both directions. Golden strings fix the bytes the
 * encoders write, tables of hand-written text fix what the readers accept and how they word and
 * place a failure, and random records check that decoding undoes encoding. request_error and
 * response_error reduce a read to one string, which expected rebuilds from a cause and a column.
 * status_with supplies a valid status answer around the part under test.
 */
#include <gtest/gtest.h>

#include <random>

#include "tindrell/messages.hpp"

using namespace tindrell;

namespace {

// Fills the optional members of Status and pairs a country that has a latency with one that has
// none, so the golden text shows both a number and a null. rx_bytes is the largest uint64, which a
// detour through a double would round up to 2^64.
Status full_status() {
  Status s;
  s.tunnel = Tunnel::Connected{"se-got-wg-001", "Sweden", "Gothenburg"};
  s.account = Account{"1234", 30, true};
  s.countries = {Country{"se", "Sweden", true, 12}, Country{"de", "Germany", false, std::nullopt}};
  s.selected_country = "se";
  s.kill_switch = true;
  s.local_network = false;
  s.block_ads = true;
  s.blocking = false;
  s.stats = Stats{1700000000, 18446744073709551615ull, 42};
  s.version = "0.7.1";
  s.quantum = true;
  return s;
}

// A request that was read gives the same marker that expected passes through unchanged, so one
// table can mix accepted and refused text.
std::string request_error(std::string_view text) {
  auto r = parse_request(text);
  return r ? std::string("<ok>") : r.error();
}

std::string response_error(std::string_view text) {
  auto r = decode_response(text);
  return r ? std::string("<ok>") : r.error();
}

// Field failures are placed where the whole message ends.
constexpr int END = -1;
// Adds the position to a cause. With END the column is the byte length of the text:
// {"cmd":"login"} has 15 bytes, so its missing field is expected at column 15. The line is fixed
// at 1, so a row that is to fail must not have a line break before the point of failure.
std::string expected(const std::string &text, const std::string &cause, int column) {
  if (cause == "<ok>") return cause;
  std::size_t col = column == END ? text.size() : static_cast<std::size_t>(column);
  return cause + " at line 1 column " + std::to_string(col);
}

// A minimal valid status answer with the given extra members spliced in.
std::string status_with(std::string_view tunnel, std::string_view extra = "", std::string_view countries = "[]") {
  // The pieces go in as raw JSON, so extra has to bring its own leading comma, and a piece can
  // have the wrong type or repeat a key on purpose.
  return std::string(R"({"result":"status","tunnel":)") + std::string(tunnel) + R"(,"countries":)" +
         std::string(countries) + R"(,"kill_switch":true,"local_network":false)" + std::string(extra) + "}";
}

} // namespace

TEST(Messages, RequestsHaveGoldenBytes) {
  // Each row is checked in both directions. Connect without a country is written with an explicit
  // null, not by leaving the key out.
  struct Case {
    Request request;
    const char *json;
  } cases[] = {
      {Request::Status{}, R"({"cmd":"status"})"},
      {Request::Login{"1234 5678 9012 3456"}, R"({"cmd":"login","account_number":"1234 5678 9012 3456"})"},
      {Request::Logout{}, R"({"cmd":"logout"})"},
      {Request::Connect{}, R"({"cmd":"connect","country":null})"},
      {Request::Connect{"se"}, R"({"cmd":"connect","country":"se"})"},
      {Request::Disconnect{}, R"({"cmd":"disconnect"})"},
      {Request::SetKillSwitch{true}, R"({"cmd":"set_kill_switch","enabled":true})"},
      {Request::SetLocalNetwork{false}, R"({"cmd":"set_local_network","enabled":false})"},
      {Request::SetBlockAds{true}, R"({"cmd":"set_block_ads","enabled":true})"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(encode_request(c.request), c.json);
    auto back = parse_request(c.json);
    // Ends the test on a failed read, because value() below needs a result.
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back.value(), c.request);
  }
}

TEST(Messages, ResponsesHaveGoldenBytes) {
  // The whole text is compared, so the order of the members counts too: adding, moving or renaming
  // a field in the encoder changes this string.
  EXPECT_EQ(encode_response(Response::Status{full_status()}),
            R"({"result":"status","tunnel":{"state":"connected","relay":"se-got-wg-001","country":"Sweden",)"
            R"("city":"Gothenburg"},"account":{"hint":"1234","days_left":30,"active":true},"countries":[)"
            R"({"code":"se","name":"Sweden","online":true,"latency_ms":12},)"
            R"({"code":"de","name":"Germany","online":false,"latency_ms":null}],"selected_country":"se",)"
            R"("kill_switch":true,"local_network":false,"block_ads":true,"blocking":false,"stats":)"
            R"({"connected_since":1700000000,"rx_bytes":18446744073709551615,"tx_bytes":42},"version":"0.7.1",)"
            R"("quantum":true})");
  // A default Status still writes all its keys: the empty optionals become null and the country
  // list an empty array.
  EXPECT_EQ(encode_response(Response::Status{Status{}}),
            R"({"result":"status","tunnel":{"state":"disconnected"},"account":null,"countries":[],)"
            R"("selected_country":null,"kill_switch":false,"local_network":false,"block_ads":false,)"
            R"("blocking":false,"stats":null,"version":"","quantum":false})");
  // The line break in the message has to come out as a backslash and an n, and days_left may be
  // negative.
  Status other;
  other.tunnel = Tunnel::Error{"line\nbreak \"quoted\""};
  other.account = Account{"0000", -3, false};
  std::string prefix = R"({"result":"status","tunnel":{"state":"error","message":"line\nbreak \"quoted\""},)"
                       R"("account":{"hint":"0000","days_left":-3,)";
  // Only the start is compared, up to days_left; the members after it are covered by the two full
  // texts above.
  EXPECT_EQ(encode_response(Response::Status{other}).substr(0, prefix.size()), prefix);
  EXPECT_EQ(encode_response(Response::Error{"not allowed"}), R"({"result":"error","message":"not allowed"})");
}

TEST(Messages, ReaderRules) {
  // Trouble with the value or repetition of the tag is placed where it was met: 21 is the end of
  // the second "cmd" key, 15 the end of "Status", 8 the digit 5, and 7 the colon before the array.
  // A missing tag and failures of other fields carry the end of the message. The tag may come
  // last, and until it is known the other fields cannot be judged.
  struct Case {
    std::string text, cause; // "<ok>" when the read succeeds
    int column = END;
  } cases[] = {
      // keys in any order, the tag anywhere
      {R"({"enabled":true,"cmd":"set_block_ads"})", "<ok>"},
      {R"({"country":"se","cmd":"connect","client_version":"9.9"})", "<ok>"},
      {R"({"cmd":"status","extra":{"deep":[1,{"x":null}]}})", "<ok>"},
      {"{\"cmd\":\"status\"}  \n", "<ok>"},
      // the tag
      {R"({"cmd":"status","cmd":"status"})", "duplicate field `cmd`", 21},
      {R"({"cmd":"Status"})",
       "unknown variant `Status`, expected one of `status`, `login`, `logout`, `connect`, "
       "`disconnect`, `set_kill_switch`, `set_local_network`, `set_block_ads`",
       15},
      {R"({"enabled":true})", "missing field `cmd`"},
      {R"({"cmd":5})", "invalid type: integer `5`, expected variant identifier", 8},
      {R"({"cmd":["status"]})", "invalid type: sequence, expected variant identifier", 7},
      {R"(["status"])", "invalid type: sequence, expected internally tagged enum Request"},
      // fields
      {R"({"cmd":"login"})", "missing field `account_number`"},
      {R"({"cmd":"login","account_number":1234})", "invalid type: integer `1234`, expected a string"},
      {R"({"cmd":"set_kill_switch","enabled":true,"enabled":true})", "duplicate field `enabled`"},
      {R"({"cmd":"set_kill_switch","enabled":null})", "invalid type: null, expected a boolean"},
      {R"({"cmd":"set_kill_switch"})", "missing field `enabled`"},
      {R"({"cmd":"connect","country":7})", "invalid type: integer `7`, expected a string"},
      // framing
      {R"({"cmd":"status"}{"cmd":"status"})", "trailing characters", 17},
      {"", "EOF while parsing a value", 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(request_error(c.text), expected(c.text, c.cause, c.column)) << c.text;

  // Leaving the country out reads the same as the null that the encoder writes.
  auto connect = parse_request(R"({"cmd":"connect"})");
  ASSERT_TRUE(connect);
  EXPECT_EQ(connect.value(), Request{Request::Connect{}});
}

TEST(Messages, StatusReaderRules) {
  // Unlike "cmd", the "state" tag inside the tunnel is reported at the end of the message even
  // when it is unknown or repeated. A number of the wrong kind is an invalid type, such as 5.0 for
  // a u64. A whole number outside the range is an invalid value, such as -1 for a u32 or 2^63 for
  // an i64, one above its maximum. A null version is refused, although the key may be left out.
  struct Case {
    std::string text, cause;
    int column = END;
  } cases[] = {
      {status_with(R"({"state":"connecting","relay":"x"})"), "<ok>"},
      {status_with(R"({"relay":"r","country":"c","city":"x","state":"connected"})"), "<ok>"},
      {status_with(R"({"state":"connected","relay":"r","country":"c"})"), "missing field `city`"},
      {status_with(R"({"state":"disconnected"})", R"(,"tunnel":{"state":"connecting"})"), "duplicate field `tunnel`"},
      {status_with(R"({"state":"disconnected"})", "", R"([{"code":"se","online":true}])"), "missing field `name`"},
      {status_with(R"({"state":"disconnected"})", "", R"([7])"), "invalid type: integer `7`, expected struct Country"},
      {status_with(R"({"state":"disconnected"})", "", "{}"), "invalid type: map, expected a sequence"},
      {status_with(R"("connected")"), "invalid type: string \"connected\", expected internally tagged enum Tunnel"},
      {status_with(R"({"state":"gone"})"),
       "unknown variant `gone`, expected one of `disconnected`, `connecting`, `connected`, `error`"},
      {status_with(R"({"state":"disconnected","state":"disconnected"})"), "duplicate field `state`"},
      {status_with(R"({})"), "missing field `state`"},
      {status_with(R"({"state":"disconnected"})", "", R"([{"code":"se","name":"S","online":true,"latency_ms":-1}])"),
       "invalid value: integer `-1`, expected u32"},
      {status_with(R"({"state":"disconnected"})", R"(,"stats":{"connected_since":1,"rx_bytes":2})"),
       "missing field `tx_bytes`"},
      {status_with(R"({"state":"disconnected"})", R"(,"stats":{"connected_since":1,"rx_bytes":5.0,"tx_bytes":1})"),
       "invalid type: floating point `5.0`, expected u64"},
      {status_with(R"({"state":"disconnected"})", R"(,"version":null)"), "invalid type: null, expected a string"},
      {status_with(R"({"state":"disconnected"})", R"(,"account":{"hint":"1","days_left":9223372036854775808,)"
                                                  R"("active":true})"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"result":"status","tunnel":{"state":"disconnected"},"kill_switch":true,"local_network":false})",
       "missing field `countries`"},
      {R"({"result":"error"})", "missing field `message`"},
      {R"({"result":"status"} {"result":"status"})", "trailing characters", 21},
  };
  // In the last row the first object lacks its required fields, yet the text after it is what gets
  // reported, at column 21: the syntax of the whole text is settled before its fields.
  for (const auto &c : cases)
    EXPECT_EQ(response_error(c.text), expected(c.text, c.cause, c.column)) << c.text;
}

TEST(Messages, DepthLimitHoldsInsideSkippedKeys) {
  // Puts the given number of nested arrays under an unknown key. The object around them is one
  // more level, so 126 makes 127 levels in all.
  auto with_extra = [](int depth) {
    return R"({"cmd":"status","newer_client":)" + std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']') + "}";
  };
  EXPECT_EQ(request_error(with_extra(126)), "<ok>");
  std::string deep = with_extra(127);
  // find gives a zero-based index, here 31, so adding 127 gives the one-based column of the 127th
  // bracket, 158. A depth failure is placed at that bracket, not at the end of the message.
  EXPECT_EQ(request_error(deep), "recursion limit exceeded at line 1 column " + std::to_string(deep.find('[') + 127));
}

TEST(Messages, AbsentOptionalStatusFieldsTakeDefaults) {
  // Apart from the tag, only the tunnel, the countries, kill_switch and local_network are given.
  // The line break after the message must be accepted too.
  auto r = decode_response(status_with(R"({"state":"disconnected"})") + "\n");
  ASSERT_TRUE(r) << r.error();
  const Status &s = r.value().get<Response::Status>()->status;
  EXPECT_FALSE(s.account);
  EXPECT_FALSE(s.selected_country);
  EXPECT_FALSE(s.block_ads);
  EXPECT_FALSE(s.blocking);
  EXPECT_FALSE(s.stats);
  EXPECT_EQ(s.version, "");
  EXPECT_FALSE(s.quantum);

  // Result last, unknown keys at every level.
  std::string reordered =
      R"({"tunnel":{"city":"c","relay":"r","country":"x","state":"connected","since":1},"countries":[{"name":"S",)"
      R"("code":"se","online":false,"flag":"x"}],"kill_switch":false,"local_network":true,"future":[[]],"result":"status"})";
  auto back = decode_response(reordered);
  ASSERT_TRUE(back) << back.error();
  const Status &t = back.value().get<Response::Status>()->status;
  // Members are matched by key, not by position: the text gives city, relay, country, while the
  // struct holds relay, country, city.
  EXPECT_EQ(t.tunnel, (Tunnel{Tunnel::Connected{"r", "x", "c"}}));
  // A missing latency_ms reads as no value, and the unknown "flag" key is skipped.
  EXPECT_EQ(t.countries, (std::vector<Country>{Country{"se", "S", false, std::nullopt}}));
}

TEST(Messages, RandomRecordsRoundTrip) {
  // The fixed seed makes each run draw the same records, so a failure can be repeated. The braced
  // initialisers below help with that: their parts are evaluated from left to right, which the
  // arguments of a function call do not guarantee.
  std::mt19937_64 rng(20261217);
  // Joins up to 11 pieces. The non-ASCII piece, a two-byte and a four-byte character, is added
  // whole, because a cut one would be invalid UTF-8, which the parser refuses.
  auto text = [&] {
    std::string s;
    std::size_t n = rng() % 12;
    for (std::size_t i = 0; i < n; ++i) {
      switch (rng() % 4) {
      case 0: s += static_cast<char>(rng() % 0x20); break; // control characters
      case 1: s += "\"\\/\x7f"[rng() % 4]; break;          // characters with escapes
      case 2: s += "\xc3\xa9\xf0\x9f\x98\x80"; break;      // non-ASCII
      default: s += static_cast<char>('a' + rng() % 26);
      }
    }
    return s;
  };
  for (int round = 0; round < 300; ++round) {
    Status s;
    switch (rng() % 4) {
    case 0: s.tunnel = Tunnel::Disconnected{}; break;
    case 1: s.tunnel = Tunnel::Connecting{}; break;
    case 2: s.tunnel = Tunnel::Connected{text(), text(), text()}; break;
    default: s.tunnel = Tunnel::Error{text()};
    }
    // The cast turns draws of 2^63 and above into negative numbers, so days_left is tried with
    // both signs.
    if (rng() % 2) s.account = Account{text(), static_cast<std::int64_t>(rng()), rng() % 2 == 0};
    for (std::size_t i = rng() % 4; i > 0; --i) {
      Country c{text(), text(), rng() % 2 == 0, std::nullopt};
      // Keeps the low 32 bits of the draw, as the field is a u32.
      if (rng() % 2) c.latency_ms = static_cast<std::uint32_t>(rng());
      s.countries.push_back(c);
    }
    if (rng() % 2) s.selected_country = text();
    s.kill_switch = rng() % 2;
    s.local_network = rng() % 2;
    s.block_ads = rng() % 2;
    s.blocking = rng() % 2;
    if (rng() % 2) s.stats = Stats{rng(), rng(), rng()};
    s.version = text();
    s.quantum = rng() % 2;

    Response response = Response::Status{s};
    std::string line = encode_response(response);
    // text() can put a raw line break into the string fields, so this holds only if the encoder
    // escapes it and the message stays on one line.
    ASSERT_EQ(line.find('\n'), std::string::npos);
    auto back = decode_response(line);
    ASSERT_TRUE(back) << back.error() << "\n" << line;
    EXPECT_EQ(back.value(), response);

    // Random text serves as the account number, so neither the encoder nor the reader may trim it
    // or insist on digits.
    Request request = Request::Login{text()};
    auto req = parse_request(encode_request(request));
    ASSERT_TRUE(req) << req.error();
    EXPECT_EQ(req.value(), request);
  }
}
