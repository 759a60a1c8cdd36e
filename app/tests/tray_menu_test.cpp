/*
 * Sets up a UiState by hand for many service, account and tunnel situations, lets build_tray_menu
 * turn it into a menu, and compares the dump_menu text with a golden string. The situations are
 * TrayCase rows that TrayMenuTest runs one at a time: small Status builders supply the input, and
 * shared text blocks such as LOCATION_SETTINGS supply the expected output. Both sides describe the
 * same fixed data, so a change in account_status has to be carried into those blocks. Two plain
 * tests at the end compare menu entries directly instead of their dump.
 */
#include <gtest/gtest.h>

#include "core/tray_menu.hpp"
#include "fake_system.hpp"
#include "menu_dump.hpp"

using namespace tindrell;
using namespace tindrell::app;
using namespace tindrell::app::testing;

namespace {

// The defaults give an active account with 30 days, so LOCATION_SETTINGS and ACTIVE_ACCOUNT fit
// the result as they stand. Passing 0 days together with active false gives the expired form,
// whose account lines differ.
Status account_status(Tunnel tunnel, std::int64_t days = 30, bool active = true) {
  Status s;
  s.tunnel = std::move(tunnel);
  s.account = Account{"4321", days, active};
  // One country for each form a location line can take: ch is online with a latency and gives
  // "Switzerland  23 ms", se is online without one and gives the bare name, and de is offline, so
  // its line is disabled and its latency of 40 does not appear.
  s.countries = {Country{"ch", "Switzerland", true, 23}, Country{"se", "Sweden", true, std::nullopt},
                 Country{"de", "Germany", false, 40}};
  // Puts the check mark on the se line; with no choice at all, as in no_countries, it moves to
  // country:auto.
  s.selected_country = "se";
  // These two are on while the local network setting keeps its default, so the Settings block
  // shows checked and unchecked lines side by side.
  s.kill_switch = true;
  s.block_ads = true;
  // A version that counts as current, which keeps the network service update out of the closing
  // block. The outdated rows get theirs by passing another version to logged_out.
  s.version = "0.7.1";
  return s;
}

// Starts the expected text of every row, whatever the state, so the open item must be there even
// before the service has answered.
const std::string HEAD = "item open \"Open tindrell\u2026\"\n---\n";

// Everything after the connection lines for account_status with 30 days.
const std::string LOCATION_SETTINGS = "menu \"Location\"\n"
                                      "  [ ] country:auto \"Automatic (fastest)\"\n"
                                      "  ---\n"
                                      "  [ ] country:ch \"Switzerland  23 ms\"\n"
                                      "  [x] country:se \"Sweden\"\n"
                                      "  [ ] country:de \"Germany (offline)\" disabled\n"
                                      "menu \"Settings\"\n"
                                      "  [x] kill_switch \"Kill switch\"\n"
                                      "  [ ] local_network \"Allow local network (printers, AirDrop)\"\n"
                                      "  [x] block_ads \"Block ads and trackers\"\n";
// Holds for 30 days only. Rows with another day count use account_line, and the expired rows write
// the block out because their website item reads "Add time…" instead of "Manage account…".
const std::string ACTIVE_ACCOUNT = "---\n"
                                   "label \"Account \u2022\u2022\u2022\u2022 4321 \u00b7 30 days left\"\n"
                                   "item website \"Manage account\u2026\"\n"
                                   "item logout \"Log out\"\n";
// Closes the menu when the service has answered with a Status and there is no update to offer.
// Without a Status the menu ends in a separator and the quit item alone. Rows that offer an update
// spell the block out, since the extra item sits between the separator and login_item.
const std::string FULL_TAIL = "---\n"
                              "[ ] login_item \"Open at login\"\n"
                              "item uninstall \"Uninstall tindrell\u2026\"\n"
                              "item quit \"Quit tindrell\"\n";

// One row of the table: the inputs copied into UiState and the dump they must give. last_status
// has three forms: nullopt before the first answer, a string when the service could not be
// reached, and a Status when it answered.
struct TrayCase {
  // Also used as the gtest name of the row, so it must be unique in the table and made of letters,
  // digits or underscores.
  std::string name;
  std::optional<StatusOutcome> last_status;
  // Separates the two rows with an unreachable service: true expects the restart, restore and
  // reinstall items, false expects a single install item.
  bool installed = false;
  // Goes with action. In the rows with a count above zero the pending action's label replaces the
  // one for the tunnel state, so a tunnel that is still Connected is shown as "Connecting…" with a
  // Cancel item.
  std::uint32_t pending = 0;
  // Only a view, so a row must pass text that outlives the test; the rows use the PENDING_
  // constants or leave it empty.
  std::string_view action;
  std::optional<UpdateInfo> update;
  std::string expected;
};

class TrayMenuTest : public ::testing::TestWithParam<TrayCase> {};

TEST_P(TrayMenuTest, MatchesTheGoldenTree) {
  const TrayCase &c = GetParam();
  FakeSystem system;
  system.installed = c.installed;
  UiState state;
  // UiState is given a pointer, not a copy, so system has to stay alive until build_tray_menu has
  // returned.
  state.system = &system;
  state.last_status = c.last_status;
  state.pending_requests = c.pending;
  state.pending_action = c.action;
  state.found_update = c.update;
  // Comparing text instead of Menu values lets gtest print a line by line difference when a row
  // fails.
  EXPECT_EQ(dump_menu(build_tray_menu(state)), c.expected);
}

// The account has run out and the tunnel says so as an error. ErrorNotBlocking has an error too,
// but with an active account, so there "Try again" stays enabled while here it is disabled.
Status expired() {
  Status s = account_status(Tunnel::Error{"account expired"}, 0, false);
  return s;
}
// The account stays active even for n = 0. That sets ZeroDaysActive, with "0 days left" and a
// usable Connect item, apart from the expired rows, with "No time left" and a disabled one.
Status days(std::int64_t n) { return account_status(Tunnel::Disconnected{}, n); }
// Drops the choice along with the list, so the expected dump has a disabled Location menu in which
// only the automatic line is left, and that line is checked.
Status no_countries() {
  Status s = account_status(Tunnel::Disconnected{});
  s.countries.clear();
  s.selected_country.reset();
  return s;
}
// No account is set, and that is what brings up "Not logged in" and the login item. The version
// then decides whether an update of the network service is offered.
Status logged_out(std::string version = "0.7.1") {
  Status s;
  s.version = std::move(version);
  return s;
}
// Same lines as ACTIVE_ACCOUNT with the day text swapped, such as "1 day left" for the singular
// form. The wording of the two must be kept in step.
std::string account_line(std::string days) {
  return "---\nlabel \"Account \u2022\u2022\u2022\u2022 4321 \u00b7 " + days +
         "\"\nitem website \"Manage account\u2026\"\nitem logout \"Log out\"\n";
}

// Rows are positional: name, last status, installed, pending count, pending action, found update,
// expected dump. Neighbouring rows often differ in one input, so that the changed lines can be
// traced to it. For instance, FoundUpdateWinsOverOutdatedService has an old service version and a
// found update at once and expects only the update item. The closing lambda passes the row's name
// to gtest, so a failure reads like States/TrayMenuTest.MatchesTheGoldenTree/Connected.
INSTANTIATE_TEST_SUITE_P(
    States, TrayMenuTest,
    ::testing::Values(
        TrayCase{"NoAnswerYet", std::nullopt, false, 0, {}, std::nullopt,
                 HEAD + "label \"Starting\u2026\"\n---\nitem quit \"Quit tindrell\"\n"},
        TrayCase{"NoAnswerYetWithUpdate", std::nullopt, false, 0, {}, UpdateInfo{"0.8.0", "", 1},
                 HEAD + "label \"Starting\u2026\"\n---\nitem update \"Update to 0.8.0\u2026\"\n"
                        "item quit \"Quit tindrell\"\n"},
        TrayCase{"ServiceStopped", StatusOutcome(std::string("daemon unreachable: x")), true, 0, {}, std::nullopt,
                 HEAD + "label \"Network service stopped\"\n"
                        "label \"If the kill switch was on, internet stays blocked\"\n"
                        "item restart_service \"Restart network service\u2026\"\n"
                        "item restore_internet \"Restore internet\u2026\"\n"
                        "item install \"Reinstall network service\u2026\"\n"
                        "---\nitem quit \"Quit tindrell\"\n"},
        TrayCase{"ServiceNotInstalled", StatusOutcome(std::string("daemon unreachable: x")), false, 0, {},
                 std::nullopt,
                 HEAD + "label \"Network service is not running\"\n"
                        "item install \"Install network service\u2026\"\n---\nitem quit \"Quit tindrell\"\n"},
        TrayCase{"NotLoggedIn", StatusOutcome(logged_out()), false, 0, {}, std::nullopt,
                 HEAD + "label \"Not logged in\"\nitem login \"Log in with account number\u2026\"\n"
                        "item website \"Get an account\u2026\"\n" +
                     FULL_TAIL},
        TrayCase{"OutdatedServiceOffersItsUpdate", StatusOutcome(logged_out("")), false, 0, {}, std::nullopt,
                 HEAD + "label \"Not logged in\"\nitem login \"Log in with account number\u2026\"\n"
                        "item website \"Get an account\u2026\"\n---\n"
                        "item install \"Update network service\u2026\"\n"
                        "[ ] login_item \"Open at login\"\nitem uninstall \"Uninstall tindrell\u2026\"\n"
                        "item quit \"Quit tindrell\"\n"},
        TrayCase{"FoundUpdateWinsOverOutdatedService", StatusOutcome(logged_out("0.6")), false, 0, {},
                 UpdateInfo{"0.9.2", "", 1},
                 HEAD + "label \"Not logged in\"\nitem login \"Log in with account number\u2026\"\n"
                        "item website \"Get an account\u2026\"\n---\n"
                        "item update \"Update to 0.9.2\u2026\"\n"
                        "[ ] login_item \"Open at login\"\nitem uninstall \"Uninstall tindrell\u2026\"\n"
                        "item quit \"Quit tindrell\"\n"},
        TrayCase{"Disconnected", StatusOutcome(days(30)), false, 0, {}, std::nullopt,
                 HEAD + "label \"\u25cb Not connected\"\nitem connect \"Connect\"\n" + LOCATION_SETTINGS +
                     ACTIVE_ACCOUNT + FULL_TAIL},
        TrayCase{"Connecting", StatusOutcome(account_status(Tunnel::Connecting{})), false, 0, {}, std::nullopt,
                 HEAD + "label \"Connecting\u2026\"\nitem disconnect \"Cancel\"\n" + LOCATION_SETTINGS +
                     ACTIVE_ACCOUNT + FULL_TAIL},
        TrayCase{"Connected", StatusOutcome(account_status(Tunnel::Connected{"ch-zrh-1", "Switzerland", "Zurich"})),
                 false, 0, {}, std::nullopt,
                 HEAD + "label \"\u25cf Connected \u00b7 Zurich, Switzerland\"\nitem disconnect \"Disconnect\"\n" +
                     LOCATION_SETTINGS + ACTIVE_ACCOUNT + FULL_TAIL},
        TrayCase{"PendingConnectOverConnected",
                 StatusOutcome(account_status(Tunnel::Connected{"ch-zrh-1", "Switzerland", "Zurich"})), false, 1,
                 PENDING_CONNECTING, std::nullopt,
                 HEAD + "label \"Connecting\u2026\"\nitem disconnect \"Cancel\"\n" + LOCATION_SETTINGS +
                     ACTIVE_ACCOUNT + FULL_TAIL},
        TrayCase{"PendingDisconnect", StatusOutcome(account_status(Tunnel::Connecting{})), false, 2,
                 PENDING_DISCONNECTING, std::nullopt,
                 HEAD + "label \"Disconnecting\u2026\"\n" + LOCATION_SETTINGS + ACTIVE_ACCOUNT + FULL_TAIL},
        TrayCase{"ErrorWhileBlocking",
                 [] {
                   // account_status has no parameter for blocking, so this lambda is called on the
                   // spot to set it. The error text is the same as in ErrorNotBlocking, which
                   // makes the flag the only reason for the "Reconnecting…" label and for the item
                   // that disconnects and restores internet.
                   Status s = account_status(Tunnel::Error{"handshake timed out"});
                   s.blocking = true;
                   return std::optional<StatusOutcome>(s);
                 }(),
                 false, 0, {}, std::nullopt,
                 HEAD + "label \"Reconnecting\u2026 internet blocked by the kill switch\"\n"
                        "label \"handshake timed out\"\n"
                        "item disconnect \"Disconnect and restore internet\"\n" +
                     LOCATION_SETTINGS + ACTIVE_ACCOUNT + FULL_TAIL},
        TrayCase{"ErrorNotBlocking", StatusOutcome(account_status(Tunnel::Error{"handshake timed out"})), false, 0,
                 {}, std::nullopt,
                 HEAD + "label \"\u25cb Not connected\"\nlabel \"handshake timed out\"\nitem connect \"Try again\"\n" +
                     LOCATION_SETTINGS + ACTIVE_ACCOUNT + FULL_TAIL},
        TrayCase{"ExpiredAccount", StatusOutcome(expired()), false, 0, {}, std::nullopt,
                 HEAD + "label \"\u25cb Not connected\"\nlabel \"account expired\"\n"
                        "item connect \"Try again\" disabled\n" +
                     LOCATION_SETTINGS +
                     "---\nlabel \"Account \u2022\u2022\u2022\u2022 4321 \u00b7 No time left\"\n"
                     "item website \"Add time\u2026\"\nitem logout \"Log out\"\n" +
                     FULL_TAIL},
        TrayCase{"ExpiredAccountCannotConnect", StatusOutcome(account_status(Tunnel::Disconnected{}, 0, false)),
                 false, 0, {}, std::nullopt,
                 HEAD + "label \"\u25cb Not connected\"\nitem connect \"Connect\" disabled\n" + LOCATION_SETTINGS +
                     "---\nlabel \"Account \u2022\u2022\u2022\u2022 4321 \u00b7 No time left\"\n"
                     "item website \"Add time\u2026\"\nitem logout \"Log out\"\n" +
                     FULL_TAIL},
        TrayCase{"ZeroDaysActive", StatusOutcome(days(0)), false, 0, {}, std::nullopt,
                 HEAD + "label \"\u25cb Not connected\"\nitem connect \"Connect\"\n" + LOCATION_SETTINGS +
                     account_line("0 days left") + FULL_TAIL},
        TrayCase{"OneDay", StatusOutcome(days(1)), false, 0, {}, std::nullopt,
                 HEAD + "label \"\u25cb Not connected\"\nitem connect \"Connect\"\n" + LOCATION_SETTINGS +
                     account_line("1 day left") + FULL_TAIL},
        TrayCase{"TwoDays", StatusOutcome(days(2)), false, 0, {}, std::nullopt,
                 HEAD + "label \"\u25cb Not connected\"\nitem connect \"Connect\"\n" + LOCATION_SETTINGS +
                     account_line("2 days left") + FULL_TAIL},
        TrayCase{"EmptyCountryList", StatusOutcome(no_countries()), false, 0, {}, std::nullopt,
                 HEAD + "label \"\u25cb Not connected\"\nitem connect \"Connect\"\n"
                        "menu \"Location\" disabled\n"
                        "  [x] country:auto \"Automatic (fastest)\"\n"
                        "  ---\n"
                        "menu \"Settings\"\n"
                        "  [x] kill_switch \"Kill switch\"\n"
                        "  [ ] local_network \"Allow local network (printers, AirDrop)\"\n"
                        "  [x] block_ads \"Block ads and trackers\"\n" +
                     ACTIVE_ACCOUNT + FULL_TAIL}),
    [](const ::testing::TestParamInfo<TrayCase> &info) { return info.param.name; });

TEST(TrayMenu, OpenAtLoginShowsTheLoginItem) {
  FakeSystem system;
  system.login_item = true;
  UiState state;
  state.system = &system;
  state.last_status = StatusOutcome(logged_out());
  Menu menu = build_tray_menu(state);
  // Counted from the end because the closing block is fixed: login_item, uninstall, quit. The
  // table leaves the login item unchecked in each row that shows it, so this is the test that
  // covers the checked state.
  EXPECT_EQ(menu.entries[menu.entries.size() - 3], MenuEntry(CheckItem{"login_item", "Open at login", true, true}));
}

// build_menu_bar takes no state, so one comparison of the whole tree is enough; the order of items
// and the places of the separators count as well.
TEST(MenuBar, AppEditAndWindowMenusOfStandardItems) {
  using S = StandardItem;
  Menu expected{{Submenu{"tindrell", true, {S::Hide, S::HideOthers, S::ShowAll, Separator{}, S::Quit}},
                 Submenu{"Edit", true, {S::Undo, S::Redo, Separator{}, S::Cut, S::Copy, S::Paste, S::SelectAll}},
                 Submenu{"Window", true, {S::Minimize, S::CloseWindow}}}};
  EXPECT_EQ(build_menu_bar(), expected);
}

} // namespace
