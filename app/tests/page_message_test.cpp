// The page's messages from the text the web view hands over to what the
// event-loop handler does with them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/handle_event.hpp"
#include "core/page_message.hpp"
#include "headless_platform.hpp"

using namespace tindrell;
using namespace tindrell::app;
using namespace tindrell::app::testing;

namespace {

// Brackets nested to the given depth, with the text in the innermost pair: nested(2, "1") is
// [[1]].
std::string nested(int depth, std::string_view inside = "") {
  return std::string(depth, '[') + std::string(inside) + std::string(depth, ']');
}

// The last flag matters only for a posted message, as the handler is not run for the others.
struct MessageCase {
  std::string body;
  bool posted;
  bool quits;
};

TEST(PageMessage, OneJsonValueIsPostedAndAnythingElseIsDropped) {
  // An object counts as one level itself, so 126 arrays inside it reach the limit of 127 and one
  // more is refused. The case with an explicit length of 15 has 14 characters of valid JSON and a
  // trailing NUL byte, which must count as extra text. A repeated key is accepted as JSON but does
  // not act as a command.
  const std::vector<MessageCase> cases = {
      {R"({"cmd":"quit"})", true, true},
      {" \t\r\n{\"cmd\":\"quit\"} \n", true, true},
      {R"({"cmd":"quit"} x)", false, false},
      {R"({"cmd":"quit"}{"cmd":"quit"})", false, false},
      {R"({"cmd":"quit"},)", false, false},
      {R"({"cmd":"quit")", false, false},
      {R"({'cmd':'quit'})", false, false},
      {"", false, false},
      {"   ", false, false},
      {std::string("{\"cmd\":\"quit\"}\0", 15), false, false},
      // Valid JSON that is no command: posted, and the handler does nothing with it.
      {R"("quit")", true, false},
      {R"(["quit"])", true, false},
      {"null", true, false},
      {R"({"cmd":"quit","cmd":"quit"})", true, false},
      // The one depth limit of every message the app reads: 127 levels.
      {R"({"cmd":"quit","x":)" + nested(126) + "}", true, true},
      {R"({"cmd":"quit","x":)" + nested(127) + "}", false, false},
      {nested(127), true, false},
      {nested(128), false, false},
      {nested(100000), false, false},
  };
  for (const MessageCase &c : cases) {
    std::vector<AppEvent> posted;
    EventProxy proxy([&](AppEvent event) {
      posted.push_back(std::move(event));
      return true;
    });
    handle_page_message(proxy, c.body);
    // Shortened because the deepest case is 200000 characters long.
    std::string label = c.body.substr(0, 60);
    ASSERT_EQ(posted.size(), c.posted ? 1u : 0u) << label;
    if (!c.posted) continue;
    ASSERT_NE(posted[0].get<AppEvent::Page>(), nullptr) << label;

    // State and flow are new for each case, so a set exit flag can come only from this message.
    // The handler gets its Init event first, as it would at the start of the loop.
    auto journal = std::make_shared<Journal>();
    HeadlessPlatform platform(journal);
    RecordingNotifier notifier;
    AppServices services{platform, notifier, {}};
    UiState state;
    ControlFlow flow;
    handle_event(services, state, LoopEvent::Init{}, flow);
    handle_event(services, state, std::move(posted[0]), flow);
    EXPECT_EQ(flow.exit, c.quits) << label;
  }
}

// A refused post is tried once and not repeated. A proxy built without a function must be accepted
// too.
TEST(PageMessage, AFailedPostIsIgnored) {
  int attempts = 0;
  EventProxy gone([&](AppEvent) {
    ++attempts;
    return false;
  });
  handle_page_message(gone, R"({"cmd":"ready"})");
  handle_page_message(EventProxy(), R"({"cmd":"ready"})");
  EXPECT_EQ(attempts, 1);
}

} // namespace
