#include "platform/environment.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace launcher::platform {
namespace {

TEST(EnvironmentTest, ValuesComeAsUtf16AndAMissingOneAsNothing) {
  ::setenv("LAUNCHER_ENVIRONMENT_TEST", "\xE5\xAE\x8B\xE4\xBD\x93 plain", 1);
  EXPECT_EQ(EnvironmentVariable(u"LAUNCHER_ENVIRONMENT_TEST"), u"\u5B8B\u4F53 plain");
  ::setenv("LAUNCHER_ENVIRONMENT_TEST", "", 1);
  EXPECT_EQ(EnvironmentVariable(u"LAUNCHER_ENVIRONMENT_TEST"), u"");
  ::unsetenv("LAUNCHER_ENVIRONMENT_TEST");
  EXPECT_EQ(EnvironmentVariable(u"LAUNCHER_ENVIRONMENT_TEST"), std::nullopt);
  // A name cut at a NUL would name another variable.
  ::setenv("LAUNCHER_ENVIRONMENT_TEST", "x", 1);
  EXPECT_EQ(EnvironmentVariable(std::u16string(u"LAUNCHER_ENVIRONMENT_TEST\0B", 27)), std::nullopt);
  ::unsetenv("LAUNCHER_ENVIRONMENT_TEST");
}

}  // namespace
}  // namespace launcher::platform
