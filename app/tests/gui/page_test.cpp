/*
 * Checks the page the app shows and the text that passes between it and the program: placeholders
 * filled into the HTML, scripts built for the page, and messages read back from it. The scripts
 * are compared as text and also run under Node against a small window object, so quoting is judged
 * by what JavaScript receives. That needs node on the PATH and a writable /tmp.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <unistd.h>

#include "gui/page.hpp"
#include "tindrell/base64.hpp"

using namespace tindrell::app;

namespace {

// Runs a script under Node and returns what it printed.
std::string run_node(const std::string &script) {
  // mkstemp overwrites the X's in place, so the path has to be a writable array.
  char path[] = "/tmp/tindrell-page-XXXXXX";
  int fd = ::mkstemp(path);
  EXPECT_GE(fd, 0);
  ::close(fd);
  // The temporary stream closes at the end of this statement, so the whole script is written out
  // before Node opens the file.
  std::ofstream(path) << script;
  std::string command = std::string("node ") + path;
  // unique_ptr does not call its deleter on null, so a failed popen just yields an empty string.
  std::unique_ptr<FILE, int (*)(FILE *)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::string out;
  char buf[4096];
  std::size_t n;
  while (pipe && (n = std::fread(buf, 1, sizeof buf, pipe.get())) > 0)
    out.append(buf, n);
  ::unlink(path);
  return out;
}

} // namespace

TEST(Page, FillReplacesEveryPlaceholderInOrder) {
  EXPECT_EQ(fill_page("<__BRAND__|__FONT_DISPLAY__|__FONT_MONO__|__BRAND__>", "b", "D", "M"), "<b|D|M|b>");
  // The brand goes in first, so a brand that names a font placeholder gets the font.
  EXPECT_EQ(fill_page("__BRAND__", "__FONT_MONO__", "D", "M"), "M");
}

TEST(Page, ShippedPageIsSelfContained) {
  std::string page = filled_page();
  EXPECT_EQ(page.find("__BRAND__"), std::string::npos);
  EXPECT_EQ(page.find("__FONT_"), std::string::npos);
  EXPECT_NE(page.find("data:font/woff2;base64," + tindrell::base64_encode(display_font())), std::string::npos);
  EXPECT_NE(page.find("data:font/woff2;base64," + tindrell::base64_encode(mono_font())), std::string::npos);
  EXPECT_NE(page.find("<title>tindrell</title>"), std::string::npos);
  // WOFF2 files start with their signature.
  EXPECT_EQ(display_font().substr(0, 4), "wOF2");
  EXPECT_EQ(mono_font().substr(0, 4), "wOF2");
}

TEST(Page, ScriptsCarryTheirValueIntact) {
  EXPECT_EQ(render_script(R"({"state":null})"), R"(window.ks && window.ks.render({"state":null}))");
  EXPECT_EQ(notice_script("hi"), R"(window.ks && window.ks.notice("hi"))");

  std::string tricky = "quote \" backslash \\ line\nbreak \xe2\x80\xa8 sep </script> end";
  std::string js = "let got = [];\n"
                   "var window = { ks: { render: (v) => got.push(v), notice: (t) => got.push(t) } };\n" +
                   notice_script(tricky) + ";\n" + render_script(R"({"error":"a\u2028b","n":1})") + ";\n" +
                   "process.stdout.write(JSON.stringify(got));\n" +
                   // Before the page has set window.ks the scripts do nothing.
                   "window = {};\n" + notice_script("x") + ";\n";
  std::string printed = run_node(js);
  EXPECT_EQ(printed, R"(["quote \" backslash \\ line\nbreak )"
                     "\xe2\x80\xa8"
                     R"( sep </script> end",{"error":"a)"
                     "\xe2\x80\xa8"
                     R"(b","n":1}])");
}

TEST(Page, MessagesAcceptedOrDropped) {
  // deep(2) gives "[[]]". The last two cases below put the nesting limit at 127 levels.
  auto deep = [](int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
  };
  struct Case {
    std::string body;
    bool accepted;
  } cases[] = {
      {R"({"cmd":"ready"})", true},
      {"{\"cmd\":\"login\",\"number\":\"1234567890123456\"}\n ", true},
      {R"("just a string")", true},
      {R"({"cmd":"ready"} x)", false},
      {R"({"cmd":"ready"}{"cmd":"ready"})", false},
      {R"({"cmd":)", false},
      {"", false},
      {deep(127), true},
      {deep(128), false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(read_page_message(c.body).has_value(), c.accepted) << c.body.substr(0, 40);
  auto v = read_page_message(R"({"cmd":"country","code":"SE"})");
  ASSERT_TRUE(v);
  // Members keep the order of the text, so index 1 is the second one.
  EXPECT_EQ(v->object()->at(1).key, "code");
}
