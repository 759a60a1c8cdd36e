/*
 * Checks the JSON readers and writers for the API's records, down to the exact error text and
 * column. The relay tests assemble a body from text fragments, change one piece, and compare
 * either the parsed record or the failure reduced to a string by outcome. Writer tests compare
 * whole output texts and then read them back, so reader and writer are held to the same format.
 * The remaining tests do the same for the smaller replies and for the exact bytes of two request
 * bodies.
 */
#include <gtest/gtest.h>

#include <string>

#include "api/records.hpp"

using namespace tindrell;
using namespace tindrell::api;

namespace {

const char *RELAY = R"({"name":"se-got-001","country_code":"se","country_name":"Sweden","city":"Gothenburg",)"
                    R"("host":"185.1.2.3","port":51820,"public_key":"AAAA","online":true})";

// Splices raw JSON text in place of the port number, so the replacement brings its own quotes when
// it is a string, and may add further members after the number. With `443, "extra": 1` the relay
// gets port 443 and one more key. The search relies on 51820 occurring once in RELAY.
std::string relay_with(const std::string &replace_port) {
  std::string r = RELAY;
  r.replace(r.find("51820"), 5, replace_port);
  return r;
}

// `rest` holds one or more complete members without a leading comma, since the comma after the
// relay list is added here.
std::string relays_body(const std::string &relay_list, const std::string &rest) {
  return R"({"relays":[)" + relay_list + "]," + rest + "}";
}

// A bare member without enclosing braces, so that it can be spliced into an object and followed by
// more members.
const std::string DNS = R"("dns":{"ipv4":"10.64.0.1","ipv6":"fc00::1"})";

// Reduces success and failure to one string, so that a table can hold both kinds of expectation in
// a single column.
template <class T> std::string outcome(const Result<T> &r) { return r ? std::string("<ok>") : r.error(); }

struct Case {
  const char *name;
  std::string body;
  std::string cause; // "<ok>", or the failure, placed where the value ends
};

// Record failures are placed at the end of the one-line document.
std::string at_end(const Case &c) {
  // Causes that already carry a position are syntax errors, reported where parsing stopped, and
  // must not get a second position.
  if (c.cause == "<ok>" || c.cause.find(" at line ") != std::string::npos) return c.cause;
  return c.cause + " at line 1 column " + std::to_string(c.body.size());
}

TEST(RelaysReader, Table) {
  // A number written with a fraction or an exponent counts as floating point even when its value
  // is whole: 4e2 is refused as `400.0`. In the trailing row the valid document is 208 characters
  // long, so the blank is column 209 and the extra brace column 210.
  const Case cases[] = {
      {"minimal", relays_body(RELAY, DNS), "<ok>"},
      {"empty list", relays_body("", DNS), "<ok>"},
      {"port 65535", relays_body(relay_with("65535"), DNS), "<ok>"},
      {"port 0", relays_body(relay_with("0"), DNS), "<ok>"},
      {"port 65536", relays_body(relay_with("65536"), DNS), "invalid value: integer `65536`, expected u16"},
      {"port -1", relays_body(relay_with("-1"), DNS), "invalid value: integer `-1`, expected u16"},
      {"port fraction", relays_body(relay_with("443.0"), DNS), "invalid type: floating point `443.0`, expected u16"},
      {"port exponent", relays_body(relay_with("4e2"), DNS), "invalid type: floating point `400.0`, expected u16"},
      {"port string", relays_body(relay_with("\"443\""), DNS), "invalid type: string \"443\", expected u16"},
      {"unknown key kept out", relays_body(relay_with("1, \"weight\": {\"deep\": [1, null]}"), DNS), "<ok>"},
      {"duplicate name", relays_body(R"({"name":"a","name":"a"})", DNS), "duplicate field `name`"},
      {"no dns", relays_body(RELAY, R"("dns_blocking":{"ipv4":"a","ipv6":"b"})"), "missing field `dns`"},
      {"relay not an object", relays_body("42", DNS), "invalid type: integer `42`, expected struct Relay"},
      {"relays not an array", R"({"relays":{},)" + DNS + "}", "invalid type: map, expected a sequence"},
      {"null text", relays_body(R"({"name":null})", DNS), "invalid type: null, expected a string"},
      {"not an object", "[]", "invalid type: sequence, expected struct Relays"},
      {"empty body", "", "EOF while parsing a value at line 1 column 0"},
      {"trailing", relays_body(RELAY, DNS) + " {}", "trailing characters at line 1 column 210"},
      {"trailing whitespace", relays_body(RELAY, DNS) + " \n\t", "<ok>"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(outcome(read_relays(c.body)), at_end(c)) << c.name;
}

TEST(RelaysReader, DepthLimitAppliesToSkippedValues) {
  // Builds n nested arrays, innermost empty. They sit under a key the record has no field for,
  // which shows that a value is held to the depth limit even when it is dropped.
  auto deep = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  // The outer object counts as one level, so 126 arrays fit and 127 do not.
  EXPECT_TRUE(read_relays(R"({"relays":[],)" + DNS + R"(,"x":)" + deep(126) + "}"));
  EXPECT_FALSE(read_relays(R"({"relays":[],)" + DNS + R"(,"x":)" + deep(127) + "}"));
}

TEST(RelaysReader, ReadsFieldsAndDnsBlocking) {
  auto r = read_relays(relays_body(RELAY, DNS));
  ASSERT_TRUE(r) << r.error();
  Relays expected{{Relay{"se-got-001", "se", "Sweden", "Gothenburg", "185.1.2.3", 51820, "AAAA", true}},
                  Dns{"10.64.0.1", "fc00::1"},
                  std::nullopt};
  EXPECT_EQ(*r, expected);

  // An explicit null must give the same record as the missing key did above.
  auto null_blocking = read_relays(relays_body(RELAY, DNS + R"(,"dns_blocking":null)"));
  ASSERT_TRUE(null_blocking);
  EXPECT_EQ(*null_blocking, expected);

  // The two addresses come in reverse order here, so this also shows that fields are matched by
  // key and not by position.
  auto with_blocking =
      read_relays(relays_body(RELAY, DNS + R"(,"dns_blocking":{"ipv6":"fc00::2","ipv4":"10.64.0.2"})"));
  ASSERT_TRUE(with_blocking);
  EXPECT_EQ(with_blocking->dns_blocking, (Dns{"10.64.0.2", "fc00::2"}));
}

TEST(RelaysWriter, KeyOrderNullBlockingAndRoundTrip) {
  // An unknown key is read without effect and gone once written.
  auto r = read_relays(relays_body(relay_with("443, \"extra\": 1"), DNS));
  ASSERT_TRUE(r) << r.error();
  // Passing true selects the indented form with two blanks per level; the default writer further
  // down puts everything on one line.
  json::Writer w(true);
  write_relays(w, *r);
  EXPECT_EQ(w.str(), R"({
  "relays": [
    {
      "name": "se-got-001",
      "country_code": "se",
      "country_name": "Sweden",
      "city": "Gothenburg",
      "host": "185.1.2.3",
      "port": 443,
      "public_key": "AAAA",
      "online": true
    }
  ],
  "dns": {
    "ipv4": "10.64.0.1",
    "ipv6": "fc00::1"
  },
  "dns_blocking": null
})");
  auto back = read_relays(w.str());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *r);

  // The name holds a quote, a backslash and a newline, which must be escaped, while the non-ASCII
  // letter is written as it is. Empty strings and port 0 are written out too, not left out as
  // defaults.
  Relays escaped{{Relay{"a\"b\\c\n", "", "Ö", "", "", 0, "", false}}, Dns{}, Dns{"1", "2"}};
  json::Writer w2;
  write_relays(w2, escaped);
  EXPECT_EQ(w2.str(), R"({"relays":[{"name":"a\"b\\c\n","country_code":"","country_name":"Ö","city":"","host":"",)"
                      R"("port":0,"public_key":"","online":false}],"dns":{"ipv4":"","ipv6":""},)"
                      R"("dns_blocking":{"ipv4":"1","ipv6":"2"}})");
  auto back2 = read_relays(w2.str());
  ASSERT_TRUE(back2);
  EXPECT_EQ(*back2, escaped);
}

