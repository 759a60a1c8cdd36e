// The web view on a virtual display: the page's posts arrive as their text,
// scripts run in the page, and the page cannot navigate away.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/gtk/gtk_page_view.hpp"

using namespace tindrell::app::gtk;

namespace {

// Runs the main context until `done` or the time is up.
template <class F> bool run_until(F done, std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end)
    g_main_context_iteration(nullptr, FALSE);
  return done();
}

void settle(std::chrono::milliseconds time) {
  run_until([] { return false; }, time);
}

TEST(GtkPageView, PostsArriveAsTextScriptsRunAndNavigationIsRefused) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  const std::string html = R"(<!doctype html><a id="away" href="data:text/html,x">away</a><script>
    const post = (m) => window.webkit.messageHandlers.ks.postMessage(m);
    window.ks = { render: (v) => post(JSON.stringify(v)) };
    post('{"cmd":"ready"}');
    post(5);
  </script>)";
  std::vector<std::string> messages;
  GtkPageView page(html, [&](std::string_view body) { messages.emplace_back(body); });
  GtkWidget *window = gtk_offscreen_window_new();
  gtk_container_add(GTK_CONTAINER(window), page.widget());
  gtk_widget_show_all(window);

  // Only text is a message: the number is not handed on.
  ASSERT_TRUE(run_until([&] { return !messages.empty(); })) << "the page never posted";
  settle(std::chrono::milliseconds(300));
  ASSERT_EQ(messages, std::vector<std::string>{R"({"cmd":"ready"})"});

  page.run_script(R"(window.ks.render({"a":"\u2028\"x\""}))");
  ASSERT_TRUE(run_until([&] { return messages.size() == 2; }));
  EXPECT_EQ(messages[1], "{\"a\":\"\u2028\\\"x\\\"\"}");

  // A link, a reload and a new window all stay on the page, which still
  // answers and never loads again (a load would post "ready" once more).
  for (const char *away : {"document.getElementById('away').click()", "location.reload()", "window.open('about:blank')",
                           "location.href = 'about:blank'"}) {
    page.run_script(away);
    settle(std::chrono::milliseconds(300));
  }
  page.run_script(R"(window.ks.render("still here"))");
  ASSERT_TRUE(run_until([&] { return messages.size() >= 3; }));
  EXPECT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages.back(), R"("still here")");

  gtk_widget_destroy(window);
}

} // namespace
