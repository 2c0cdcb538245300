// fault_inject against fault_target, a program whose calls are known: what
// it counts (and what not), where it kills, which calls it fails and how.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"
#include "support/test_support.h"

namespace launcher::fault {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using Counts = std::map<std::string, std::uint64_t>;

// Runs the fault_inject tool on fault_target with a list of steps per test, then checks its exit
// code, its tab-separated report and the files left under the root. Run builds the command line by
// expanding the "R/" and "O/" words, runs the tool with a 60-second limit, and parses the report
// into a ToolRun of rows and per-call counts. Three parameterized suites share Run: counting,
// kills and failures. Each has a case struct, a PrintTo that names the case, and a test-name
// suffix taken from the same name. Kill and failure tests also walk the root afterwards and
// compare its tree. The remaining single tests cover the call log, an unreached kill point,
// failure reporting, the timeout, exit-status pass-through and refused options.
struct ToolRun {
  // Stays -1 until RunProgram returns; the tests expect 0, 2, 124, 125 or 128 + SIGKILL.
  int exitCode = -1;
  std::string output;  // the target's lines, one per call, and the tool's messages
  // One entry per report line, split on tabs, so it holds the "count" rows and the final "end" row
  // as well.
  std::vector<std::vector<std::string>> report;
  // Filled only from rows of exactly three fields whose first is "count": "count\twrite\t3" sets
  // counts["write"] to 3. A call with no row is absent, so an empty map means nothing was counted.
  Counts counts;

  // The report's "kill" and "fail" lines, fields joined by blanks.
  std::vector<std::string> Fired() const {
    std::vector<std::string> lines;
    for (const auto& fields : report) {
      // The first field is dropped, so a row "kill\twrite\t3\ta" becomes "write 3 a", the form
      // KillCase::fired uses.
      if (fields[0] == "kill" || fields[0] == "fail") {
        std::string line = fields[1];
        for (std::size_t i = 2; i < fields.size(); ++i)
          line += " " + fields[i];
        lines.push_back(line);
      }
    }
    return lines;
  }
  // Splits the captured output on newlines; std::getline yields no empty last element for a
  // trailing newline.
  std::vector<std::string> OutputLines() const {
    std::vector<std::string> lines;
    std::istringstream text(output);
    for (std::string line; std::getline(text, line);)
      lines.push_back(line);
    return lines;
  }
};

// The target's steps name files as "R/x" (below the root) and "O/x" (in a
// directory beside it); the tests write them so and these expand them.
class FaultInjectTest : public ::testing::Test {
 protected:
  // The prefixes are matched only at position 0. "R/a" becomes the root's path joined with "a". A
  // lone "O" becomes just the outside directory's final name, so that relative "../O" paths can be
  // built. Any other word, such as a step name, a count or a bare "g", passes through unchanged.
  std::string Expand(const std::string& word) const {
    if (word.rfind("R/", 0) == 0)
      return (root_.Path() / word.substr(2)).string();
    if (word.rfind("O/", 0) == 0)
      return (outside_.Path() / word.substr(2)).string();
    if (word == "O")
      return outside_.Path().filename().string();
    return word;
  }
  fs::path In(const std::string& name) const { return root_.Path() / name; }

  // The third argument lets a test pass a --root that does not exist; by default the root
  // directory itself is used.
  ToolRun Run(const std::vector<std::string>& options, const std::vector<std::string>& steps,
              const std::string& root = "R/") const {
    // The report goes in work_, outside the root, so writing it is never counted and it never
    // shows up in a compared tree.
    const fs::path report = work_.Path() / "report.txt";
    std::vector<std::string> command{FAULT_INJECT_PROGRAM, "--root", Expand(root), "--report",
                                     report.string()};
    command.insert(command.end(), options.begin(), options.end());
    // "--" ends the tool's own options; everything after it is the target and its steps.
    command.insert(command.end(), {"--", FAULT_TARGET_PROGRAM});
    for (std::string step : steps) {
      // "../O/x": a relative path that leaves the root for the directory beside it.
      if (const std::size_t at = step.find("/O/"); at != std::string::npos)
        step = step.substr(0, at + 1) + Expand("O") + step.substr(at + 2);
      command.push_back(Expand(step));
    }
    ToolRun run;
    // The whole tool run, target included, is limited to 60 seconds.
    run.exitCode = e2e::RunProgram(command, &run.output, std::chrono::seconds(60));
    std::istringstream lines(e2e::ReadFile(report));
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> fields;
      std::istringstream parts(line);
      // A row such as "end\texit\t0" yields three fields; a "count" row is also kept in report.
      for (std::string field; std::getline(parts, field, '\t');)
        fields.push_back(field);
      if (fields.size() == 3 && fields[0] == "count")
        run.counts[fields[1]] = std::stoull(fields[2]);
      run.report.push_back(std::move(fields));
    }
    return run;
  }

