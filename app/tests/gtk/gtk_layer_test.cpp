// The Linux desktop layer on a real (virtual) display: run under xvfb-run.
#include <gtest/gtest.h>

#include <thread>

#include "platform/gtk/gtk_loop.hpp"
#include "platform/gtk/gtk_menu.hpp"

using namespace tindrell::app;
using namespace tindrell::app::gtk;

namespace {

class GtkLayerTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }
};

Menu settings_menu(bool kill_switch, std::string quit_text = "Quit tindrell") {
  Menu menu;
  append_item(menu, MenuItem{"open", "Open tindrell\u2026", true});
  append_item(menu, Separator{});
  append_item(menu, Submenu{"Settings", true, {CheckItem{"kill_switch", "Kill switch", true, kill_switch}}});
  append_item(menu, MenuItem{"quit", std::move(quit_text), true});
  return menu;
}

GtkCheckMenuItem *kill_switch_item(GtkMenu *menu) {
  GList *items = gtk_container_get_children(GTK_CONTAINER(menu));
  GtkWidget *settings = GTK_WIDGET(g_list_nth_data(items, 2));
  g_list_free(items);
  GtkWidget *submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(settings));
  GList *inner = gtk_container_get_children(GTK_CONTAINER(submenu));
  auto *check = GTK_CHECK_MENU_ITEM(g_list_nth_data(inner, 0));
  g_list_free(inner);
  return check;
}

TEST_F(GtkLayerTest, MenusRebuildOnlyWhenTheirShapeChanges) {
  std::vector<std::string> activated;
  GtkMenuView view([&](const std::string &id) { activated.push_back(id); });
  EXPECT_TRUE(view.update(settings_menu(false)));
  GtkMenu *first = view.widget();
  EXPECT_FALSE(view.update(settings_menu(false)));
  EXPECT_EQ(view.widget(), first);

  // A tick changes in place and fires nothing.
  EXPECT_FALSE(view.update(settings_menu(true)));
  EXPECT_EQ(view.widget(), first);
  EXPECT_TRUE(gtk_check_menu_item_get_active(kill_switch_item(first)));
  EXPECT_TRUE(activated.empty());

  // A click reports the id; GTK flips the tick itself, and the next update
  // puts back what the model says until the service confirms the change.
  gtk_menu_item_activate(GTK_MENU_ITEM(kill_switch_item(first)));
  EXPECT_EQ(activated, std::vector<std::string>{"kill_switch"});
  EXPECT_FALSE(gtk_check_menu_item_get_active(kill_switch_item(first)));
  EXPECT_FALSE(view.update(settings_menu(true)));
  EXPECT_TRUE(gtk_check_menu_item_get_active(kill_switch_item(first)));
  EXPECT_EQ(activated.size(), 1u);

  EXPECT_TRUE(view.update(settings_menu(true, "Quit now")));
  EXPECT_NE(view.widget(), first);
}

TEST_F(GtkLayerTest, ProxyPostsFromAnyThreadAndFailsOnceTheLoopHasEnded) {
  auto loop = GtkEventLoop::create();
  ASSERT_NE(loop, nullptr);
  EventProxy proxy = loop->create_proxy();
  std::vector<std::string> seen;
  std::thread poster;
  int status = loop->run([&](LoopEvent event, ControlFlow &flow) {
    if (std::holds_alternative<LoopEvent::Init>(event.value)) {
      seen.push_back("init");
      // Posted on the main thread while handling: delivered later, not re-entered.
      EXPECT_TRUE(proxy.post(AppEvent::Menu{"from-main"}));
      seen.push_back("after post");
      poster = std::thread([proxy] { EXPECT_TRUE(proxy.post(AppEvent::Menu{"quit"})); });
      return;
    }
    const auto *app_event = std::get_if<AppEvent>(&event.value);
    ASSERT_NE(app_event, nullptr);
    const std::string &id = app_event->get<AppEvent::Menu>()->id;
    seen.push_back(id);
    if (id == "quit") flow.exit_with(7);
  });
  poster.join();
  EXPECT_EQ(status, 7);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], "init");
  EXPECT_EQ(seen[1], "after post");
  EXPECT_FALSE(proxy.post(AppEvent::Menu{"late"}));
}

} // namespace
