// The app's page in the app's own web view (WebKitGTK), in a window of
// 980 x 720 on a display: a main view with 676 and with 4,000 countries,
// then keystrokes in the location field and views pushed as the poll does.
// Each step is timed in the page from the key to the end of the layout it
// causes (style and layout are forced; painting is not counted). The views
// are pushed while the field holds a search that matches most names. Prints the
// median and the worst milliseconds per keystroke and per pushed view.
// Usage (on a display, e.g. app/tests/desktop_run.sh): page_search_bench [page.html]
// With a page file, that page is filled in and measured instead of the
// compiled-in one, so that two versions can be compared.
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "gui/page.hpp"
#include "platform/gtk/gtk_page_view.hpp"
#include "tindrell/base64.hpp"

namespace {

using namespace tindrell::app;

// Typed one key at a time, each text replacing the last; then taken away.
constexpr const char *BENCH_SCRIPT = R"JS(
(function () {
  const post = (m) => window.webkit.messageHandlers.ks.postMessage(JSON.stringify(m));
  const names = ["Sweden", "Germany", "Netherlands", "France", "United Kingdom", "United States", "Hong Kong",
    "Switzerland", "Norway", "Finland", "Curaçao", "Åland", "Côte d'Ivoire", "São Tomé and Príncipe", "Bosnia and Herzegovina"];
  const L = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  function countries(n) {
    const out = [];
    for (let i = 0; i < n; i++) {
      const code = L[Math.floor(i / 26) % 26] + L[i % 26];
      const cased = i >= 676 && i % 2 ? code.toLowerCase() : code;
      out.push({ code: cased, name: names[i % names.length] + " " + i, online: i % 7 !== 0, latency_ms: i % 5 ? 10 + (i % 300) : null });
    }
    return out;
  }
  function view(n, rx) {
    return {
      state: {
        tunnel: { state: "disconnected" }, account: { hint: "4321", days_left: 30, active: true },
        countries: countries(n), selected_country: "SE", kill_switch: true, local_network: false, block_ads: false,
        blocking: false, stats: { connected_since: 1, rx_bytes: rx, tx_bytes: 1 }, version: "0.7.1", quantum: false,
      },
      error: null, update: null, login_item: false, version: "0.7.1", service_outdated: false, service_installed: true,
    };
  }
  const settle = () => document.body.getBoundingClientRect().height + document.querySelector(".list").offsetHeight;
  const stats = (xs) => {
    const s = xs.slice().sort((a, b) => a - b);
    return { median: s[Math.floor(s.length / 2)], worst: s[s.length - 1], steps: s.length };
  };
  const result = {};
  for (const n of [676, 4000]) {
    window.ks.render(view(n, 1));
    settle();
    const input = document.querySelector(".search input");
    input.focus();
    const keys = [];
    for (const word of ["n", "no", "nor", "norw", "norwa", "norway", "norwa", "norw", "nor", "no", "n", "", "s", "sw", "swe", "sw", "s", ""]) {
      const t0 = performance.now();
      input.value = word;
      input.dispatchEvent(new Event("input", { bubbles: true }));
      settle();
      keys.push(performance.now() - t0);
    }
    // Views pushed while a search that matches most names is shown.
    input.value = "n";
    input.dispatchEvent(new Event("input", { bubbles: true }));
    settle();
    const views = [];
    for (let i = 0; i < 10; i++) {
      const v = view(n, 1000 + i);
      const t0 = performance.now();
      window.ks.render(v);
      settle();
      views.push(performance.now() - t0);
    }
    result[n] = { keystroke: stats(keys), view: stats(views) };
    input.value = "";
    input.dispatchEvent(new Event("input", { bubbles: true }));
  }
  // A page built for profiling may leave its own figures here.
  if (window.__profile) result.profile = window.__profile;
  post({ bench: result });
})();
)JS";

std::string read_file(const char *path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

} // namespace

int main(int argc, char **argv) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "page_search_bench: cannot open the display\n");
    return 1;
  }
  std::string html = filled_page();
  if (argc > 1) {
    html = fill_page(read_file(argv[1]), "tindrell", tindrell::base64_encode(display_font()),
                     tindrell::base64_encode(mono_font()));
  }
  bool ready = false;
  std::string result;
  gtk::GtkPageView page(html, [&](std::string_view body) {
    if (body.find("\"ready\"") != std::string_view::npos) ready = true;
    if (body.find("\"bench\"") != std::string_view::npos) result = body;
  });
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 980, 720);
  gtk_container_add(GTK_CONTAINER(window), page.widget());
  gtk_widget_show_all(window);

  auto run_until = [](auto done, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end)
      g_main_context_iteration(nullptr, TRUE);
    return done();
  };
  if (!run_until([&] { return ready; }, std::chrono::seconds(60))) {
    std::fprintf(stderr, "page_search_bench: the page never posted ready\n");
    return 1;
  }
  page.run_script(BENCH_SCRIPT);
  if (!run_until([&] { return !result.empty(); }, std::chrono::seconds(600))) {
    std::fprintf(stderr, "page_search_bench: no result\n");
    return 1;
  }
  std::printf("%s\n", result.c_str());
  gtk_widget_destroy(window);
  return 0;
}
