/*
 * Tests how `connect` turns its words into a location and its answer into an exit code. With no
 * words or an automatic one the client sends the connect request at once; with other words it
 * first asks for the status, looks for the location in the list that comes back, and sends the
 * code it found. The scripts therefore hold one answer or two, in that order.
 */
#include <gtest/gtest.h>

#include "fake_service.hpp"
#include "harness.hpp"
#include "render.hpp"
#include "samples.hpp"

using namespace tindrell;
using namespace tindrell::cli;
using namespace tindrell::cli::testing;

namespace {

const std::string HINT = "Run `tindrell help` for usage.\n";
// The list follows the order of the sample countries and includes Österreich, although the tests
// below treat it as offline.
const std::string AVAILABLE = "Available: Sweden (se), Switzerland (ch), United States (us), Österreich (at)";

// The relay and country are fixed and need not fit the location asked for: the client takes the
// connected state as success without comparing them.
Status connected_to(const std::string &city) {
  Status s = logged_in_status();
  s.tunnel = Tunnel::Connected{"relay-1", "Country", city};
  return s;
}

} // namespace

// Words are joined with a space, trimmed and compared without case, so " United" and "States "
// become "united states". Code, full name and a prefix that fits one country all match: "swe" can
// only be Sweden, and "u" only United States.
TEST(Connect, Matching) {
  const std::string listed = status_answer(logged_in_status());
  const std::string connected = status_answer(connected_to("City"));
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> answers;
    int code;
    std::vector<Request> requests;
    std::string err; // after "Connecting…"
  } cases[] = {
      {{}, {connected}, 0, {Request::Connect{std::nullopt}}, ""},
      {{"FASTEST"}, {connected}, 0, {Request::Connect{"auto"}}, ""},
      {{"auto"}, {connected}, 0, {Request::Connect{"auto"}}, ""},
      {{"Any"}, {connected}, 0, {Request::Connect{"auto"}}, ""},
      {{"SE"}, {listed, connected}, 0, {Request::Status{}, Request::Connect{"se"}}, ""},
      {{"sweden"}, {listed, connected}, 0, {Request::Status{}, Request::Connect{"se"}}, ""},
      {{"united", "states"}, {listed, connected}, 0, {Request::Status{}, Request::Connect{"us"}}, ""},
      {{" United", "States "}, {listed, connected}, 0, {Request::Status{}, Request::Connect{"us"}}, ""},
      {{"swe"}, {listed, connected}, 0, {Request::Status{}, Request::Connect{"se"}}, ""},
      {{"u"}, {listed, connected}, 0, {Request::Status{}, Request::Connect{"us"}}, ""},
  };
  for (const auto &c : cases) {
    Harness h;
    FakeService service(h.environment, c.answers);
    std::vector<std::string> args = {"connect"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    auto r = h.run(args);
    // The words are printed with a failure, as the table has no names for its cases.
    EXPECT_EQ(r.code, c.code) << ::testing::PrintToString(c.words);
    EXPECT_EQ(r.err, "Connecting…\n") << ::testing::PrintToString(c.words);
    EXPECT_EQ(service.requests(), c.requests) << ::testing::PrintToString(c.words);
  }
}