// Absent and null both become nullopt, whereas an empty array becomes an empty vector. The
// difference must survive reading, because it separates an account without devices from a reply
// that does not list them.
TEST(MeReader, DevicesAbsentNullEmpty) {
  auto absent = read_me(R"({"expires_at":"2027-01-01T00:00:00Z","active":true})");
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, (Me{"2027-01-01T00:00:00Z", true, std::nullopt}));

  auto null = read_me(R"({"devices":null,"expires_at":"x","active":false})");
  ASSERT_TRUE(null);
  EXPECT_FALSE(null->devices.has_value());

  // The expiry is kept as plain text: a string that is no date is accepted by the reader.
  auto empty = read_me(R"({"devices":[],"expires_at":"not a date","active":false})");
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->devices.has_value());
  EXPECT_TRUE(empty->devices->empty());

  // Only the id of a device is kept, and it is the only key a list entry needs, as the second
  // entry has no name.
  auto listed = read_me(R"({"devices":[{"id":"d1","name":"mac"},{"id":"d2"}],"expires_at":"x","active":true})");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->devices, (std::vector<DeviceId>{{"d1"}, {"d2"}}));
}

TEST(OtherReaders, Table) {
  // Type errors and missing fields are placed at the end of the document, not at the value at
  // fault. This body is 34 characters long, hence column 34, although the string ends at column
  // 33.
  EXPECT_EQ(outcome(read_me(R"({"expires_at":"x","active":"true"})")),
            "invalid type: string \"true\", expected a boolean at line 1 column 34");
  EXPECT_EQ(outcome(read_me(R"({"expires_at":"x","active":true,"devices":[{"id":1}]})")),
            "invalid type: integer `1`, expected a string at line 1 column 53");
  EXPECT_EQ(outcome(read_me(R"({"expires_at":"x","active":true,"devices":[{}]})")),
            "missing field `id` at line 1 column 47");
  EXPECT_EQ(outcome(read_me(R"({"active":true})")), "missing field `expires_at` at line 1 column 15");

  EXPECT_EQ(outcome(read_auth(R"({"access_token":null})")),
            "invalid type: null, expected a string at line 1 column 21");
  EXPECT_EQ(outcome(read_auth(R"({"access_token":"t"} {"access_token":"u"})")),
            "trailing characters at line 1 column 22");
  // White space around the document and an unknown key are both accepted.
  auto auth = read_auth(" {\"access_token\":\"tok\",\"expiry\":5}\n");
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->access_token, "tok");

  auto device = read_device(R"({"id":"d","ipv4_address":"10.1.2.3","ipv6_address":"fc00::3","pubkey":"k"})");
  ASSERT_TRUE(device);
  EXPECT_EQ(*device, (Device{"d", "10.1.2.3", "fc00::3"}));
  EXPECT_EQ(outcome(read_device(R"({"id":"d","ipv4_address":"10.1.2.3"})")),
            "missing field `ipv6_address` at line 1 column 36");

  auto error = read_api_error(R"({"error":{"message":"Too many devices","code":"MAX"}})");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->error.message, "Too many devices");
  EXPECT_EQ(outcome(read_api_error(R"({"message":"x"})")), "missing field `error` at line 1 column 15");
  // The missing field belongs to the inner object, yet the column is again the length of the whole
  // body, 12.
  EXPECT_EQ(outcome(read_api_error(R"({"error":{}})")), "missing field `message` at line 1 column 12");
  EXPECT_EQ(outcome(read_api_error(R"({"error":"x"})")),
            "invalid type: string \"x\", expected struct ApiErrorBody at line 1 column 13");
  // A reply that is not JSON at all fails in the parser, so the position is the first character
  // and not the end.
  EXPECT_EQ(outcome(read_api_error("<html></html>")), "expected value at line 1 column 1");
}

TEST(RequestBodies, ExactBytes) {
  const std::string key = "m7Yx0wXb7yqyVyWvqUyc8pQu6bF5TG0C2vXh6Qm8Gm0=";
  // Base64 of 32 bytes takes 44 characters; the assertion guards against a mistyped literal.
  ASSERT_EQ(key.size(), 44u);
  EXPECT_EQ(device_key_body(key), "{\n  \"public_key\": \"" + key + "\"\n}");
  EXPECT_EQ(account_body("1234567890123456"), "{\n  \"account_number\": \"1234567890123456\"\n}");
}

} // namespace
