/*
 * Checks that EnvironmentVariable returns values as UTF-16, tells an empty value from an unset
 * one, and finds nothing for a name with a NUL in it.
 */
#include "platform/environment.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace launcher::platform {
namespace {

TEST(EnvironmentTest, ValuesComeAsUtf16AndAMissingOneAsNothing) {
  // The value is set as UTF-8 bytes, and the read must give the same characters in UTF-16.
  testing::SetEnvironment("LAUNCHER_ENVIRONMENT_TEST", "\xE5\xAE\x8B\xE4\xBD\x93 plain");
  EXPECT_EQ(EnvironmentVariable(u"LAUNCHER_ENVIRONMENT_TEST"), u"\u5B8B\u4F53 plain");
  testing::SetEnvironment("LAUNCHER_ENVIRONMENT_TEST", "");
  EXPECT_EQ(EnvironmentVariable(u"LAUNCHER_ENVIRONMENT_TEST"), u"");
  // Unset gives nullopt, while the empty value just above gives an empty string.
  testing::SetEnvironment("LAUNCHER_ENVIRONMENT_TEST", std::nullopt);
  EXPECT_EQ(EnvironmentVariable(u"LAUNCHER_ENVIRONMENT_TEST"), std::nullopt);
  // A name cut at a NUL would name another variable.
  testing::SetEnvironment("LAUNCHER_ENVIRONMENT_TEST", "x");
  // 27 is the 25 name characters, the NUL and "B", so the string keeps the NUL.
  EXPECT_EQ(EnvironmentVariable(std::u16string(u"LAUNCHER_ENVIRONMENT_TEST\0B", 27)), std::nullopt);
  // Unset at the end, so the environment is left as the test found it.
  testing::SetEnvironment("LAUNCHER_ENVIRONMENT_TEST", std::nullopt);
}

}  // namespace
}  // namespace launcher::platform
