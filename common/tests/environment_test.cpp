#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>

#include "tindrell/environment.hpp"

using namespace tindrell;

namespace {

// An empty value is a value: TINDRELL_SOCKET="" must not fall back to the
// default path, so "set but empty" and "unset" stay apart in both kinds.
TEST(Environment, EmptyIsSetAndUnsetIsNone) {
  const std::string name = "TINDRELL_ENVIRONMENT_TEST_" + std::to_string(::getpid());
  const MapEnvironment map({{name, ""}, {"OTHER", "x"}});
  const ProcessEnvironment process;
  ::setenv(name.c_str(), "", 1);
  ::unsetenv((name + "_UNSET").c_str());
  for (const Environment *env : std::initializer_list<const Environment *>{&map, &process}) {
    EXPECT_EQ(env->get(name), std::optional<std::string>(""));
    EXPECT_EQ(env->get(name + "_UNSET"), std::nullopt);
  }
  ::setenv(name.c_str(), "/tmp/a b", 1);
  EXPECT_EQ(process.get(name), std::optional<std::string>("/tmp/a b"));
  ::unsetenv(name.c_str());
  EXPECT_EQ(process.get(name), std::nullopt);
}

} // namespace
