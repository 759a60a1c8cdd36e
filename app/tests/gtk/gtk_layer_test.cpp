// The Linux desktop layer on a real (virtual) display: run through desktop_run.sh.
#include <gtest/gtest.h>

#include <thread>

#include "platform/gtk/gtk_loop.hpp"
#include "platform/gtk/gtk_menu.hpp"
#include "platform/gtk/gtk_menu_bar.hpp"
#include "platform/gtk/gtk_tray.hpp"

using namespace tindrell::app;
using namespace tindrell::app::gtk;

namespace {

// Starts GTK once for the suite, before a test builds its first widget. gtk_init_check reports a
// missing display by returning false, where gtk_init would end the process.
class GtkLayerTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }
};

// Gives the same four entries at each call. kill_switch changes only a tick and quit_text only a
// label, so a test can choose between a change of state and a change of shape. kill_switch_item
// counts on the submenu staying at index 2.
Menu settings_menu(bool kill_switch, std::string quit_text = "Quit tindrell") {
  Menu menu;
  append_item(menu, MenuItem{"open", "Open tindrell\u2026", true});
  append_item(menu, Separator{});
  append_item(menu, Submenu{"Settings", true, {CheckItem{"kill_switch", "Kill switch", true, kill_switch}}});
  append_item(menu, MenuItem{"quit", std::move(quit_text), true});
  return menu;
}

// Finds the check item by position: child 2 of the menu, then child 0 of its submenu. g_list_free
// releases only the list nodes; the widgets still belong to their menus, so the result must not be
// used after the menu is gone.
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
  // This menu equals the one of the last update, yet the tick must come back. A view that skipped
  // equal menus outright would leave it off.
  EXPECT_FALSE(view.update(settings_menu(true)));
  EXPECT_TRUE(gtk_check_menu_item_get_active(kill_switch_item(first)));
  // Setting a check item from code also emits GTK's activate signal, so a count still at 1 shows
  // that the view does not report its own correction as a click.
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
      // This lands at seen[1] only because post queues the event; a direct delivery would have put
      // "from-main" there.
      seen.push_back("after post");
      // The thread has its own copy of the proxy. It starts after "from-main" was posted, so
      // "quit" comes behind it and four entries are seen before the loop ends.
      poster = std::thread([proxy] { EXPECT_TRUE(proxy.post(AppEvent::Menu{"quit"})); });
      return;
    }
    const auto *app_event = std::get_if<AppEvent>(&event.value);
    ASSERT_NE(app_event, nullptr);
    const std::string &id = app_event->get<AppEvent::Menu>()->id;
    seen.push_back(id);
    if (id == "quit") flow.exit_with(7);
  });
  // Joined before the checks, because ASSERT_EQ may return early and destroying a joinable
  // std::thread ends the program.
  poster.join();
  EXPECT_EQ(status, 7);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], "init");
  EXPECT_EQ(seen[1], "after post");
  // The loop object still exists here; it is the end of run that makes post return false.
  EXPECT_FALSE(proxy.post(AppEvent::Menu{"late"}));
}

} // namespace

namespace {

// "label -> action" lines of a menu model, sections flattened.
void model_lines(GMenuModel *model, const std::string &indent, std::string &out) {
  for (int k = 0; k < g_menu_model_get_n_items(model); ++k) {
    gchar *label = nullptr;
    gchar *action = nullptr;
    // A string that is found comes back as a new copy to free. If there is none the pointer stays
    // null, which g_free accepts.
    g_menu_model_get_item_attribute(model, k, G_MENU_ATTRIBUTE_LABEL, "s", &label);
    g_menu_model_get_item_attribute(model, k, G_MENU_ATTRIBUTE_ACTION, "s", &action);
    if (label || action) out += indent + (label ? label : "") + (action ? std::string(" -> ") + action : "") + "\n";
    g_free(label);
    g_free(action);
    // The link comes with a reference of its own, given back after the recursion. A section keeps
    // its parent's indent, while a submenu gets two more spaces.
    if (GMenuModel *section = g_menu_model_get_item_link(model, k, G_MENU_LINK_SECTION)) {
      out += indent + "--\n";
      model_lines(section, indent, out);
      g_object_unref(section);
    }
    if (GMenuModel *sub = g_menu_model_get_item_link(model, k, G_MENU_LINK_SUBMENU)) {
      model_lines(sub, indent + "  ", out);
      g_object_unref(sub);
    }
  }
}

TEST_F(GtkLayerTest, MenuBarCarriesTheStandardItemsGtkHas) {
  using S = StandardItem;
  Menu bar{{Submenu{"tindrell", true, {S::Hide, S::HideOthers, S::ShowAll, Separator{}, S::Quit}},
            Submenu{"Edit", true, {S::Undo, S::Redo, Separator{}, S::Cut, S::Copy, S::Paste, S::SelectAll}},
            Submenu{"Window", true, {S::Minimize, S::CloseWindow}}}};
  GMenu *model = menu_bar_model(bar);
  std::string out;
  model_lines(G_MENU_MODEL(model), "", out);
  g_object_unref(model);
  // Hide, HideOthers, ShowAll, Undo and Redo leave no line. The separators next to them leave no
  // empty section either, so each submenu shows a single "--".
  EXPECT_EQ(out, "tindrell\n"
                 "  --\n"
                 "  _Quit -> app.quit\n"
                 "Edit\n"
                 "  --\n"
                 "  Cu_t -> app.cut\n"
                 "  _Copy -> app.copy\n"
                 "  _Paste -> app.paste\n"
                 "  Select _All -> app.select-all\n"
                 "Window\n"
                 "  --\n"
                 "  _Minimize -> app.minimize\n"
                 "  _Close -> app.close-window\n");
}

} // namespace

// This test runs without a session bus, so no status-bar host can be there:
// the app must go on without an icon instead of taking the indicator
// library's own fallback, which crashes.
TEST_F(GtkLayerTest, NoStatusBarHostMeansNoTray) {
  TrayImage image;
  image.width = image.height = 36;
  image.rgba.assign(36 * 36 * 4, 0);
  EXPECT_EQ(GtkTray::create(image, "tindrell", settings_menu(true), [](const std::string &) {}), nullptr);
}