// Here the command must stop after the status request. A failed match is a usage error with code
// 2, while a location that is offline and a missing login give code 1. "sw" is refused because it
// starts both Sweden and Switzerland. The query is quoted back trimmed, in lower case and with its
// quotes escaped.
TEST(Connect, NoMatchOfflineAndLoggedOut) {
  Status empty = logged_in_status();
  empty.countries.clear();
  Status logged_out;
  // The list is filled so that "se" would match; the refusal can then only come from the missing
  // login.
  logged_out.countries = sample_countries();
  struct Case {
    std::vector<std::string> words;
    Status status;
    int code;
    std::string err;
  } cases[] = {
      {{"sw"}, logged_in_status(), 2, "tindrell: no location matches \"sw\". " + AVAILABLE + "\n" + HINT},
      {{"Narnia"}, logged_in_status(), 2, "tindrell: no location matches \"narnia\". " + AVAILABLE + "\n" + HINT},
      // A blank query is no match even where it is a prefix of every name.
      {{" "}, logged_in_status(), 2, "tindrell: no location matches \"\". " + AVAILABLE + "\n" + HINT},
      {{""}, logged_in_status(), 2, "tindrell: no location matches \"\". " + AVAILABLE + "\n" + HINT},
      {{"say \"hi\""},
       logged_in_status(),
       2,
       "tindrell: no location matches \"say \\\"hi\\\"\". " + AVAILABLE + "\n" + HINT},
      {{"se"}, empty, 2, "tindrell: no location matches \"se\": no locations are available on this account\n" + HINT},
      {{"ÖSTERREICH"}, logged_in_status(), 1, "tindrell: Österreich is offline right now.\n"},
      {{"öst"}, logged_in_status(), 1, "tindrell: Österreich is offline right now.\n"},
      {{"se"}, logged_out, 1, "tindrell: Not logged in. Run `tindrell login`.\n"},
  };
  for (const auto &c : cases) {
    Harness h;
    FakeService service(h.environment, {status_answer(c.status)});
    std::vector<std::string> args = {"connect"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    auto r = h.run(args);
    EXPECT_EQ(r.code, c.code) << ::testing::PrintToString(c.words);
    // Compares the whole error text, so this also shows that "Connecting…" is not printed before a
    // location has been found.
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.words);
    EXPECT_EQ(r.out, "");
    // One status request and nothing after it proves that no connect was sent.
    EXPECT_EQ(service.requests(), std::vector<Request>{Request::Status{}});
  }
}

// With a single country a blank prefix would fit exactly one entry and pass as a unique match,
// which the longer list in the test above cannot show.
TEST(Connect, OneEntryListIsNotMatchedByABlankQuery) {
  Status s = logged_in_status();
  s.countries = {Country{"se", "Sweden", true, 10}};
  Harness h;
  FakeService service(h.environment, {status_answer(s)});
  auto r = h.run({"connect", "  "});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(service.requests(), std::vector<Request>{Request::Status{}});
}

// An answer that arrives is not yet success. Only a connected tunnel gives code 0; an error tunnel
// gives its own message, and a tunnel still connecting counts as not connected, just like an idle
// one.
TEST(Connect, OutcomeFollowsTheAnsweredTunnel) {
  Status failed = logged_in_status();
  failed.tunnel = Tunnel::Error{"The server did not answer. Your network may block VPN traffic."};
  Status connecting = logged_in_status();
  connecting.tunnel = Tunnel::Connecting{};
  struct Case {
    Status answer;
    int code;
    std::string err_tail;
  } cases[] = {
      {connected_to("Malmö"), 0, ""},
      {failed, 1, "tindrell: The server did not answer. Your network may block VPN traffic.\n"},
      {connecting, 1, "tindrell: Not connected.\n"},
      {logged_in_status(), 1, "tindrell: Not connected.\n"},
  };
  for (const auto &c : cases) {
    Harness h;
    FakeService service(h.environment, {status_answer(c.answer)});
    // Uses `auto` so that one answer is enough, as no list has to be fetched first.
    auto r = h.run({"connect", "auto"});
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, render_status(c.answer, false, h.clock.now)); // printed also when it failed
    EXPECT_EQ(r.err, "Connecting…\n" + c.err_tail);
  }
}

// The note goes to the error stream and is left out in JSON mode.
TEST(Connect, JsonHasNoConnectingNoteAndColourDimsIt) {
  {
    Harness h;
    FakeService service(h.environment, {status_answer(connected_to("Bern"))});
    auto r = h.run({"connect", "--json"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.starts_with("{\n  \"tunnel\""));
  }
  Harness h;
  FakeService service(h.environment, {status_answer(connected_to("Bern"))});
  // Both streams count as terminals here, so this case does not tell which of the two switches the
  // dimming on.
  h.terminal.terminals = {1, 2};
  auto r = h.run({"connect"});
  EXPECT_EQ(r.err, "\x1b[2mConnecting…\x1b[0m\n");
}

// The note is printed before the request, so it stays in front of the error. No table follows,
// since an error answer carries no status to show.
TEST(Connect, ServiceErrorEndsTheCommand) {
  Harness h;
  FakeService service(h.environment, {error_answer("Not logged in.")});
  auto r = h.run({"connect", "any"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Connecting…\ntindrell: Not logged in.\n");
}
