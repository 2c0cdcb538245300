#include "update/server_selection.h"

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "update/installation.h"

namespace launcher {
namespace {

using testing::TempInstallation;
using testing::Utf16Le;
using testing::WriteFileBytes;

constexpr char16_t kDefault[] = u"http://default.example/";

// A UTF-16LE table file: the byte-order mark, then the text as given.
void WriteTable(const std::filesystem::path& path, std::u16string_view text) {
  WriteFileBytes(path, Utf16Le(u"\uFEFF") + Utf16Le(text));
}

struct SelectionCase {
  const char* name;
  std::u16string config;  // update.cfg after its byte-order mark; empty: no file
  std::u16string table;   // updateserver.txt after its byte-order mark; empty: no file
  std::u16string expectedBase;
};

class ServerSelectionTest : public ::testing::TestWithParam<SelectionCase> {
 protected:
  TempInstallation installation_{TempInstallation::Enter::kNothing};
};

// The two tables of `installation`.
ServerUrls SelectFrom(const TempInstallation& installation) {
  const InstallationPaths paths = InstallationPaths::FromRoot(installation.Root().u16string());
  return SelectUpdateServer(kDefault, ServerSelectionFiles{paths.updateConfig, paths.serverTable});
}

TEST_P(ServerSelectionTest, PicksTheBaseUrl) {
  const SelectionCase& c = GetParam();
  const auto root = installation_.Root();
  if (!c.config.empty())
    WriteTable(root / "config/patcher/update.cfg", c.config);
  if (!c.table.empty())
    WriteTable(root / "patcher/server/updateserver.txt", c.table);

  const ServerUrls urls = SelectFrom(installation_);
  EXPECT_EQ(testing::Narrow(urls.serverBase), testing::Narrow(c.expectedBase));
  EXPECT_EQ(urls.pid, c.expectedBase + u"info/pid");
  EXPECT_EQ(urls.patcher, c.expectedBase + u"patcher/");
  EXPECT_EQ(urls.patcherFile, c.expectedBase + u"patcher/patcher/");
}

const std::u16string kTable =
    u"\"north\" \"http://north.example/\"\r\n"
    u"\"south\"  \"http://south.example/a b/\"  # comment after the url\r\n"
    u"\"twice\" \"http://first.example/\"\r\n"
    u"\"twice\" \"http://second.example/\"\r\n"
    u"\"two words\" \"http://spaced.example/\"\r\n"
    u"\"broken\" \"http://only-three-quotes.example/\r\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerSelectionTest,
    ::testing::Values(
        SelectionCase{"Chosen", u"UpdateServerSelect north\r\n", kTable, u"http://north.example/"},
        SelectionCase{"TextAroundFieldsIgnored", u"UpdateServerSelect south\r\n", kTable,
                      u"http://south.example/a b/"},
        SelectionCase{"LaterTableLineWins", u"UpdateServerSelect twice\r\n", kTable,
                      u"http://second.example/"},
        SelectionCase{"LastConfigLineWins",
                      u"UpdateServerSelect south\r\nOther x\r\nUpdateServerSelect north\r\n",
                      kTable, u"http://north.example/"},
        SelectionCase{"CaseSensitiveName", u"UpdateServerSelect North\r\n", kTable, kDefault},
        SelectionCase{"CaseSensitiveKey", u"updateserverselect north\r\n", kTable, kDefault},
        SelectionCase{"NameWithSpaceNeverSelected", u"UpdateServerSelect two words\r\n", kTable,
                      kDefault},
        SelectionCase{"FewerThanFourQuotesSkipped", u"UpdateServerSelect broken\r\n", kTable,
                      kDefault},
        SelectionCase{"KeyWithoutValue", u"UpdateServerSelect\r\n", kTable, kDefault},
        SelectionCase{"NoConfig", u"", kTable, kDefault},
        SelectionCase{"NoTable", u"UpdateServerSelect north\r\n", u"", kDefault},
        SelectionCase{"UnknownName", u"UpdateServerSelect west\r\n", kTable, kDefault},
        SelectionCase{"TabsSeparateTokens", u"\tUpdateServerSelect\tnorth\n", kTable,
                      u"http://north.example/"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(ServerSelection, LongConfigLineIsReadInPieces) {
  // A 399-unit read ends in the middle of the line; the rest is a line of its
  // own, so a key hidden after the cut is found as a fresh line.
  TempInstallation installation(TempInstallation::Enter::kNothing);
  const std::u16string padding(399, u'x');
  WriteTable(installation.Root() / "config/patcher/update.cfg",
             padding + u"UpdateServerSelect north\r\n");
  WriteTable(installation.Root() / "patcher/server/updateserver.txt", kTable);
  EXPECT_EQ(SelectFrom(installation).serverBase, u"http://north.example/");
}

}  // namespace
}  // namespace launcher
