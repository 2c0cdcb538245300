/*
 * Checks how the update server is chosen from two UTF-16LE files written into a fresh temporary
 * installation. update.cfg names a server with an UpdateServerSelect line, and updateserver.txt
 * maps quoted names to quoted URLs. The first suite checks the chosen base URL and the three URLs
 * built from it, and the fallback to the default whenever a file is missing or no table line
 * matches. The second suite checks UpdateServerOrder: the chosen base first, then the table's
 * other URLs in table order, then the default, each URL once. Its first element must equal what
 * SelectUpdateServer picks from the same files.
 */
#include "update/server_selection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"
#include "update/installation.h"

namespace launcher {
namespace {

using testing::TempInstallation;
using testing::Utf16Le;
using testing::WriteFileBytes;

// Passed as the default to both functions, so every fallback case expects exactly this string.
constexpr char16_t kDefault[] = u"http://default.example/";

// A UTF-16LE table file: the byte-order mark, then the text as given.
void WriteTable(const std::filesystem::path& path, std::u16string_view text) {
  // The byte-order mark is added here, so each case's strings hold only the text that follows it.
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
  // gtest builds a new fixture for each parameter, so each case writes into its own empty
  // installation and no file from an earlier case is seen.
  TempInstallation installation_{TempInstallation::Enter::kNothing};
};

// The two tables of `installation`.
ServerUrls SelectFrom(const TempInstallation& installation) {
  // The files are located from the same root the tests write under, at config/patcher/update.cfg
  // and patcher/server/updateserver.txt.
  const InstallationPaths paths = InstallationPaths::FromRoot(installation.Root().u16string());
  return SelectUpdateServer(kDefault, ServerSelectionFiles{paths.updateConfig, paths.serverTable});
}

TEST_P(ServerSelectionTest, PicksTheBaseUrl) {
  const SelectionCase& c = GetParam();
  const auto root = installation_.Root();
  // An empty string writes no file at all, which is how the NoConfig and NoTable cases are
  // expressed.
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

// The south line has extra spaces, a space inside its URL and text after the closing quote. twice
// appears on two lines, and "two words" has a space inside its name. broken has only three quotes,
// so it has no closing quote for its URL.
const std::u16string kTable =
    u"\"north\" \"http://north.example/\"\r\n"
    u"\"south\"  \"http://south.example/a b/\"  # comment after the url\r\n"
    u"\"twice\" \"http://first.example/\"\r\n"
    u"\"twice\" \"http://second.example/\"\r\n"
    u"\"two words\" \"http://spaced.example/\"\r\n"
    u"\"broken\" \"http://only-three-quotes.example/\r\n";

// The lambda turns each case's name into its test name. LastConfigLineWins names south and then
// north, and north is expected, so a later UpdateServerSelect line overrides an earlier one.
// NameWithSpaceNeverSelected falls back to the default because the config gives "two" and "words"
// as separate tokens. TabsSeparateTokens shows that tabs and a bare \n are accepted.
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
  // 399 units match the piece size that TextModeReader shows for long lines in state_files_test, a
  // 450-unit line coming back as 399 and then 51.
  const std::u16string padding(399, u'x');
  WriteTable(installation.Root() / "config/patcher/update.cfg",
             padding + u"UpdateServerSelect north\r\n");
  WriteTable(installation.Root() / "patcher/server/updateserver.txt", kTable);
  EXPECT_EQ(SelectFrom(installation).serverBase, u"http://north.example/");
}

struct OrderCase {
  const char* name;
  std::u16string config;  // update.cfg after its byte-order mark; empty: no file
  std::u16string table;   // updateserver.txt after its byte-order mark; empty: no file
  std::vector<std::u16string> expected;
};

class ServerOrderTest : public ::testing::TestWithParam<OrderCase> {
 protected:
  // As in the selection suite, each order case starts from an empty installation of its own.
  TempInstallation installation_{TempInstallation::Enter::kNothing};
};

// The chosen server exactly as the selection gives it, then the table's
// other URLs in table order, then the default; each URL once.
TEST_P(ServerOrderTest, ChosenFirstThenTheTableThenTheDefault) {
  const OrderCase& c = GetParam();
  const auto root = installation_.Root();
  if (!c.config.empty())
    WriteTable(root / "config/patcher/update.cfg", c.config);
  if (!c.table.empty())
    WriteTable(root / "patcher/server/updateserver.txt", c.table);
  const InstallationPaths paths = InstallationPaths::FromRoot(root.u16string());
  // The files are kept in a local variable because the same pair is passed to SelectUpdateServer
  // below, to compare the first entry.
  const ServerSelectionFiles files{paths.updateConfig, paths.serverTable};
  const std::vector<std::u16string> order = UpdateServerOrder(kDefault, files);
  // Both sides are narrowed the same way, so the vectors are compared element by element as plain
  // strings.
  std::vector<std::string> narrow;
  for (const auto& base : order)
    narrow.push_back(testing::Narrow(base));
  std::vector<std::string> expected;
  for (const auto& base : c.expected)
    expected.push_back(testing::Narrow(base));
  EXPECT_EQ(narrow, expected);
  // The first is the server the selection chooses.
  EXPECT_EQ(order.front(), SelectUpdateServer(kDefault, files).serverBase);
}

// north.example appears under two names (north and again), and twice has two URLs, so these cases
// show that duplicates are removed by URL and not by name.
const std::u16string kMirrors =
    u"\"north\" \"http://north.example/\"\r\n"
    u"\"south\" \"http://south.example/\"\r\n"
    u"\"twice\" \"http://first.example/\"\r\n"
    u"\"twice\" \"http://second.example/\"\r\n"
    u"\"again\" \"http://north.example/\"\r\n"
    u"\"broken\" \"http://only-three-quotes.example/\r\n";

// In ChosenFirst, south comes first. Then north, first and second follow in table order; again's
// copy of north and the broken line add nothing, and the default comes last. In
// LaterLineOfTheChosenNameFirst, first.example stays in the list because only the chosen URL is
// moved. In DefaultInTheTableOnce, the home line equals kDefault, so it is listed once. In
// UrlsComparedExactly, case and a trailing slash make three different URLs.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServerOrderTest,
    ::testing::Values(
        OrderCase{"ChosenFirst",
                  u"UpdateServerSelect south\r\n",
                  kMirrors,
                  {u"http://south.example/", u"http://north.example/", u"http://first.example/",
                   u"http://second.example/", kDefault}},
        OrderCase{"LaterLineOfTheChosenNameFirst",
                  u"UpdateServerSelect twice\r\n",
                  kMirrors,
                  {u"http://second.example/", u"http://north.example/", u"http://south.example/",
                   u"http://first.example/", kDefault}},
        OrderCase{"NothingChosenDefaultFirst",
                  u"",
                  kMirrors,
                  {kDefault, u"http://north.example/", u"http://south.example/",
                   u"http://first.example/", u"http://second.example/"}},
        OrderCase{"UnknownNameDefaultFirst",
                  u"UpdateServerSelect west\r\n",
                  u"\"north\" \"http://north.example/\"\r\n",
                  {kDefault, u"http://north.example/"}},
        OrderCase{
            "DefaultInTheTableOnce",
            u"UpdateServerSelect north\r\n",
            u"\"north\" \"http://north.example/\"\r\n\"home\" \"http://default.example/\"\r\n",
            {u"http://north.example/", kDefault}},
        OrderCase{"NoTable", u"UpdateServerSelect north\r\n", u"", {kDefault}},
        OrderCase{"UrlsComparedExactly",
                  u"UpdateServerSelect a\r\n",
                  u"\"a\" \"http://a.example/\"\r\n\"b\" \"http://A.example/\"\r\n\"c\" "
                  u"\"http://a.example\"\r\n",
                  {u"http://a.example/", u"http://A.example/", u"http://a.example", kDefault}}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace launcher
