#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"
#include "support/nginx_server.h"
#include "support/test_support.h"

namespace launcher::fault {

namespace fs = std::filesystem;

// A release's files: relative path -> content.
using Tree = std::map<std::string, std::string>;

// Release A (version 1) is installed; the server is at release B (version 2):
// 10 files changed (one of them about 2.6 MB), 3 added, 3 deleted (two of
// them the only files of their directory), nested directories, a non-ASCII
// name.
const Tree& ReleaseA();
const Tree& ReleaseB();

enum class Mode { kIncremental, kFullCheck };
std::string ModeName(Mode mode);
inline void PrintTo(Mode mode, std::ostream* out) {
  *out << ModeName(mode);
}

// What a completed run must leave in the patcher tree: B for the update; the
// full check repairs every file the full list names and leaves the others
// alone, so A's deleted files stay there.
Tree ConvergedTree(Mode mode);

// One fault for one run: the K-th file-changing call of a kind below the
// installation is killed at (SIGKILL before it runs) or fails with an errno.
struct Fault {
  enum class Action { kKill, kFailOnce, kFailFrom };
  Action action = Action::kKill;
  std::string kind;
  std::uint64_t at = 0;
  std::string error;  // "ENOSPC", ... for the failures

  // "kill", "ENOSPC", "ENOSPC from K on", ...
  std::string Variant() const;
  std::vector<std::string> ToolOptions() const;
};

// The disk-fault variants of the sweep, in a fixed order.
std::vector<Fault> FailureVariants(const std::string& kind, std::uint64_t at);

// What fault_inject said about one run.
struct TracedRun {
  int exitCode = -1;  // the tool's: the program's, 128 + signal, 124 on time-out
  std::map<std::string, std::uint64_t> counts;
  // The call the fault fired at ("openat 12 config/patcher/temp/x.unpack-Ab12"),
  // empty when the run never reached it.
  std::string firedAt;
  std::string output;
};

// One broken invariant: what should hold and what was found.
struct Problem {
  std::string invariant;
  std::string detail;
};

// The points to try for a kind that made `count` calls in a clean run: all of
// them when LAUNCHER_FAULT_SWEEP=full, else the first, the last and a spread
// chosen by a fixed seed (LAUNCHER_FAULT_SEED changes it), every time the
// same.
std::vector<std::uint64_t> SweepPoints(const std::string& kind, std::uint64_t count);
bool FullSweep();

// The outcome of one point, for the summary.
struct PointResult {
  std::string kind;
  std::uint64_t at = 0;
  std::string variant;
  std::string firedAt;  // empty: the run ended before the point
  std::vector<Problem> problems;
  bool movedBack = false;  // tried again at the last call a shorter run made
};

// The share of a sweep's points that its runs must reach: a point that a run
// never reached proves nothing (it counts as passed), and a sweep that
// reaches too few proves too little, so it fails.
inline constexpr double kLeastReachedShare = 0.9;

// Per kind: points tried, passed and not reached; failing points grouped by
// the invariant broken and the files involved (random name parts folded).
class SweepSummary {
 public:
  // The calls per kind of the counting runs.
  void SetCounts(std::map<std::string, std::uint64_t> counts) { counts_ = std::move(counts); }
  void Add(PointResult result) { results_.push_back(std::move(result)); }
  std::size_t Failures() const;
  std::size_t Tried() const { return results_.size(); }
  // The points whose fault fired.
  std::size_t Reached() const;
  // Whether at least kLeastReachedShare of the points were reached.
  bool ReachedEnough() const;
  void Print(std::ostream& out, std::size_t examplesPerGroup = 3) const;
  // Every failing point, one line each.
  void PrintFailures(std::ostream& out) const;

 private:
  std::map<std::string, std::uint64_t> counts_;
  std::vector<PointResult> results_;
};

// The server (releases A and B published by patch-publish, served by nginx)
// is set up once per test program; each point gets a fresh installation.
class SweepTest : public ::testing::TestWithParam<Mode> {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override { ASSERT_TRUE(Nginx()) << "the releases could not be published or served"; }

  Mode GetMode() const { return GetParam(); }

  // A fresh installation at release A, pointed at the server.
  std::unique_ptr<e2e::Installation> NewInstallation(
      e2e::Installation::Programs programs = e2e::Installation::Programs::kNone) const;
  // Runs `command` (the engine driver on `installation` when empty) under
  // fault_inject; every counted call goes to `log` when one is named.
  TracedRun RunTraced(const e2e::Installation& installation, const std::optional<Fault>& fault,
                      const fs::path& log = {}, std::vector<std::string> command = {},
                      const std::map<std::string, std::string>& environment = {}) const;
  // One point of a sweep, on a fresh installation. A run that ended before
  // the fault's call because it made fewer calls of that kind than the
  // counting runs (some kinds vary with the network's deliveries) is done
  // again once, on another fresh installation, with the point moved back to
  // the last call of that kind the shorter run made; `movedBack` says so.
  struct PointRun {
    std::unique_ptr<e2e::Installation> installation;
    Fault fault;
    TracedRun run;
    bool movedBack = false;
  };
  PointRun RunPoint(Fault fault) const;
  // Runs the engine driver without the tool; its exit code.
  int RunClean(const e2e::Installation& installation, std::string* output = nullptr) const;
  // The hand-overs the last run recorded (then forgets them).
  std::vector<std::string> TakeHandovers() const;

  // The counting runs: clean traced runs that must themselves converge. The
  // calls per kind that every run can be trusted to make, for the sweep: a
  // run's count of some kinds varies (a download's writes and the records of
  // its progress follow the network's deliveries), and points past what a run
  // reaches prove nothing (RunPoint moves such a point back).
  std::map<std::string, std::uint64_t> CountCalls();

  // --- Invariants.
  // Every file of the patcher tree wholly A's or B's, none missing that both
  // have, no stray file or directory; "version.sw" saying B only over the
  // complete tree.
  std::vector<Problem> InterruptedStateProblems(const e2e::Installation& installation) const;
  // The run ended by itself with status 0 and handed over to the patcher once.
  std::vector<Problem> HandoverProblems(const TracedRun& run, const std::string& stage) const;
  // A clean run, then: status 0, hand-over, the converged tree, "version.sw"
  // = B, nothing in config/ but what a completed run may leave.
  std::vector<Problem> CleanRunProblems(const e2e::Installation& installation) const;

  // Logs the summary, writes every failing point to
  // $LAUNCHER_FAULT_REPORT_DIR/<test>.txt when that is set, and fails the
  // test when a point failed or too few points were reached.
  void Report(const std::string& sweep, const SweepSummary& summary) const;

  static fs::path& ServerRoot();
  static std::unique_ptr<testing::NginxServer>& Nginx();
  static fs::path& Work();
};

// The differences between the patcher tree (without its server/ folder) and
// `expected`, one line per path.
std::vector<std::string> TreeDifferences(const e2e::Installation& installation,
                                         const Tree& expected);

// The random part of the launcher's temporary names folded:
// "x.map.unpack-1234" -> "x.map.unpack-*", "version.sw.tmpAb12" -> "version.sw.tmp*".
std::string FoldRandomNames(const std::string& path);

// What a completed run may leave in config/, as paths relative to it.
bool AllowedAfterCompletedRun(const std::string& relative, bool directory);

}  // namespace launcher::fault
