/*
 * Tests the HTTP client beneath the control-plane client against scripted servers on loopback,
 * over plain HTTP and TLS. An answer has two layers: the outer result fails when no usable answer
 * came, while the body is a result of its own, so a status survives a body that is cut off or too
 * long. Most tests script a path, send a request, then check both the answer and what the server
 * recorded. An empty record is itself evidence, that a request was refused before it left or that
 * the TLS handshake failed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "api/http.hpp"
#include "api/roots.hpp"
#include "fake_control_plane.hpp"

using namespace tindrell;
using namespace tindrell::api;
using ::testing::HasSubstr;
using tindrell::testing::FakeAnswer;
using tindrell::testing::FakeControlPlane;
using namespace std::chrono_literals;

namespace {

// The time-out is long enough not to disturb a normal test and still ends one whose server does
// not answer.
HttpSettings plain_settings() {
  HttpSettings s;
  s.timeout = 10s;
  return s;
}

HttpRequest get(std::string url) { return HttpRequest{Method::Get, std::move(url), std::nullopt, std::nullopt}; }

// GoogleTest builds a new fixture for each test, so every test has a server without scripts or
// recorded requests from another.
class HttpTest : public ::testing::Test {
protected:
  FakeControlPlane server;
};

// One client sends all the cases, so the order matters: a header or body left over from the
// request before would show. The POST without a token follows a GET with one, and the DELETE
// without a body follows a PUT with one.
TEST_F(HttpTest, SendsEachMethodWithItsHeadersAndBody) {
  server.script("/x", {FakeAnswer::json(200, R"({"ok":true})")});
  HttpClient client(plain_settings());
  struct Case {
    Method method;
    const char *name;
    std::optional<std::string> token;
    std::optional<std::string> body;
  };
  // A token adds the Authorization header and a body adds the Content-Type; the cases cover both,
  // either one and neither.
  const std::vector<Case> cases = {
      {Method::Get, "GET", std::nullopt, std::nullopt},
      {Method::Get, "GET", "tok-1", std::nullopt},
      {Method::Post, "POST", std::nullopt, "{\n  \"a\": \"b\"\n}"},
      {Method::Put, "PUT", "tok-2", "{\n  \"c\": \"d\"\n}"},
      {Method::Delete, "DELETE", "tok-3", std::nullopt},
  };
  for (const Case &c : cases) {
    server.clear();
    auto answer = client.send({c.method, server.base_url() + "/x", c.token, c.body});
    ASSERT_TRUE(answer.ok()) << c.name << ": " << answer.error();
    EXPECT_EQ(answer->status, 200);
    ASSERT_TRUE(answer->body.ok());
    EXPECT_EQ(*answer->body, R"({"ok":true})");

    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u) << c.name;
    EXPECT_EQ(seen[0].method, c.name);
    EXPECT_EQ(seen[0].version, "HTTP/1.1");
    // A missing token must mean no header at all, which is why the comparison is with an empty
    // optional and not with an empty string.
    EXPECT_EQ(seen[0].header("Authorization"), c.token ? std::optional("Bearer " + *c.token) : std::nullopt) << c.name;
    EXPECT_EQ(seen[0].body, c.body.value_or("")) << c.name;
    EXPECT_EQ(seen[0].header("Content-Type"),
              c.body ? std::optional<std::string>("application/json; charset=utf-8") : std::nullopt)
        << c.name;
    EXPECT_EQ(seen[0].header("User-Agent"), std::nullopt);
    // libcurl may add an Expect header to an upload by itself and then wait for the server's
    // go-ahead before it sends the body.
    EXPECT_EQ(seen[0].header("Expect"), std::nullopt);
  }
}

// An error status is an answer, not a failure of the request: the outer result is ok for a 503
// too, and judging the status is left to the caller.
TEST_F(HttpTest, HandsBackEveryStatusWithItsBody) {
  HttpClient client(plain_settings());
  for (int status : {201, 204, 401, 403, 404, 500, 503}) {
    // HTTP allows no body with a 204.
    std::string body = status == 204 ? "" : "body " + std::to_string(status);
    server.script("/s", {FakeAnswer::json(status, body)});
    auto answer = client.send(get(server.base_url() + "/s"));
    ASSERT_TRUE(answer.ok()) << status << ": " << answer.error();
    EXPECT_EQ(answer->status, status);
    ASSERT_TRUE(answer->body.ok());
    EXPECT_EQ(*answer->body, body);
  }
}

TEST_F(HttpTest, ReusesOneConnection) {
  server.script("/a", {FakeAnswer::json(200, "{}")});
  HttpClient client(plain_settings());
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(client.send(get(server.base_url() + "/a")).ok());
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  // The client's port belongs to one TCP connection, so the same port on all three requests means
  // that the connection was kept open.
  EXPECT_EQ(seen[1].client_port, seen[0].client_port);
  EXPECT_EQ(seen[2].client_port, seen[0].client_port);
}

TEST_F(HttpTest, TakesRequestsFromSeveralThreadsAtOnce) {
  server.script("/a", {FakeAnswer::json(200, "same")});
  HttpClient client(plain_settings());
  // The threads only count good answers, and the check is made after they are joined: 4 threads
  // with 5 requests each give 20.
  std::atomic<int> good = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        auto answer = client.send(get(server.base_url() + "/a"));
        if (answer.ok() && answer->body.ok() && *answer->body == "same") ++good;
      }
    });
  }
  for (auto &t : threads)
    t.join();
  EXPECT_EQ(good, 20);
  EXPECT_EQ(server.requests().size(), 20u);
}

// A request that waits for its whole time-out (the supervisor's refresh
// against a silent control plane) must not hold up a connect's.
TEST_F(HttpTest, ARequestWaitingForItsTimeOutHoldsUpNoOther) {
  server.script("/slow", {FakeAnswer::never()});
  server.script("/a", {FakeAnswer::json(200, "{}")});
  HttpSettings settings = plain_settings();
  settings.timeout = 3s; // far beyond the fast request's time
  HttpClient client(settings);
  std::atomic<bool> slow_done = false;
  std::thread slow([&] {
    (void)client.send(get(server.base_url() + "/slow"));
    slow_done = true;
  });
  // The fast request must not start before the slow one has reached the server, or it could finish
  // first and prove nothing.
  while (server.requests().empty())
    std::this_thread::sleep_for(5ms);
  // These two checks must not end the test early: leaving while the slow thread is still joinable
  // would terminate the process.
  EXPECT_TRUE(client.send(get(server.base_url() + "/a")).ok());
  EXPECT_FALSE(slow_done.load()) << "the request waited for the slow one";
  // Waits out the 3 s, because the thread uses the client and the flag, which go away at the end
  // of the test.
  slow.join();
}

// A caller that stops waiting for the answer (its wish superseded) gets its
// thread back within about a second, not at the time-out; the handle is
// reusable afterwards.
TEST_F(HttpTest, AStopEndsAWaitingRequest) {
  server.script("/slow", {FakeAnswer::never()});
  server.script("/a", {FakeAnswer::json(200, "{}")});
  HttpSettings settings = plain_settings();
  settings.timeout = 60s;
  HttpClient client(settings);
  std::atomic<bool> stop = false;
  auto started = std::chrono::steady_clock::now();
  // Raises the flag once the server has seen the request, so the stop meets a request that is
  // already waiting and not one that has yet to be sent.
  std::thread stopper([&] {
    while (server.requests().empty())
      std::this_thread::sleep_for(5ms);
    stop = true;
  });
  auto answer = client.send(get(server.base_url() + "/slow"), [&] { return stop.load(); });
  stopper.join();
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "Cancelled.");
  // The bound lies well above the second or so that a stop takes, to allow for a slow machine, and
  // well below the 60 s time-out, so that the two cannot be confused.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  // A callback that keeps returning false lets the request run to its end.
  EXPECT_TRUE(client.send(get(server.base_url() + "/a"), [] { return false; }).ok());
}

TEST_F(HttpTest, NeverReadsTheProxyVariablesItself) {
  // Were libcurl to read these, every request would go to a closed port.
  for (const char *name : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    ::setenv(name, "http://127.0.0.1:9", 1);
  }
  ::setenv("NO_PROXY", "", 1);
  server.script("/a", {FakeAnswer::json(200, "direct")});
  // The client is both built and used while the variables are set, so reading them at either
  // moment would be noticed.
  HttpClient client(plain_settings());
  auto answer = client.send(get(server.base_url() + "/a"));
  // The environment belongs to the whole process, so the variables are removed before the first
  // check that can end the test; otherwise a failure here would spread to later tests.
  for (const char *name : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy", "NO_PROXY"})
    ::unsetenv(name);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer->body, "direct");
}

// The limit is inclusive: 16 bytes pass and 17 do not. The longer body fails only the inner
// result, so the caller still learns whether the status was 200 or 403.
TEST_F(HttpTest, EnforcesTheBodyLimitWhileReading) {
  HttpSettings settings = plain_settings();
  settings.body_limit = 16;
  HttpClient client(settings);

  server.script("/fits", {FakeAnswer::json(200, std::string(16, 'x'))});
  auto fits = client.send(get(server.base_url() + "/fits"));
  ASSERT_TRUE(fits.ok());
  ASSERT_TRUE(fits->body.ok());
  EXPECT_EQ(fits->body->size(), 16u);

  for (int status : {200, 403}) {
    server.script("/long", {FakeAnswer::json(status, std::string(17, 'x'))});
    auto longer = client.send(get(server.base_url() + "/long"));
    ASSERT_TRUE(longer.ok()) << longer.error();
    EXPECT_EQ(longer->status, status);
    ASSERT_FALSE(longer->body.ok());
    EXPECT_EQ(longer->body.error(), "answer body longer than 16 bytes");
  }

  // The client stays usable after an aborted transfer.
  EXPECT_TRUE(client.send(get(server.base_url() + "/fits")).ok());
}

TEST_F(HttpTest, ABodyCutShortStillHandsBackTheStatus) {
  HttpClient client(plain_settings());
  for (int status : {200, 403}) {
    FakeAnswer cut = FakeAnswer::json(status, "0123456789");
    // Four of the ten announced bytes are sent before the connection closes, which leaves the 6
    // that the error speaks of.
    cut.cut = 4;
    server.script("/cut", {cut});
    auto answer = client.send(get(server.base_url() + "/cut"));
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer->status, status);
    ASSERT_FALSE(answer->body.ok());
    EXPECT_THAT(answer->body.error(), HasSubstr("6 bytes remaining"));
  }
}

// Nothing arrived before the deadline, not even a status, so here the outer result fails.
TEST_F(HttpTest, GivesUpAtTheDeadline) {
  server.script("/slow", {FakeAnswer::never()});
  HttpSettings settings = plain_settings();
  settings.timeout = 300ms;
  HttpClient client(settings);
  auto answer = client.send(get(server.base_url() + "/slow"));
  ASSERT_FALSE(answer.ok());
  EXPECT_THAT(answer.error(), HasSubstr("timed out"));
}

TEST_F(HttpTest, FollowsNoRedirectToPlainHttp) {
  FakeAnswer hop = FakeAnswer::json(302, "");
  // A relative target keeps the scheme of the request, here plain http. It is refused although it
  // stays on the same server: a redirect has to lead to https.
  hop.headers["Location"] = "/there";
  server.script("/here", {hop});
  server.script("/there", {FakeAnswer::json(200, "arrived")});
  HttpClient client(plain_settings());
  auto answer = client.send(get(server.base_url() + "/here"));
  ASSERT_FALSE(answer.ok());
  EXPECT_THAT(answer.error(), HasSubstr("https"));
  EXPECT_TRUE(server.requests_to("/there").empty());
}

// Each target is tried twice, as the goal of a redirect and as the URL of the request itself. The
// second way fails before anything is sent, with an error that quotes the URL.
TEST_F(HttpTest, RefusesSchemesOtherThanHttpAndHttps) {
  HttpClient client(plain_settings());
  for (std::string target : {"file:///etc/passwd", "ftp://127.0.0.1/x", "dict://127.0.0.1:1/x"}) {
    FakeAnswer away = FakeAnswer::json(302, "");
    away.headers["Location"] = target;
    server.script("/away", {away});
    auto answer = client.send(get(server.base_url() + "/away"));
    EXPECT_FALSE(answer.ok()) << target;

    auto direct = client.send(get(target));
    ASSERT_FALSE(direct.ok()) << target;
    EXPECT_EQ(direct.error(), "URL \"" + target + "\" does not begin with http:// or https://");
  }
  // libcurl would guess a scheme for an address without one, so the client has to insist on it.
  for (std::string url : {"", "127.0.0.1/api/v1/me", "/api/v1/me"}) {
    EXPECT_FALSE(client.send(get(url)).ok()) << url;
  }
  EXPECT_EQ(server.requests().size(), 3u); // only the three redirecting requests
}

// A line break would end the Authorization header and let the rest of the token pass as a header
// of its own. The request is refused before a connection carries it, as the empty record shows.
TEST_F(HttpTest, RefusesALineBreakInTheToken) {
  HttpClient client(plain_settings());
  // The last token needs its length given: built from the bare literal, the string would end at
  // the NUL and hold nothing to refuse.
  for (const std::string &token : std::vector<std::string>{"a\r\nX-Injected: 1", "a\nb", std::string("a\0b", 3)}) {
    auto answer = client.send({Method::Get, server.base_url() + "/x", token, std::nullopt});
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "access token holds a line break or NUL character");
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(Http, NoAnswerIsANetworkFailure) {
  int closed = 0;
  {
    FakeControlPlane gone;
    // The port is noted while the server runs. The server goes away at the end of the block, which
    // leaves a port that had a listener a moment ago and now has none.
    closed = gone.port();
  }
  HttpClient client(plain_settings());
  auto answer = client.send(get("http://127.0.0.1:" + std::to_string(closed) + "/x"));
  ASSERT_FALSE(answer.ok());
  // Without its first letter the word matches in either case.
  EXPECT_THAT(answer.error(), HasSubstr("onnect"));
}

class HttpsTest : public ::testing::Test {
protected:
  FakeControlPlane server{FakeControlPlane::Mode::Https};
};

// Three clients make the same request with different authorities: the server's own, an unrelated
// one and the public roots. The single recorded request is the first client's; the other two fail
// in the handshake, before any HTTP is sent.
TEST_F(HttpsTest, TrustsOnlyTheGivenAuthorities) {
  server.script("/x", {FakeAnswer::json(200, "secure")});

  HttpSettings trusted = plain_settings();
  trusted.trust_anchors = server.ca_pem();
  HttpClient good(trusted);
  auto answer = good.send(get(server.base_url() + "/x"));
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer->body, "secure");

  HttpSettings other = plain_settings();
  other.trust_anchors = server.other_ca_pem();
  HttpClient wrong(other);
  auto refused = wrong.send(get(server.base_url() + "/x"));
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error(), HasSubstr("certificate"));

  HttpSettings pub = plain_settings();
  pub.trust_anchors = std::string(public_root_certificates());
  HttpClient public_roots(pub);
  EXPECT_FALSE(public_roots.send(get(server.base_url() + "/x")).ok());

  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpsTest, FollowsAtMostTenRedirects) {
  // Each path points to the next, from /hop/0 up to /hop/10, whose redirect is replaced below by
  // the final answer.
  for (int i = 0; i < 11; ++i) {
    FakeAnswer hop = FakeAnswer::json(302, "");
    hop.headers["Location"] = "/hop/" + std::to_string(i + 1);
    server.script("/hop/" + std::to_string(i), {hop});
  }
  server.script("/hop/10", {FakeAnswer::json(200, "arrived")});
  HttpSettings settings = plain_settings();
  settings.trust_anchors = server.ca_pem();
  HttpClient client(settings);

  // From /hop/0 to /hop/10 takes exactly ten redirects, the most that are followed.
  auto ten = client.send(get(server.base_url() + "/hop/0"));
  ASSERT_TRUE(ten.ok()) << ten.error();
  EXPECT_EQ(ten->status, 200);
  EXPECT_EQ(*ten->body, "arrived");

  FakeAnswer extra = FakeAnswer::json(302, "");
  extra.headers["Location"] = "/hop/0";
  // One more step in front of the same chain makes eleven.
  server.script("/start", {extra});
  auto eleven = client.send(get(server.base_url() + "/start"));
  ASSERT_FALSE(eleven.ok());
  EXPECT_THAT(eleven.error(), HasSubstr("redirects"));
}

// The account number in a token request and a key in a device request are
// for the control plane alone, and so is the access token: a redirect never
// carries them to another host (here another listener on loopback), and
// never leaves https.
TEST_F(HttpsTest, RedirectsKeepBodyAndTokenWithTheirHost) {
  // Both listeners share the loopback address and differ in their port, so a change of port alone
  // counts as another host.
  FakeControlPlane other(FakeControlPlane::Mode::Https);
  FakeControlPlane plain;
  HttpSettings settings = plain_settings();
  // Both authorities are accepted, so a refused redirect cannot be put down to the other server's
  // certificate.
  settings.trust_anchors = server.ca_pem() + other.ca_pem();
  HttpClient client(settings);
  const std::string body = "{\n  \"account_number\": \"1234567890123456\"\n}";
  enum Where { Here, Other, Plain };
  struct Case {
    const char *what;
    Method method;
    bool with_body;
    int status;
    Where to;
    // When false, the request must fail and nothing may reach the target; the three fields after
    // it are then not looked at.
    bool followed;
    const char *arrives_as; // the method seen where the redirect points
    bool body_arrives, token_arrives;
  };
  // 307 and 308 repeat the method and body, so with a body they are followed on the same host and
  // refused towards another. A 302 turns a POST into a GET without its body, which may go to
  // another host, but without the token. The same-host 303 drops the body and keeps the token. The
  // DELETE stays a DELETE through its 301.
  const Case cases[] = {
      {"307 POST, same host", Method::Post, true, 307, Here, true, "POST", true, true},
      {"307 POST, other host", Method::Post, true, 307, Other, false, "", false, false},
      {"308 PUT, other host", Method::Put, true, 308, Other, false, "", false, false},
      {"302 POST, other host", Method::Post, true, 302, Other, true, "GET", false, false},
      {"303 PUT, same host", Method::Put, true, 303, Here, true, "GET", false, true},
      {"302 GET, other host", Method::Get, false, 302, Other, true, "GET", false, false},
      {"301 DELETE, same host", Method::Delete, false, 301, Here, true, "DELETE", false, true},
      {"302 GET, plain http", Method::Get, false, 302, Plain, false, "", false, false},
      {"307 POST, plain http", Method::Post, true, 307, Plain, false, "", false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    FakeControlPlane *target = c.to == Here ? &server : c.to == Other ? &other : &plain;
    // All three servers would answer at the target path, so a redirect followed against the rule
    // would succeed and be noticed, not fail for want of an answer.
    for (FakeControlPlane *s : {&server, &other, &plain}) {
      s->clear();
      s->script("/there", {FakeAnswer::json(200, "arrived")});
    }
    FakeAnswer away = FakeAnswer::json(c.status, "");
    away.headers["Location"] = target->base_url() + "/there";
    server.script("/here", {away});

    auto answer = client.send(
        {c.method, server.base_url() + "/here", std::string("tok"), c.with_body ? std::optional(body) : std::nullopt});
    auto seen = target->requests_to("/there");
    // An error alone would not do: the target's record must be empty too, since the request could
    // have arrived and failed afterwards.
    if (!c.followed) {
      EXPECT_FALSE(answer.ok());
      EXPECT_TRUE(seen.empty());
      continue;
    }
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer->body, "arrived");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.arrives_as);
    EXPECT_EQ(seen[0].body, c.body_arrives ? body : "");
    EXPECT_EQ(seen[0].header("Authorization"),
              c.token_arrives ? std::optional<std::string>("Bearer tok") : std::nullopt);
  }
}

TEST(Https, ChecksTheServerName) {
  FakeControlPlane server(FakeControlPlane::Mode::HttpsWrongName);
  server.script("/x", {FakeAnswer::json(200, "secure")});
  HttpSettings trusted = plain_settings();
  trusted.trust_anchors = server.ca_pem();
  HttpClient client(trusted);
  auto answer = client.send(get(server.base_url() + "/x"));
  ASSERT_FALSE(answer.ok());
  EXPECT_THAT(answer.error(), HasSubstr("127.0.0.1"));
  EXPECT_TRUE(server.requests().empty());
}

TEST(PublicRoots, AreCompiledIn) {
  std::string_view roots = public_root_certificates();
  EXPECT_TRUE(roots.starts_with("-----BEGIN CERTIFICATE-----"));
  std::size_t count = 0;
  // Each search starts one byte past the last hit, so every certificate's opening line is counted
  // once.
  for (std::size_t at = roots.find("BEGIN CERTIFICATE"); at != std::string_view::npos;
       at = roots.find("BEGIN CERTIFICATE", at + 1)) {
    ++count;
  }
  // A lower bound and not an exact number, so the list can change while one that was cut short is
  // still noticed.
  EXPECT_GT(count, 50u);
}

} // namespace
