/*
 * Checks that every server URL is built from one base URL. Also checks that increment-list names
 * and delta names convert to and from the step number or digest pair they carry. Parsing is
 * strict: only the exact form that the writer produces is read back.
 */
#include "protocol/server_layout.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace launcher {
namespace {

using testing::Narrow;

TEST(ServerUrlsTest, EveryUrlDerivesFromTheBase) {
  // Each URL is a plain concatenation onto the base, which already ends with '/'.
  const ServerUrls urls = ServerUrls::FromBase(u"http://example.test:81/game/");
  EXPECT_EQ(Narrow(urls.pid), "http://example.test:81/game/info/pid");
  EXPECT_EQ(Narrow(urls.patcher), "http://example.test:81/game/patcher/");
  // The packed-file directory is a second "patcher/" nested below the patcher directory.
  EXPECT_EQ(Narrow(urls.patcherFile), "http://example.test:81/game/patcher/patcher/");
  EXPECT_EQ(Narrow(urls.Version()), "http://example.test:81/game/patcher/version");
  EXPECT_EQ(Narrow(urls.FullList()), "http://example.test:81/game/patcher/files.md5");
  EXPECT_EQ(Narrow(urls.IncrementList(24)), "http://example.test:81/game/patcher/v-24.inc");
  EXPECT_EQ(Narrow(urls.Delta(std::string(32, 'a'), std::string(32, 'b'))),
            "http://example.test:81/game/patcher/delta/" + std::string(32, 'a') + "-" +
                std::string(32, 'b'));
  // The expanded list path is appended as it stands, "./" included.
  EXPECT_EQ(Narrow(urls.PackedFile("./YWJj/ZGVm")),
            "http://example.test:81/game/patcher/patcher/./YWJj/ZGVm");
}

TEST(ServerLayoutTest, IncrementListNamesAndTheirSteps) {
  EXPECT_EQ(server_layout::IncrementListName(5), "v-5.inc");
  EXPECT_EQ(server_layout::IncrementListName(114), "v-114.inc");
  struct Case {
    const char* name;
    std::optional<std::int32_t> step;
  };
  // A step is read only from "v-", decimal digits with no sign or leading zero, and exactly
  // ".inc". A value past the int32 maximum, such as 2147483648, gives no step.
  const Case cases[] = {
      {"v-1.inc", 1},   {"v-114.inc", 114},  {"v-2147483647.inc", 2147483647},
      {"v-.inc", {}},   {"v-01.inc", {}},    {"v--1.inc", {}},
      {"v-+1.inc", {}}, {"v-1.inc.tmp", {}}, {"v-1x.inc", {}},
      {"x-1.inc", {}},  {"files.md5", {}},   {"v-2147483648.inc", {}},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(server_layout::IncrementListStep(test.name), test.step) << test.name;
  }
  // Every name written is read back as its step.
  for (std::int32_t step = 1; step < 400; ++step) {
    EXPECT_EQ(server_layout::IncrementListStep(server_layout::IncrementListName(step)), step);
  }
}

TEST(ServerLayoutTest, DeltaNamesAndTheirDigests) {
  const std::string a(32, 'a');
  const std::string b = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(server_layout::DeltaName(a, b), a + "-" + b);
  EXPECT_EQ(server_layout::DeltaDigests(a + "-" + b), (std::pair{a, b}));
  // Each of these is rejected: a pair with no separator, a trailing suffix, upper-case hex, '_' as
  // the separator, a lone character, and a second digest only 31 characters long.
  for (const std::string& bad : {a + b, a + "-" + b + ".tmp", a + "-" + std::string(32, 'A'),
                                 a + "_" + b, std::string("x"), a + "-" + b.substr(1)}) {
    EXPECT_EQ(server_layout::DeltaDigests(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace launcher
