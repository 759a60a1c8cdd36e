/*
 * Pins how choose_proxy picks one proxy and one no-proxy list out of several environment
 * variables. Each row of the table is turned into a MapEnvironment, handed to choose_proxy and
 * compared with the expected pair. The inputs come from the rows alone, so a proxy set in the
 * shell that runs the tests is not among them.
 */
#include <gtest/gtest.h>

#include <map>

#include "api/proxy.hpp"

using namespace tindrell::api;

namespace {

tindrell::MapEnvironment env_of(std::map<std::string, std::string> vars) {
  return tindrell::MapEnvironment(std::move(vars));
}

// The expected choice is the proxy, nullopt when no variable gave a usable one, followed by the
// no-proxy text, which is empty when there is none.
struct ProxyCase {
  const char *what;
  std::map<std::string, std::string> env;
  ProxyChoice expected;
};

TEST(ChooseProxy, FollowsTheOrderOfVariablesAndSkipsUnusableOnes) {
  // Empty values count differently in the two searches: an empty ALL_PROXY is passed over in
  // favour of HTTP_PROXY, while an empty NO_PROXY ends its search and c.example in no_proxy is not
  // used.
  const std::vector<ProxyCase> cases = {
      {"nothing set", {}, {std::nullopt, ""}},
      {"ALL_PROXY first",
       {{"ALL_PROXY", "socks5h://a:1080"}, {"all_proxy", "http://b:1"}, {"HTTPS_PROXY", "http://c:1"}},
       {"socks5h://a:1080", ""}},
      {"lower-case all_proxy before HTTPS_PROXY",
       {{"all_proxy", "http://b:1"}, {"HTTPS_PROXY", "http://c:1"}},
       {"http://b:1", ""}},
      {"HTTPS_PROXY before https_proxy and HTTP_PROXY",
       {{"HTTPS_PROXY", "http://c:1"}, {"https_proxy", "http://d:1"}, {"HTTP_PROXY", "http://e:1"}},
       {"http://c:1", ""}},
      {"http_proxy last", {{"http_proxy", "proxy.example:3128"}}, {"proxy.example:3128", ""}},
      {"empty value skipped", {{"ALL_PROXY", ""}, {"HTTP_PROXY", "http://e:1"}}, {"http://e:1", ""}},
      {"unknown scheme skipped", {{"ALL_PROXY", "ftp://x:21"}, {"http_proxy", "http://f:1"}}, {"http://f:1", ""}},
      {"blank inside skipped", {{"HTTPS_PROXY", "http://a b:1"}, {"http_proxy", "http://f:1"}}, {"http://f:1", ""}},
      {"scheme without host skipped", {{"HTTPS_PROXY", "http://"}, {"http_proxy", "http://f:1"}}, {"http://f:1", ""}},
      {"only unusable values", {{"ALL_PROXY", "file:///tmp/x"}, {"HTTP_PROXY", " "}}, {std::nullopt, ""}},
      {"credentials before the host", {{"HTTPS_PROXY", "http://u:p@h:8080"}}, {"http://u:p@h:8080", ""}},
      {"NO_PROXY before no_proxy",
       {{"HTTPS_PROXY", "http://c:1"}, {"NO_PROXY", "a.example,b.example"}, {"no_proxy", "c.example"}},
       {"http://c:1", "a.example,b.example"}},
      {"no_proxy when NO_PROXY is not set", {{"no_proxy", "c.example"}}, {std::nullopt, "c.example"}},
      {"an empty NO_PROXY still wins", {{"NO_PROXY", ""}, {"no_proxy", "c.example"}}, {std::nullopt, ""}},
  };
  for (const ProxyCase &c : cases) {
    EXPECT_EQ(choose_proxy(env_of(c.env)), c.expected) << c.what;
  }
}

} // namespace
