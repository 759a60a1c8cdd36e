/*
 * Drives the control-plane client against a scripted HTTP server in the same process and checks
 * both sides: what a call returns, and which requests the server recorded. The fixture scripts
 * default answers before a test runs, and a test replaces the answers of a path by scripting it
 * again. The client caches its access token and reads the time through a callback, so moving the
 * fixture's clock ages the token without waiting. The tokens are numbered in the order they are
 * handed out, so a bearer header shows which token request it came from. Tests that reuse the
 * server clear its record between cases, since their checks count requests.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/client.hpp"
#include "fake_control_plane.hpp"

using namespace tindrell;
using namespace tindrell::api;
using ::testing::HasSubstr;
using tindrell::testing::FakeAnswer;
using tindrell::testing::FakeControlPlane;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

namespace {

const std::string ACCOUNT = "1234567890123456";
const std::string ME = R"({"expires_at":"2030-01-01T00:00:00Z","active":true,"devices":[{"id":"d1"}]})";
const std::string RELAYS = R"({"relays":[],"dns":{"ipv4":"10.64.0.1","ipv6":"fc00::1"}})";
const std::string DEVICE = R"({"id":"d1","ipv4_address":"10.1.2.3","ipv6_address":"fc00::3"})";
const std::string PUBLIC_KEY = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// The token goes into the JSON unescaped, so it must hold no quote or backslash.
std::string auth_answer(const std::string &token) { return R"({"access_token":")" + token + R"("})"; }

// A client whose wall clock the test moves.
class ApiClientTest : public ::testing::Test {
protected:
  // Three different tokens in order, so a test can tell a cached token from a fresh one. The last
  // answer scripted for a path is served again when more requests come: the single answer for the
  // account record serves two fetches in the token tests. Some tests call this again by hand to
  // start the tokens over at t1.
  void SetUp() override {
    server.script("/api/v1/auth", {FakeAnswer::json(200, auth_answer("t1")), FakeAnswer::json(200, auth_answer("t2")),
                                   FakeAnswer::json(200, auth_answer("t3"))});
    server.script("/api/v1/me", {FakeAnswer::json(200, ME)});
    server.script("/api/v1/relays", {FakeAnswer::json(200, RELAYS)});
  }

  // The client gets a callback that reads the fixture's clock at the time of the call, not a copy
  // of its value, so a test can move time after the client is built. The callback holds the
  // fixture's address, so the client must not outlive the test.
  ApiClient make_client(std::chrono::milliseconds timeout = 10s) {
    HttpSettings settings;
    settings.timeout = timeout;
    return build_api_client(server.base_url(), settings, [this] { return now; });
  }

  // The Authorization headers seen on one path, in order of arrival. A request without the header
  // yields a marker instead of being skipped, so the length of the result is still the number of
  // requests.
  std::vector<std::string> bearers(std::string_view path) {
    std::vector<std::string> out;
    for (const auto &r : server.requests_to(path))
      out.push_back(r.header("Authorization").value_or("<none>"));
    return out;
  }

  FakeControlPlane server;
  // The quarter second past the full second matters to the token tests: a client that cut its
  // times to whole seconds would give other answers there.
  Clock::time_point now = Clock::time_point{} + 1'800'000'000s + 250ms;
};

// The account number belongs in the body and nowhere else: there is no token yet to send, so the
// Authorization header must be missing altogether, not empty. The body is compared byte for byte,
// line breaks and indentation included.
TEST_F(ApiClientTest, TokenRequestCarriesTheAccountBodyOnly) {
  ApiClient client = make_client();
  auto token = get_token(client, ACCOUNT);
  ASSERT_TRUE(token.ok()) << api_error_text(token.error());
  EXPECT_EQ(*token, "t1");
  auto auth = server.requests_to("/api/v1/auth");
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0].method, "POST");
  EXPECT_EQ(auth[0].body, "{\n  \"account_number\": \"1234567890123456\"\n}");
  EXPECT_EQ(auth[0].header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(auth[0].header("Authorization"), std::nullopt);
}

// The age limit is exclusive, and an age below zero also counts as expired: with the clock set
// back, the real age of the token cannot be known.
TEST_F(ApiClientTest, ReusesTheTokenForLessThan3000Seconds) {
  struct Case {
    const char *what;
    Clock::duration later;
    std::vector<std::string> expected;
  };
  // The first and last cases need sub-second times. Starting at .250, 2999.999 s later is .249 of
  // the 3000th second after, which whole seconds would count as 3000 and refuse. Going back 1 ms
  // stays within the same second, which whole seconds would count as age 0 and reuse.
  const std::vector<Case> cases = {
      {"2999 s later", 2999s + 999ms, {"Bearer t1", "Bearer t1"}},
      {"3000 s later", 3000s, {"Bearer t1", "Bearer t2"}},
      {"clock set back an hour", -3600s, {"Bearer t1", "Bearer t2"}},
      {"clock set back a moment", -1ms, {"Bearer t1", "Bearer t2"}},
  };
  for (const Case &c : cases) {
    // Scripts the tokens anew so that this case begins with t1 again. Clearing the server drops
    // the recorded requests but leaves the scripts in place.
    SetUp();
    server.clear();
    Clock::time_point start = now;
    ApiClient client = make_client();
    ASSERT_TRUE(fetch_me(client, ACCOUNT).ok()) << c.what;
    // The client read the clock when it took the first token, so this step alone decides the age
    // seen by the second fetch.
    now += c.later;
    ASSERT_TRUE(fetch_me(client, ACCOUNT).ok()) << c.what;
    // Put back before the checks, so the next case starts from the same instant and its quarter
    // second.
    now = start;
    EXPECT_EQ(bearers("/api/v1/me"), c.expected) << c.what;
    // Cross-checks the headers: reuse means one token request in total, a refused token means two.
    EXPECT_EQ(server.requests_to("/api/v1/auth").size(), c.expected[1] == "Bearer t1" ? 1u : 2u) << c.what;
  }
}

// Three outcomes of a 401: the second attempt succeeds, it is refused as well, or there is no
// second token to attempt it with. The client, and with it the cached token, is new in each block.
TEST_F(ApiClientTest, RetriesOnceWithAFreshTokenAfter401) {
  const std::string expired = R"({"error":{"message":"token expired"}})";
  {
    // Refused once, then answered: t1 meets the 401, t2 gets the record, and t2 is what stays in
    // the cache.
    server.script("/api/v1/me", {FakeAnswer::json(401, expired), FakeAnswer::json(200, ME)});
    ApiClient client = make_client();
    auto me = fetch_me(client, ACCOUNT);
    ASSERT_TRUE(me.ok()) << api_error_text(me.error());
    EXPECT_EQ(me->expires_at, "2030-01-01T00:00:00Z");
    EXPECT_EQ(bearers("/api/v1/me"), (std::vector<std::string>{"Bearer t1", "Bearer t2"}));
    EXPECT_EQ(server.requests_to("/api/v1/auth").size(), 2u);
    EXPECT_EQ(client.token, "t2");
  }
  {
    SetUp();
    server.clear();
    // One scripted answer, so the 401 repeats for as long as the client asks. Exactly two requests
    // show that the retry is not itself retried, and the second 401 comes back as the error with
    // the server's message.
    server.script("/api/v1/relays", {FakeAnswer::json(401, expired)});
    ApiClient client = make_client();
    auto relays = fetch_relays(client, ACCOUNT);
    ASSERT_FALSE(relays.ok());
    EXPECT_EQ(relays.error(), ApiFailure::server(401, "token expired"));
    EXPECT_EQ(server.requests_to("/api/v1/relays").size(), 2u);
    EXPECT_EQ(server.requests_to("/api/v1/auth").size(), 2u);
  }
  {
    // The second token cannot be had: its failure is the result and the
    // old token is gone.
    SetUp();
    server.clear();
    // The first token request succeeds and the second is refused, so the failure falls between the
    // 401 and the retry.
    server.script("/api/v1/auth", {FakeAnswer::json(200, auth_answer("t1")),
                                   FakeAnswer::json(403, R"({"error":{"message":"Invalid account number"}})")});
    server.script("/api/v1/me", {FakeAnswer::json(401, expired)});
    ApiClient client = make_client();
    auto me = fetch_me(client, ACCOUNT);
    ASSERT_FALSE(me.ok());
    EXPECT_EQ(api_error_text(me.error()), "Invalid account number");
    EXPECT_EQ(client.token, std::nullopt);
    // Without a new token the request is not sent again, least of all with the old one.
    EXPECT_EQ(server.requests_to("/api/v1/me").size(), 1u);
  }
}

// A 500 says nothing against the token, so it stays cached and the request is sent once. The body
// is empty, so the error text falls back to the status.
TEST_F(ApiClientTest, OtherFailuresAreNotRetried) {
  server.script("/api/v1/me", {FakeAnswer::json(500, "")});
  ApiClient client = make_client();
  auto me = fetch_me(client, ACCOUNT);
  ASSERT_FALSE(me.ok());
  EXPECT_EQ(api_error_text(me.error()), "server returned 500");
  EXPECT_EQ(server.requests_to("/api/v1/me").size(), 1u);
  EXPECT_EQ(client.token, "t1");
}

// The message is taken from the body when that reads as an error record; whatever goes wrong in
// reading it, the caller still gets the status, in a fixed wording.
TEST_F(ApiClientTest, WordsErrorAnswersFromTheirBody) {
  struct Case {
    const char *what;
    std::string body;
    std::size_t repeat;
    std::string expected;
  };
  // A doubled message field makes the record unreadable rather than letting one of the two win.
  // The last case repeats a single byte to 10485761, one more than the limit.
  const std::vector<Case> cases = {
      {"error record", R"({"error":{"message":"Too many devices","code":"X"}})", 1, "Too many devices"},
      {"empty body", "", 1, "server returned 403"},
      {"HTML page", "<html><body>Forbidden</body></html>", 1, "server returned 403"},
      {"error without message", R"({"error":{"code":"X"}})", 1, "server returned 403"},
      {"message twice", R"({"error":{"message":"a","message":"a"}})", 1, "server returned 403"},
      {"over 10 MiB", "x", API_BODY_LIMIT + 1, "server returned 403"},
  };
  ApiClient client = make_client();
  for (const Case &c : cases) {
    FakeAnswer answer = FakeAnswer::json(403, c.body);
    answer.repeat = c.repeat;
    server.script("/api/v1/auth", {answer});
    auto token = get_token(client, ACCOUNT);
    ASSERT_FALSE(token.ok()) << c.what;
    EXPECT_EQ(token.error(), ApiFailure::server(403, c.expected)) << c.what;
    EXPECT_EQ(api_error_text(token.error()), c.expected) << c.what;
  }
  // A connection lost while the error body is read.
  FakeAnswer cut = FakeAnswer::json(403, R"({"error":{"message":"cut short"}})");
  // Ten bytes of the body are sent before the connection closes, so the status has arrived but the
  // record is incomplete.
  cut.cut = 10;
  server.script("/api/v1/auth", {cut});
  EXPECT_EQ(get_token(client, ACCOUNT).error(), ApiFailure::server(403, "server returned 403"));

  // A message of exactly the limit is still read.
  std::string padded = R"({"error":{"message":"fits"}})";
  // JSON allows blanks after the value, so the 28 bytes of the record are filled up with 10485732
  // spaces to exactly 10485760 without changing its meaning.
  padded += std::string(API_BODY_LIMIT - padded.size(), ' ');
  server.script("/api/v1/auth", {FakeAnswer::json(403, padded)});
  EXPECT_EQ(api_error_text(get_token(client, ACCOUNT).error()), "fits");
}

// A 200 whose body is not the expected record is reported as a network error and not as a server
// error, since the status itself was a success.
TEST_F(ApiClientTest, UnreadableSuccessIsANetworkError) {
  ApiClient client = make_client();
  server.script("/api/v1/relays", {FakeAnswer::json(200, R"({"relays":[]})")});
  auto relays = fetch_relays(client, ACCOUNT);
  // Column 13 is the closing brace of the 13-byte body: the missing field is noticed when the
  // object ends.
  ASSERT_FALSE(relays.ok());
  EXPECT_EQ(api_error_text(relays.error()),
            "network error: unreadable answer: missing field `dns` at line 1 column 13");

  server.script("/api/v1/auth", {FakeAnswer::json(200, R"({"access_token":null})")});
  // The fetch above left a token in the cache, and get_token would return it without asking the
  // server. The next case needs no such call, because the failed attempt leaves the cache empty.
  forget_token(client);
  auto token = get_token(client, ACCOUNT);
  ASSERT_FALSE(token.ok());
  EXPECT_THAT(api_error_text(token.error()), HasSubstr("network error: unreadable answer: invalid type: null"));
  EXPECT_EQ(client.token, std::nullopt);

  FakeAnswer huge = FakeAnswer::json(200, " ");
  huge.repeat = API_BODY_LIMIT + 1;
  server.script("/api/v1/auth", {huge});
  EXPECT_EQ(api_error_text(get_token(client, ACCOUNT).error()),
            "network error: answer body longer than 10485760 bytes");
}

// Builds a relay answer with the given number of entries, which differ only in their names. The
// comma goes before each entry but the first, so the array is valid JSON for a count of zero or
// one as well.
std::string relay_list_of(std::size_t count) {
  std::string relays;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) relays += ",";
    relays += R"({"name":"r)" + std::to_string(i) +
              R"(","country_code":"SE","country_name":"Sweden","city":"Malmo",)"
              R"("host":"10.0.0.1","port":51820,"public_key":"k","online":true})";
  }
  return R"({"relays":[)" + relays + R"(],"dns":{"ipv4":"10.64.0.1","ipv6":"fc00::1"}})";
}

// Every status carries a list built from the relays and every save writes
// them: a list beyond what any real service lists is refused like any other
// answer that is not the expected record.
TEST_F(ApiClientTest, RelayListsBeyondTheLimitAreRefused) {
  // The cases sit on both sides of the limit and far beyond it. The error names the full length of
  // the list, 40000 in the last case, not the point at which the limit was passed.
  ApiClient client = make_client();
  struct Case {
    std::size_t count;
    bool kept;
  } cases[] = {{RELAY_LIMIT, true}, {RELAY_LIMIT + 1, false}, {40'000, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.count);
    server.script("/api/v1/relays", {FakeAnswer::json(200, relay_list_of(c.count))});
    auto relays = fetch_relays(client, ACCOUNT);
    ASSERT_EQ(relays.ok(), c.kept);
    if (c.kept) {
      EXPECT_EQ(relays->relays.size(), c.count);
    } else {
      EXPECT_EQ(api_error_text(relays.error()), "network error: unreadable answer: a list of " +
                                                    std::to_string(c.count) + " relays, more than the " +
                                                    std::to_string(RELAY_LIMIT) + " kept");
    }
  }
}

// The paths begin with a slash of their own. Were the slashes of the base kept, the request would
// go to a path such as ////api/v1/me, and the count for the expected path would be zero.
TEST_F(ApiClientTest, BaseUrlLosesItsTrailingSlashes) {
  for (std::string suffix : {"", "/", "///"}) {
    server.clear();
    HttpSettings settings;
    ApiClient client = build_api_client(server.base_url() + suffix, settings, [this] { return now; });
    EXPECT_EQ(client.base_url, server.base_url());
    ASSERT_TRUE(fetch_me(client, ACCOUNT).ok()) << suffix;
    EXPECT_EQ(server.requests_to("/api/v1/me").size(), 1u) << suffix;
  }
}

// Two ways to have no server. An empty base is found out when the first URL is used, which is the
// token's and not the account record's, as a fetch needs a token first. A client that was never
// built has a message of its own.
TEST(ClientWithoutServer, EmptyOrMissingBaseUrlFailsAsNetworkError) {
  ApiClient empty = build_api_client("", HttpSettings{}, [] { return Clock::now(); });
  auto me = fetch_me(empty, ACCOUNT);
  ASSERT_FALSE(me.ok());
  EXPECT_EQ(api_error_text(me.error()), "network error: URL \"/api/v1/auth\" does not begin with http:// or https://");

  ApiClient never_built;
  auto relays = fetch_relays(never_built, ACCOUNT);
  ASSERT_FALSE(relays.ok());
  EXPECT_EQ(api_error_text(relays.error()), "network error: the control-plane client is not set up");
}

TEST_F(ApiClientTest, EveryRequestHasADeadline) {
  // The token request is answered and the record request is not, so the time-out strikes after t1
  // was cached.
  server.script("/api/v1/me", {FakeAnswer::never()});
  ApiClient client = make_client(300ms);
  auto me = fetch_me(client, ACCOUNT);
  ASSERT_FALSE(me.ok());
  EXPECT_THAT(api_error_text(me.error()), HasSubstr("network error: "));
  EXPECT_THAT(api_error_text(me.error()), HasSubstr("timed out"));
  EXPECT_EQ(client.token, "t1"); // a network failure leaves the cache alone
}

// These calls take the token as an argument and leave the cache aside: no token request appears
// among the two recorded ones.
TEST_F(ApiClientTest, DeviceRequestsSendTheKeyAndDoNotRetry) {
  server.script("/api/v1/devices", {FakeAnswer::json(201, DEVICE)});
  // A second attempt at the PUT would meet the 200 and succeed, so the reported 401 proves that
  // there was none.
  server.script("/api/v1/devices/d1",
                {FakeAnswer::json(401, R"({"error":{"message":"expired"}})"), FakeAnswer::json(200, DEVICE)});
  ApiClient client = make_client();

  auto registered = register_device(devices_url(client), PUBLIC_KEY, client, "tok");
  ASSERT_TRUE(registered.ok()) << api_error_text(registered.error());
  EXPECT_EQ(*registered, (Device{"d1", "10.1.2.3", "fc00::3"}));

  auto put = put_device_key(device_url(client, "d1"), PUBLIC_KEY, client, "tok");
  ASSERT_FALSE(put.ok());
  EXPECT_EQ(put.error(), ApiFailure::server(401, "expired"));

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/api/v1/devices");
  EXPECT_EQ(seen[1].method, "PUT");
  EXPECT_EQ(seen[1].path, "/api/v1/devices/d1");
  // The registration and the key change share one body format and the same headers; only the
  // method and the path differ.
  for (const auto &r : seen) {
    EXPECT_EQ(r.body, "{\n  \"public_key\": \"" + PUBLIC_KEY + "\"\n}");
    EXPECT_EQ(r.header("Authorization"), "Bearer tok");
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  }
}

// A 404 counts as success because the device is gone, which is what the caller wanted. A 200 is a
// failure even though it is a success status.
TEST_F(ApiClientTest, DeleteAcceptsOnly204And404) {
  ApiClient client = make_client();
  struct Case {
    int status;
    std::string body;
    bool ok;
    std::string text;
  };
  // The error texts come from the status alone: the messages in the 401 and 500 bodies are
  // expected not to appear.
  const std::vector<Case> cases = {
      {204, "", true, ""},
      {404, R"({"error":{"message":"no such device"}})", true, ""},
      {200, "", false, "server returned 200"},
      {401, R"({"error":{"message":"expired"}})", false, "server returned 401"},
      {500, R"({"error":{"message":"broken"}})", false, "server returned 500"},
  };
  for (const Case &c : cases) {
    server.script("/api/v1/devices/d1", {FakeAnswer::json(c.status, c.body)});
    auto r = delete_device(device_url(client, "d1"), client, "tok");
    EXPECT_EQ(r.ok(), c.ok) << c.status;
    if (!r.ok()) {
      EXPECT_EQ(r.error(), ApiFailure::server(static_cast<std::uint16_t>(c.status), c.text));
    }
  }
  auto seen = server.requests_to("/api/v1/devices/d1");
  // As many requests as cases, so the 401 was not retried here either.
  ASSERT_EQ(seen.size(), cases.size());
  EXPECT_EQ(seen[0].method, "DELETE");
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok");
}

// Bytes other than letters, digits and the marks - _ . ~ are percent-encoded one by one, so the
// two bytes of the accented letter give %C3%A9. An id that is just one or two dots has its dots
// encoded too, since such a segment would otherwise mean a step within the path.
TEST(DeviceUrl, AnIdNamesExactlyOnePathSegment) {
  ApiClient client;
  client.base_url = "https://cp.test";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"d1", "https://cp.test/api/v1/devices/d1"},
      {"a-b_c.d~e", "https://cp.test/api/v1/devices/a-b_c.d~e"},
      {"../auth", "https://cp.test/api/v1/devices/..%2Fauth"},
      {"x?y", "https://cp.test/api/v1/devices/x%3Fy"},
      {"x#y", "https://cp.test/api/v1/devices/x%23y"},
      {"..", "https://cp.test/api/v1/devices/%2E%2E"},
      {".", "https://cp.test/api/v1/devices/%2E"},
      {"a b%", "https://cp.test/api/v1/devices/a%20b%25"},
      {"\xc3\xa9", "https://cp.test/api/v1/devices/%C3%A9"},
  };
  for (const auto &[id, url] : cases)
    EXPECT_EQ(device_url(client, id), url) << id;
}

// Sent as it stands, this id would turn the path into /api/v1/auth. The server records the path
// still encoded, which shows that nothing on the way undid the escape.
TEST_F(ApiClientTest, AStrangeIdStaysInsideItsSegment) {
  server.script("/api/v1/devices/..%2Fauth", {FakeAnswer::json(204, "")});
  ApiClient client = make_client();
  ASSERT_TRUE(delete_device(device_url(client, "../auth"), client, "tok").ok());
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/v1/devices/..%2Fauth");
}

TEST(ClientOverTls, FetchesWithTheGivenTrustAnchors) {
  FakeControlPlane server(FakeControlPlane::Mode::Https);
  server.script("/api/v1/auth", {FakeAnswer::json(200, auth_answer("t1"))});
  server.script("/api/v1/relays", {FakeAnswer::json(200, RELAYS)});
  HttpSettings settings;
  // The server's certificate comes from a test authority, so that authority has to be handed to
  // the client.
  settings.trust_anchors = server.ca_pem();
  ApiClient client = build_api_client(server.base_url(), settings, [] { return Clock::now(); });
  auto relays = fetch_relays(client, ACCOUNT);
  ASSERT_TRUE(relays.ok()) << api_error_text(relays.error());
  EXPECT_EQ(relays->dns.ipv4, "10.64.0.1");

  settings.trust_anchors = server.other_ca_pem();
  // A new client has no cached token, so it must connect for one and fails at its first request.
  ApiClient untrusting = build_api_client(server.base_url(), settings, [] { return Clock::now(); });
  auto refused = fetch_relays(untrusting, ACCOUNT);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(api_error_text(refused.error()), HasSubstr("network error: "));
}

} // namespace