  // The watched tree. Only calls on paths that resolve below it are counted, killed or failed.
  testing::TempDir root_;
  testing::TempDir outside_;
  // Holds the report and the log, apart from both trees.
  testing::TempDir work_;
};

struct CountCase {
  const char* name;
  std::vector<std::string> steps;
  // Counts by call name for calls below the root only; an empty map expects no "count" rows at
  // all.
  Counts expected;
};

// gtest prints the case with this, so a failure shows only the case name and not its vectors.
void PrintTo(const CountCase& test, std::ostream* out) {
  *out << test.name;
}

class CountTest : public FaultInjectTest, public ::testing::WithParamInterface<CountCase> {};

// The last report row must record a normal exit with status 0; counts are compared as whole maps,
// so any unexpected call name fails the test.
TEST_P(CountTest, CountsTheFileChangingCallsBelowTheRoot) {
  const ToolRun run = Run({}, GetParam().steps);
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(run.counts, GetParam().expected) << run.output;
  ASSERT_FALSE(run.report.empty());
  EXPECT_THAT(run.report.back(), ElementsAre("end", "exit", "0"));
}

// The target prints a line to standard output for every call: those writes
// never count, being outside the root.
INSTANTIATE_TEST_SUITE_P(
    Calls, CountTest,
    ::testing::Values(
        CountCase{"Writes", {"write", "R/a", "3"}, {{"openat", 1}, {"write", 3}}},
        CountCase{"PositionedWrites", {"pwrite", "R/a", "2"}, {{"openat", 1}, {"pwrite64", 2}}},
        CountCase{
            "StdioReachesOpenAndWrite", {"stdio", "R/a", "hi"}, {{"openat", 1}, {"write", 1}}},
        CountCase{"ReadOnlyOpenIsNotCounted",
                  {"stdio", "R/a", "hi", "read", "R/a", "read", "R/a"},
                  {{"openat", 1}, {"write", 1}}},
        CountCase{"OpenForWritingWithoutCreating",
                  {"stdio", "R/a", "hi", "append", "R/a"},
                  {{"openat", 2}, {"write", 2}}},
        CountCase{"DescriptorCalls",
                  {"stdio", "R/a", "hi", "ftruncate", "R/a", "fsync", "R/a", "fdatasync", "R/a"},
                  {{"openat", 4}, {"write", 1}, {"ftruncate", 1}, {"fsync", 1}, {"fdatasync", 1}}},
        CountCase{"RenamesIncludingRenameat2ThroughSyscall",
                  {"stdio", "R/a", "x", "rename", "R/a", "R/b", "renameat2", "R/b", "R/c"},
                  {{"openat", 1}, {"write", 1}, {"rename", 1}, {"renameat2", 1}}},
        CountCase{"DirectoriesAndDeletes",
                  {"mkdir", "R/d", "stdio", "R/d/f", "x", "stdio", "R/d/g", "x", "unlink", "R/d/f",
                   "unlinkat", "R/d", "g", "rmdir", "R/d"},
                  {{"mkdir", 1},
                   {"openat", 2},
                   {"write", 2},
                   {"unlink", 1},
                   {"unlinkat", 1},
                   {"rmdir", 1}}},
        CountCase{"NothingOutsideTheRoot",
                  {"write", "O/a", "2", "mkdir", "O/d", "rename", "O/a", "O/d/a", "unlink", "O/d/a",
                   "rmdir", "O/d"},
                  {}},
        CountCase{
            "RenameIntoTheRoot", {"stdio", "O/a", "x", "rename", "O/a", "R/a"}, {{"rename", 1}}},
        CountCase{"DotDotLeavingTheRoot", {"write", "R/../O/a", "2"}, {}},
        CountCase{
            "RelativeToTheWorkingDirectory",
            {"mkdir", "R/w", "chdir", "R/w", "write", "../in", "1", "write", "../../O/out", "1"},
            {{"mkdir", 1}, {"openat", 1}, {"write", 1}}},
        CountCase{"SecondThread", {"thread", "write", "R/t", "2"}, {{"openat", 1}, {"write", 2}}},
        CountCase{"ForkedChild", {"child", "write", "R/c", "2"}, {{"openat", 1}, {"write", 2}}}),
    [](const ::testing::TestParamInfo<CountCase>& test) { return test.param.name; });

// The log has one row per counted call: "call", the name, its ordinal among calls of that name,
// and the path relative to the root. A rename has two paths, so the second write of "d/a" is
// "call\twrite\t2\td/a", and the rename row ends "d/a\tb".
TEST_F(FaultInjectTest, LogsEveryCountedCallWithItsPathBelowTheRoot) {
  // Kept in work_ so that writing the log is not itself logged.
  const fs::path log = work_.Path() / "calls.txt";
  const ToolRun run = Run({"--log", log.string()},
                          {"mkdir", "R/d", "write", "R/d/a", "2", "rename", "R/d/a", "R/b"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  std::vector<std::string> lines;
  std::istringstream text(e2e::ReadFile(log));
  for (std::string line; std::getline(text, line);)
    lines.push_back(line);
  EXPECT_THAT(lines, ElementsAre("call\tmkdir\t1\td", "call\topenat\t1\td/a", "call\twrite\t1\td/a",
                                 "call\twrite\t2\td/a", "call\trename\t1\td/a\tb"));
}

// --- Kills.

struct KillCase {
  const char* name;
  std::vector<std::string> steps;
  std::string point;  // KIND:K
  std::string fired;  // "KIND K PATH"
  // What the tree below the root holds afterwards: path -> content, "/" for a
  // directory.
  std::map<std::string, std::string> tree;
};

void PrintTo(const KillCase& test, std::ostream* out) {
  *out << test.name;
}

class KillTest : public FaultInjectTest, public ::testing::WithParamInterface<KillCase> {};

// The kill happens before the call runs, so ThirdWrite leaves only two of its five writes in "a".
// The tool's exit is 128 + SIGKILL, i.e. 137, and exactly one "kill" row is expected.
TEST_P(KillTest, KillsTheProcessGroupBeforeTheCallRuns) {
  const ToolRun run = Run({"--kill", GetParam().point}, GetParam().steps);
  EXPECT_EQ(run.exitCode, 128 + SIGKILL) << run.output;
  EXPECT_THAT(run.Fired(), ElementsAre(GetParam().fired));
  std::map<std::string, std::string> tree;
  // Keys are paths relative to the root, such as "d" or "d/f"; a directory maps to "/" and a file
  // to its content.
  for (const auto& entry : fs::recursive_directory_iterator(root_.Path())) {
    const std::string relative = fs::relative(entry.path(), root_.Path()).string();
    tree[relative] = entry.is_directory() ? "/" : e2e::ReadFile(entry.path());
  }
  EXPECT_EQ(tree, GetParam().tree);
  ASSERT_FALSE(run.report.empty());
  // The last row names the signal number, 9, instead of an exit status.
  EXPECT_THAT(run.report.back(), ElementsAre("end", "signal", "9"));
}

INSTANTIATE_TEST_SUITE_P(
    Points, KillTest,
    ::testing::Values(
        KillCase{"ThirdWrite", {"write", "R/a", "5"}, "write:3", "write 3 a", {{"a", "xx"}}},
        KillCase{"FirstWriteOfTheSecondFile",
                 {"write", "R/a", "2", "write", "R/b", "2"},
                 "write:3",
                 "write 3 b",
                 {{"a", "xx"}, {"b", ""}}},
        KillCase{"OpenThatWouldCreate",
                 {"write", "R/a", "1", "write", "R/b", "1"},
                 "openat:2",
                 "openat 2 b",
                 {{"a", "x"}}},
        KillCase{"Renameat2",
                 {"stdio", "R/a", "new", "renameat2", "R/a", "R/b"},
                 "renameat2:1",
                 "renameat2 1 a b",
                 {{"a", "new"}}},
        KillCase{
            "SecondMkdir", {"mkdir", "R/d", "mkdir", "R/e"}, "mkdir:2", "mkdir 2 e", {{"d", "/"}}},
        KillCase{"WriteOnASecondThread",
                 {"thread", "write", "R/t", "4"},
                 "write:2",
                 "write 2 t",
                 {{"t", "x"}}},
        KillCase{"WriteInAForkedChild",
                 {"child", "write", "R/c", "3"},
                 "write:2",
                 "write 2 c",
                 {{"c", "x"}}}),
    [](const ::testing::TestParamInfo<KillCase>& test) { return test.param.name; });

// write:3 with only two writes never fires: the target exits 0, nothing is reported as fired, and
// both writes land.
TEST_F(FaultInjectTest, AKillPointNeverReachedLetsTheProgramEnd) {
  const ToolRun run = Run({"--kill", "write:3"}, {"write", "R/a", "2"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_THAT(run.Fired(), ::testing::IsEmpty());
  EXPECT_EQ(e2e::ReadFile(In("a")), "xx");
}

// --- Failures.

struct FailCase {
  const char* name;
  std::vector<std::string> steps;
  // Passed to the tool verbatim, in "CALL:N:ERRNO" form after --fail or --fail-from.
  std::vector<std::string> options;
  // The target's lines for the calls of the step under test ("R/" expanded).
  std::vector<std::string> calls;
  // Same form as KillCase::tree: relative path to content, "/" for a directory.
  std::map<std::string, std::string> tree;
};

void PrintTo(const FailCase& test, std::ostream* out) {
  *out << test.name;
}

class FailTest : public FaultInjectTest, public ::testing::WithParamInterface<FailCase> {};

// A failed call only returns its errno to the target, which carries on, so the tool exits 0.
TEST_P(FailTest, FailsTheCallWithTheErrnoWithoutRunningIt) {
  const ToolRun run = Run(GetParam().options, GetParam().steps);
  EXPECT_EQ(run.exitCode, 0) << run.output;
  std::vector<std::string> expected;
  // "write R/a ENOSPC" becomes "write <root>/a ENOSPC", matching the absolute paths the target
  // prints.
  for (const auto& call : GetParam().calls) {
    const std::size_t at = call.find("R/");
    expected.push_back(at == std::string::npos
                           ? call
                           : call.substr(0, at) + (root_.Path() / call.substr(at + 2)).string());
  }
  // The target's lines for the steps before the one under test come first.
  const auto lines = run.OutputLines();
  ASSERT_GE(lines.size(), expected.size()) << run.output;
  // Only the last expected.size() lines are compared. With "write R/a 3" and write:2, the four
  // lines are the open, then writes 1 to 3, with only the second failing.
  EXPECT_THAT(std::vector<std::string>(lines.end() - static_cast<std::ptrdiff_t>(expected.size()),
                                       lines.end()),
              ElementsAreArray(expected));
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(root_.Path())) {
    const std::string relative = fs::relative(entry.path(), root_.Path()).string();
    tree[relative] = entry.is_directory() ? "/" : e2e::ReadFile(entry.path());
  }
  EXPECT_EQ(tree, GetParam().tree);
}

INSTANTIATE_TEST_SUITE_P(
    Errors, FailTest,
    ::testing::Values(FailCase{"SecondWriteNoSpace",
                               {"write", "R/a", "3"},
                               {"--fail", "write:2:ENOSPC"},
                               {"open R/a ok", "write R/a ok", "write R/a ENOSPC", "write R/a ok"},
                               {{"a", "xx"}}},
                      FailCase{"WritesFromTheSecondOnNoSpace",
                               {"write", "R/a", "4"},
                               {"--fail-from", "write:2:ENOSPC"},
                               {"open R/a ok", "write R/a ok", "write R/a ENOSPC",
                                "write R/a ENOSPC", "write R/a ENOSPC"},
                               {{"a", "x"}}},
                      FailCase{"OpenInputOutputError",
                               {"write", "R/a", "1"},
                               {"--fail", "openat:1:EIO"},
                               {"open R/a EIO", "write R/a EBADF"},
                               {}},
                      FailCase{"MkdirAccessDenied",
                               {"mkdir", "R/d"},
                               {"--fail", "mkdir:1:EACCES"},
                               {"mkdir R/d EACCES"},
                               {}},
                      FailCase{"UnlinkNotPermitted",
                               {"stdio", "R/f", "keep", "unlink", "R/f"},
                               {"--fail", "unlink:1:EPERM"},
                               {"unlink R/f EPERM"},
                               {{"f", "keep"}}},
                      FailCase{"Renameat2ReadOnlyFileSystem",
                               {"stdio", "R/a", "new", "renameat2", "R/a", "R/b"},
                               {"--fail", "renameat2:1:EROFS"},
                               {"renameat2 R/a EROFS"},
                               {{"a", "new"}}},
                      FailCase{"FtruncateNoSpaceKeepsTheContent",
                               {"stdio", "R/a", "old", "ftruncate", "R/a"},
                               {"--fail", "ftruncate:1:ENOSPC"},
                               {"open R/a ok", "ftruncate R/a ENOSPC"},
                               {{"a", "old"}}},
                      FailCase{"FdatasyncInputOutputError",
                               {"stdio", "R/a", "x", "fdatasync", "R/a"},
                               {"--fail", "fdatasync:1:EIO"},
                               {"open R/a ok", "fdatasync R/a EIO"},
                               {{"a", "x"}}},
                      FailCase{"RmdirNotPermitted",
                               {"mkdir", "R/d", "rmdir", "R/d"},
                               {"--fail", "rmdir:1:EPERM"},
                               {"rmdir R/d EPERM"},
                               {{"d", "/"}}},
                      FailCase{"OnASecondThread",
                               {"thread", "write", "R/t", "2"},
                               {"--fail", "write:1:EIO"},
                               {"open R/t ok", "write R/t EIO", "write R/t ok"},
                               {{"t", "x"}}}),
    [](const ::testing::TestParamInfo<FailCase>& test) { return test.param.name; });

// --fail-from fires on write 2 and on every later write, so two rows appear, with the errno name
// before the path. The failed writes are still counted: three writes in all.
TEST_F(FaultInjectTest, ReportsEachFailedCall) {
  const ToolRun run = Run({"--fail-from", "write:2:EROFS"}, {"write", "R/a", "3"});
  EXPECT_THAT(run.Fired(), ElementsAre("write 2 EROFS a", "write 3 EROFS a"));
  EXPECT_EQ(run.counts, (Counts{{"openat", 1}, {"write", 3}}));
}

// The target sleeps past a one-second timeout. The tool ends it with exit 124, and the end row has
// no status field.
TEST_F(FaultInjectTest, EndsAProgramThatOutlivesTheTimeOut) {
  const ToolRun run = Run({"--timeout", "1"}, {"sleep", "60000"});
  EXPECT_EQ(run.exitCode, 124);
  ASSERT_FALSE(run.report.empty());
  EXPECT_THAT(run.report.back(), ElementsAre("end", "timeout"));
}

// An unknown step makes the target exit 2, which the tool returns as its own exit and records in
// the end row.
TEST_F(FaultInjectTest, PassesTheProgramsExitStatusOn) {
  const ToolRun run = Run({}, {"no-such-step"});
  EXPECT_EQ(run.exitCode, 2);
  ASSERT_FALSE(run.report.empty());
  EXPECT_THAT(run.report.back(), ElementsAre("end", "exit", "2"));
}

// Each set is refused: a call that cannot be named, such as chmod; an ordinal of 0, a missing one
// or a negative one; EBADF as the errno; and an unknown option. Every refusal must exit 125 with
// the usage text.
TEST_F(FaultInjectTest, RefusesWhatItCannotDo) {
  for (const auto& options : std::vector<std::vector<std::string>>{{"--kill", "chmod:1"},
                                                                   {"--kill", "write:0"},
                                                                   {"--kill", "write"},
                                                                   {"--fail", "write:1:EBADF"},
                                                                   {"--fail-from", "write:-1:EIO"},
                                                                   {"--bogus", "1"}}) {
    const ToolRun run = Run(options, {"write", "R/a", "1"});
    EXPECT_EQ(run.exitCode, 125) << options[0] << " " << options[1];
    EXPECT_THAT(run.output, HasSubstr("usage: fault_inject")) << options[0] << " " << options[1];
    // Refusal happens before the target starts, so its write step never creates "a".
    EXPECT_FALSE(fs::exists(In("a"))) << "the program ran";
  }
  // "R/missing" expands to a directory below the root that was never made, and the tool refuses
  // that root too.
  const ToolRun noRoot = Run({}, {"write", "R/a", "1"}, "R/missing");
  EXPECT_EQ(noRoot.exitCode, 125);
}

}  // namespace
}  // namespace launcher::fault
