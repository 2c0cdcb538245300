/*
 * Builds two fixed release trees, A and a changed B, and publishes both to a served directory. It
 * then runs the updater under a fault-injection tool that either kills it or fails one kind of
 * call at a chosen count, checks what the interrupted run left, and checks whether a following
 * clean run converges. SetUpTestSuite must run first, because it fills the static work directory,
 * server root and nginx server that NewInstallation, RunTraced and the handover record all use.
 * CountCalls gives per-kind call counts, SweepPoints turns a count into call numbers to hit,
 * RunPoint runs one fault, and the problem checkers feed a SweepSummary. Report prints that
 * summary and fails the test on any failing point or when too few points were reached.
 */
#include "fault_sweep_fixture.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "support/signed_lists.h"

namespace launcher::fault {

namespace {

// Release numbers as written to version.sw: InstalledVersion compares them as strings, and
// NewInstallation parses A with stoi.
constexpr const char* kVersionA = "1";
constexpr const char* kVersionB = "2";
// A run takes well under a second; this only ends one that hangs.
constexpr int kRunTimeoutSeconds = 120;

// Text that packs well, from a fixed seed.
std::string Text(std::size_t size, unsigned seed) {
  // A small fixed vocabulary keeps the text repetitive and packable, and the seeded mt19937 gives
  // the same text for the same (size, seed) in every process.
  static const char* const kWords[] = {"gate",  "tower", "north", "river", "stone", "ember",
                                       "quest", "guild", "rune",  "keep",  "mist",  "forge"};
  std::mt19937 random(seed);
  std::string text;
  while (text.size() < size) {
    text += kWords[random() % std::size(kWords)];
    // Roughly one separator in nine is a newline; the others are spaces.
    text += random() % 9 == 0 ? "\n" : " ";
  }
  // The loop can overshoot by one word and its separator, so the text is cut back to exactly
  // `size` bytes.
  text.resize(size);
  return text;
}

// Release A mixes text and random-byte files at several directory depths, including a non-ASCII
// path, each with its own seed so that every content is distinct and reproducible.
Tree MakeReleaseA() {
  Tree tree;
  tree["patcher.dat"] = Text(3000, 1);
  for (int i = 0; i < 8; ++i) {
    tree["data/maps/m" + std::to_string(i) + ".map"] =
        Text(2000 + 700 * static_cast<std::size_t>(i), 10U + static_cast<unsigned>(i));
  }
  for (int i = 0; i < 6; ++i) {
    tree["data/sound/s" + std::to_string(i) + ".ogg"] = testing::RandomBytes(
        3000 + 2500 * static_cast<std::size_t>(i), 20U + static_cast<unsigned>(i));
  }
  tree["data/old/legacy1.txt"] = Text(900, 30);
  tree["data/old/legacy2.txt"] = Text(1100, 31);
  for (int i = 0; i < 5; ++i) {
    tree["ui/skins/default/icon" + std::to_string(i) + ".png"] = testing::RandomBytes(
        1500 + 300 * static_cast<std::size_t>(i), 40U + static_cast<unsigned>(i));
  }
  for (int i = 0; i < 8; ++i) {
    tree["scripts/s" + std::to_string(i) + ".lua"] =
        Text(1200 + 100 * static_cast<std::size_t>(i), 50U + static_cast<unsigned>(i));
  }
  tree["文本/说明.txt"] = "说明 " + Text(800, 60);
  tree["docs/readme.txt"] = Text(1500, 61);
  tree["docs/licence.txt"] = Text(2500, 62);
  tree["bin/tool.so"] = testing::RandomBytes(40000, 63);
  tree["bin/config.ini"] = Text(400, 64);
  tree["data/config.ini"] = Text(300, 65);
  tree["ui/layout.xml"] = Text(5000, 66);
  tree["ui/fonts/main.ttf"] = testing::RandomBytes(25000, 67);
  tree["data/maps/index.txt"] = Text(200, 68);
  // About 2.6 MB, half of it incompressible: many progress notices, each a
  // rewrite of the update state.
  tree["big/world.pak"] = testing::RandomBytes(1300000, 70) + Text(1300000, 71);
  return tree;
}

// B copies A, then replaces some contents, adds files (one in a new three-level directory) and
// drops three. Untouched files stay byte-identical to A's, so such a file counts as wholly A and
// wholly B at once.
Tree MakeReleaseB() {
  Tree tree = MakeReleaseA();
  // Same size as A's pack but other seeds, so every byte range may differ.
  tree["big/world.pak"] = testing::RandomBytes(1300000, 170) + Text(1300000, 171);
  tree["patcher.dat"] = Text(3100, 101);
  tree["data/maps/m2.map"] = Text(2900, 112);
  tree["data/maps/m7.map"] = Text(1000, 117);
  tree["data/sound/s3.ogg"] = testing::RandomBytes(9000, 123);
  tree["ui/skins/default/icon1.png"] = testing::RandomBytes(1800, 141);
  tree["scripts/s0.lua"] = Text(1250, 150);
  tree["scripts/s5.lua"] = Text(1700, 155);
  tree["文本/说明.txt"] = "说明 v2 " + Text(900, 160);
  tree["bin/tool.so"] = testing::RandomBytes(41000, 163);
  tree["data/new/deep/fresh.bin"] = testing::RandomBytes(12000, 180);
  tree["scripts/added.lua"] = Text(700, 181);
  tree["ui/skins/default/added.png"] = testing::RandomBytes(2200, 182);
  // With both legacy files gone, data/old holds no file of B and so is not among B's directories.
  tree.erase("data/old/legacy1.txt");
  tree.erase("data/old/legacy2.txt");
  tree.erase("docs/readme.txt");
  return tree;
}

// Splits on every tab and keeps empty fields: "a\t\tb" gives "a", "", "b", and a line without tabs
// gives one field.
std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t at; (at = line.find('\t', start)) != std::string::npos; start = at + 1) {
    fields.push_back(line.substr(start, at - start));
  }
  // The text after the last tab is always pushed, so the result is never empty and fields[0] is
  // always valid.
  fields.push_back(line.substr(start));
  return fields;
}

// Joins parts[from] onward; when `from` is at or past the end the result is empty. For example,
// {"kill","K","5","x","y"} from 3 with " -> " gives "x -> y".
std::string Join(const std::vector<std::string>& parts, std::size_t from, const char* separator) {
  std::string joined;
  for (std::size_t i = from; i < parts.size(); ++i) {
    joined += (i > from ? separator : "") + parts[i];
  }
  return joined;
}

std::string EnvironmentValue(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable and an empty one both give "", which callers treat as not set.
  return value != nullptr ? value : "";
}

// Files and directories below `root` by relative path; a directory maps to
// nullopt. Other kinds of entry show as files with a marker content.
std::map<std::string, std::optional<std::string>> Listing(const fs::path& root) {
  std::map<std::string, std::optional<std::string>> entries;
  // A missing root yields an empty listing instead of letting the directory iterator throw.
  if (!fs::exists(root)) {
    return entries;
  }
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Keys are relative paths; the map's ordering puts "dir" directly before its children
    // "dir/...", which Differences relies on.
    const std::string relative = fs::relative(entry.path(), root).string();
    if (entry.is_directory()) {
      entries[relative] = std::nullopt;
    } else if (entry.is_regular_file()) {
      entries[relative] = e2e::ReadFile(entry.path());
    } else {
      entries[relative] = std::string("(not a regular file)");
    }
  }
  return entries;
}

// The directories that hold the files of `tree`.
std::set<std::string> Directories(const Tree& tree) {
  std::set<std::string> directories;
  for (const auto& [path, content] : tree) {
    for (fs::path parent = fs::path(path).parent_path(); !parent.empty();
         parent = parent.parent_path()) {
      directories.insert(parent.string());
    }
  }
  return directories;
}

// The patcher tree without the installation's own server files.
std::map<std::string, std::optional<std::string>> PatcherListing(
    const e2e::Installation& installation) {
  auto entries = Listing(installation.Patcher());
  for (auto it = entries.begin(); it != entries.end();) {
    // rfind with position 0 is a prefix test: "server" and everything under "server/" is dropped,
    // while a name such as "serverx" stays.
    it = it->first == "server" || it->first.rfind("server/", 0) == 0 ? entries.erase(it)
                                                                     : std::next(it);
  }
  return entries;
}

std::string InstalledVersion(const e2e::Installation& installation) {
  const fs::path path = installation.Config() / "version.sw";
  // "(none)" never equals a version string, so an absent version.sw always counts as not B.
  if (!fs::exists(path)) {
    return "(none)";
  }
  std::string text = e2e::ReadFile(path);
  // Trailing line ends are stripped so that "2\n" or "2\r\n" compares equal to kVersionB.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  return text;
}

// Compares in both directions: entries that the release lacks or holds with other content, then
// release files absent from the listing.
std::vector<std::string> Differences(const e2e::Installation& installation, const Tree& expected) {
  const auto entries = PatcherListing(installation);
  const std::set<std::string> directories = Directories(expected);
  std::vector<std::string> differences;
  for (const auto& [path, content] : entries) {
    if (!content) {
      // An empty directory holds nothing of a release; one with files shows
      // through them.
      const auto next = entries.lower_bound(path + "/");
      const bool empty = next == entries.end() || !next->first.starts_with(path + "/");
      // Only non-empty directories unknown to the release are reported. Empty ones are ignored,
      // and unexpected files inside a known directory show up through the file checks.
      if (directories.count(path) == 0 && !empty) {
        differences.push_back(path + "/ (directory not in the release)");
      }
      continue;
    }
    const auto wanted = expected.find(path);
    if (wanted == expected.end()) {
      differences.push_back(path + " (not in the release)");
    } else if (*content != wanted->second) {
      differences.push_back(path + " (other content)");
    }
  }
  // Second pass: every expected file must exist, whatever its content.
  for (const auto& [path, content] : expected) {
    if (entries.count(path) == 0) {
      differences.push_back(path + " (missing)");
    }
  }
  return differences;
}

// "version.sw.tmpAb12Cd" -> "version.sw.tmp*", "x.map.unpack-Ab12" ->
// "*.unpack-*", and files below the staging trees by their kind, so that
// points that leave the same kind of garbage fall into one group.
std::string Pattern(const std::string& detail) {
  // Captures the staging-tree prefix, config/patcher/temp or config/patcher/Check, of paths as
  // CleanRunProblems reports them.
  static const std::regex staged(R"(^(config/patcher/(temp|Check))/.+$)");
  // The parenthesised note, such as " (missing)", is split off and kept, so grouping still
  // separates causes.
  const std::size_t note = detail.find(" (");
  const std::string suffix = note != std::string::npos ? detail.substr(note) : "";
  std::string path = detail.substr(0, detail.size() - suffix.size());
  // A trailing slash marks a directory in both detail formats.
  const bool directory = !path.empty() && path.back() == '/';
  if (directory) {
    path.pop_back();
  }
  std::smatch match;
  if (std::regex_match(path, match, staged)) {
    const std::string name = fs::path(path).filename().string();
    std::string kind = directory ? "<directory>/" : "<staged copy>";
    if (name.find(".unpack-") != std::string::npos) {
      kind = "*.unpack-*";
    } else if (name.find(".tmp") != std::string::npos) {
      kind = "*.tmp*";
    }
    return match[1].str() + "/**/" + kind + suffix;
  }
  // Outside the staging trees the path keeps its directories and only the random tail of the last
  // component is folded.
  return FoldRandomNames(path) + (directory ? "/" : "") + suffix;
}

}  // namespace

std::vector<std::string> TreeDifferences(const e2e::Installation& installation,
                                         const Tree& expected) {
  return Differences(installation, expected);
}

std::string FoldRandomNames(const std::string& path) {
  // Both patterns are anchored to the last path component by [^/]*$, so
  // "config/patcher/version.sw.tmpAb12Cd" becomes "config/patcher/version.sw.tmp*".
  static const std::regex unpack(R"(\.unpack-[^/]*$)");
  static const std::regex temporary(R"(\.tmp[^/]*$)");
  return std::regex_replace(std::regex_replace(path, unpack, ".unpack-*"), temporary, ".tmp*");
}

const Tree& ReleaseA() {
  // Built once on the first call and shared by every test through the returned reference.
  static const Tree tree = MakeReleaseA();
  return tree;
}

const Tree& ReleaseB() {
  static const Tree tree = MakeReleaseB();
  return tree;
}

std::string ModeName(Mode mode) {
  // Every mode other than kIncremental prints as FullCheck.
  return mode == Mode::kIncremental ? "Incremental" : "FullCheck";
}

// The patcher tree expected after a completed run is B. In full-check mode, A's files that B
// dropped are expected too, because emplace never overwrites B's entries.
Tree ConvergedTree(Mode mode) {
  Tree tree = ReleaseB();
  if (mode == Mode::kFullCheck) {
    for (const auto& [path, content] : ReleaseA()) {
      tree.emplace(path, content);  // only where B has no such file
    }
  }
  return tree;
}

// What a completed run may leave in config/ (paths relative to config/):
//  - patcher/update.cfg (the chosen server, the installer's), version.sw;
//  - the logs: update.log and its generations update.001..006, fileerr.log
//    and fileerr.001 (each bounded in size by its rotation);
//  - FullList.sw and Listver.sw: the last full list and its version, kept
//    until the next full check fetches a new one (one file each);
//  - tempfile.dat: every download's target, reused by the next one; its size
//    is that of one packed file and does not grow with interrupted runs;
//  - the staging directories temp/ and Check/ themselves, empty (the runs
//    make them before they start).
// Everything else is garbage once a run has completed: the transient copies
// pid.sw and newver.sw, the update state (ustate.sw, its spare ustate.sw.new,
// inc.sw) whose target is now installed, temporaries of atomic writes
// (*.tmp*) and unpacks (*.unpack-*), and anything below temp/ or Check/.
bool AllowedAfterCompletedRun(const std::string& relative, bool directory) {
  // Exact-match lookup on paths relative to config/, with the flag choosing the set; any entry
  // below temp/ or Check/ is therefore never allowed.
  static const std::set<std::string> kFiles = {
      "patcher/update.cfg", "patcher/version.sw",  "patcher/update.log",  "patcher/update.001",
      "patcher/update.002", "patcher/update.003",  "patcher/update.004",  "patcher/update.005",
      "patcher/update.006", "patcher/fileerr.log", "patcher/fileerr.001", "patcher/FullList.sw",
      "patcher/Listver.sw", "patcher/tempfile.dat"};
  // What is inside the staging directories is judged entry by entry.
  static const std::set<std::string> kDirectories = {"patcher", "patcher/temp", "patcher/Check"};
  return (directory ? kDirectories : kFiles).count(relative) != 0;
}

// The label used in summaries and reports; a fail-from fault gets " from K on" after its error
// name.
std::string Fault::Variant() const {
  switch (action) {
    case Action::kKill:
      return "kill";
    case Action::kFailOnce:
      return error;
    case Action::kFailFrom:
      return error + " from K on";
  }
  // Reached only for an action value outside the enumerators.
  return "";
}

// Builds the injection tool's options from "KIND:AT". For example, kind "x" at 7 failing once with
// EIO gives {"--fail", "x:7:EIO"}.
std::vector<std::string> Fault::ToolOptions() const {
  const std::string point = kind + ":" + std::to_string(at);
  switch (action) {
    case Action::kKill:
      return {"--kill", point};
    case Action::kFailOnce:
      return {"--fail", point + ":" + error};
    case Action::kFailFrom:
      return {"--fail-from", point + ":" + error};
  }
  return {};
}

// Six failure faults at one point: ENOSPC once and from the point on, plus one-off EIO, EACCES,
// EPERM and EROFS; no kill is included.
std::vector<Fault> FailureVariants(const std::string& kind, std::uint64_t at) {
  using Action = Fault::Action;
  return {{Action::kFailOnce, kind, at, "ENOSPC"}, {Action::kFailFrom, kind, at, "ENOSPC"},
          {Action::kFailOnce, kind, at, "EIO"},    {Action::kFailOnce, kind, at, "EACCES"},
          {Action::kFailOnce, kind, at, "EPERM"},  {Action::kFailOnce, kind, at, "EROFS"}};
}

bool FullSweep() {
  return EnvironmentValue("LAUNCHER_FAULT_SWEEP") == "full";
}

// A full sweep returns every call 1..count. Otherwise the sample holds the first and last calls
// plus up to kSpread more, and the set removes duplicates, so count 1 gives {1} and count 2 at
// most {1,2}.
std::vector<std::uint64_t> SweepPoints(const std::string& kind, std::uint64_t count) {
  std::vector<std::uint64_t> points;
  if (count == 0) {
    return points;
  }
  if (FullSweep()) {
    for (std::uint64_t k = 1; k <= count; ++k) {
      points.push_back(k);
    }
    return points;
  }
  constexpr std::uint64_t kSpread = 2;
  std::uint64_t seed = 20240611;
  // LAUNCHER_FAULT_SEED overrides the seed; text without digits parses as 0, which is still
  // deterministic.
  if (const std::string chosen = EnvironmentValue("LAUNCHER_FAULT_SEED"); !chosen.empty()) {
    seed = std::strtoull(chosen.c_str(), nullptr, 10);
  }
  // FNV-1a of the kind, so that kinds with equal counts get other points.
  std::uint64_t hash = 1469598103934665603ULL ^ seed;
  for (const char c : kind) {
    hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  }
  std::set<std::uint64_t> chosen{1, count};
  // Golden-ratio steps from a seeded start: evenly spread, the same every run.
  double position = static_cast<double>(hash % 1000003) / 1000003.0;
  for (std::uint64_t i = 0; i < kSpread; ++i) {
    position = std::fmod(position + 0.6180339887498949, 1.0);
    // position * count lies in [0, count), so the point lies in 1..count; with count 10 and
    // position 0.25 the point is 1 + 2 = 3.
    chosen.insert(1 + static_cast<std::uint64_t>(position * static_cast<double>(count)) % count);
  }
  // Sorted ascending, because the set orders them.
  points.assign(chosen.begin(), chosen.end());
  return points;
}

std::size_t SweepSummary::Failures() const {
  // A point fails when it has at least one problem.
  return static_cast<std::size_t>(std::count_if(
      results_.begin(), results_.end(), [](const PointResult& r) { return !r.problems.empty(); }));
}

std::size_t SweepSummary::Reached() const {
  // A point counts as reached when the tool reported firing its fault.
  return static_cast<std::size_t>(std::count_if(
      results_.begin(), results_.end(), [](const PointResult& r) { return !r.firedAt.empty(); }));
}

bool SweepSummary::ReachedEnough() const {
  // Compared as doubles; with no tried points, 0 >= 0 holds.
  return static_cast<double>(Reached()) >= kLeastReachedShare * static_cast<double>(Tried());
}

// Tallies points per kind and variant, then groups failing points by invariant plus the folded
// Pattern of each detail, so points that leave the same kind of garbage are listed once.
void SweepSummary::Print(std::ostream& out, std::size_t examplesPerGroup) const {
  struct Tally {
    std::size_t tried = 0, passed = 0, unreached = 0;
  };
  std::map<std::string, Tally> kinds;
  struct Group {
    std::map<std::string, std::size_t> byKind;
    std::vector<std::string> examples;
    std::size_t points = 0;
  };
  std::map<std::string, Group> groups;
  for (const auto& result : results_) {
    Tally& tally = kinds[result.kind + " (" + result.variant + ")"];
    ++tally.tried;
    tally.passed += result.problems.empty() ? 1U : 0U;
    tally.unreached += result.firedAt.empty() ? 1U : 0U;
    // The set makes a point count once per group even when several of its problems fold to the
    // same key.
    std::set<std::string> keys;
    for (const auto& problem : result.problems) {
      keys.insert(problem.invariant + ": " + Pattern(problem.detail));
    }
    for (const auto& key : keys) {
      Group& group = groups[key];
      ++group.points;
      ++group.byKind[result.kind];
      // Examples are the first failing points in result order, up to examplesPerGroup per group.
      if (group.examples.size() < examplesPerGroup) {
        group.examples.push_back(result.variant + " at " + result.kind + " #" +
                                 std::to_string(result.at) +
                                 (result.firedAt.empty() ? "" : " (" + result.firedAt + ")"));
      }
    }
  }
  out << "calls below the installation in a clean run (the least of the counting runs):";
  for (const auto& [kind, count] : counts_) {
    out << " " << kind << " " << count;
  }
  out << "\npoints per kind of call (variant): tried / passed / not reached\n";
  for (const auto& [kind, tally] : kinds) {
    out << "  " << kind << ": " << tally.tried << " / " << tally.passed << " / " << tally.unreached
        << "\n";
  }
  const auto movedBack = std::count_if(results_.begin(), results_.end(),
                                       [](const PointResult& r) { return r.movedBack; });
  // The required share is printed as a truncated whole percent.
  out << "points reached: " << Reached() << " of " << Tried() << " (at least "
      << static_cast<int>(kLeastReachedShare * 100) << " % needed; " << movedBack
      << " moved back to the last call of their kind that a shorter run made)\n";
  out << "failing points by cause (a point may show under several):\n";
  for (const auto& [key, group] : groups) {
    out << "  " << key << " -- " << group.points << " points (";
    bool first = true;
    for (const auto& [kind, count] : group.byKind) {
      out << (first ? "" : ", ") << kind << " " << count;
      first = false;
    }
    out << ")\n";
    for (const auto& example : group.examples) {
      out << "      e.g. " << example << "\n";
    }
  }
}

// Lists every failing point with its unfolded details, for the report file.
void SweepSummary::PrintFailures(std::ostream& out) const {
  for (const auto& result : results_) {
    if (result.problems.empty()) {
      continue;
    }
    out << result.variant << " at " << result.kind << " #" << result.at << " ("
        << (result.firedAt.empty() ? "not reached" : result.firedAt) << "):\n";
    for (const auto& problem : result.problems) {
      out << "    " << problem.invariant << ": " << problem.detail << "\n";
    }
  }
}

// Function-local statics shared by the whole suite: set in SetUpTestSuite and kept until
// TearDownTestSuite.
fs::path& SweepTest::ServerRoot() {
  static fs::path root;
  return root;
}

std::unique_ptr<testing::NginxServer>& SweepTest::Nginx() {
  static std::unique_ptr<testing::NginxServer> nginx;
  return nginx;
}

fs::path& SweepTest::Work() {
  static fs::path work;
  return work;
}

void SweepTest::SetUpTestSuite() {
  Work() = testing::MakeTempDirectory();
  fs::create_directories(Work());
  // nginx's worker reads the served tree whatever user it runs as.
  fs::permissions(Work(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  ServerRoot() = Work() / "server";
  fs::create_directories(ServerRoot());
  int release = 0;
  // Releases are published in order, A as 1 and then B as 2, from source trees written under the
  // work directory.
  for (const Tree* tree : {&ReleaseA(), &ReleaseB()}) {
    const fs::path source = Work() / ("release-" + std::to_string(++release));
    for (const auto& [path, content] : *tree) {
      e2e::WriteFile(source / path, content);
    }
    std::string output;
    const int code = e2e::RunProgram(
        {e2e::PublishProgram().string(), "release", "--server", ServerRoot().string(), "--key",
         testing::TestPrivateKeyPath().string(), "--tree", source.string()},
        &output);
    // On failure ASSERT_EQ returns from SetUpTestSuite before the server is started, leaving
    // Nginx() empty.
    ASSERT_EQ(code, 0) << output;
  }
  // The server starts only after both releases are published.
  Nginx() = std::make_unique<testing::NginxServer>(ServerRoot());
}

void SweepTest::TearDownTestSuite() {
  // The server is stopped before its served tree is removed; removal errors are ignored.
  Nginx().reset();
  std::error_code ignored;
  fs::remove_all(Work(), ignored);
}

// Each call makes a fresh installation holding A's files and version A and pointed at the served
// URL, so every run starts from the same state.
std::unique_ptr<e2e::Installation> SweepTest::NewInstallation(
    e2e::Installation::Programs programs) const {
  auto installation = std::make_unique<e2e::Installation>(programs);
  for (const auto& [path, content] : ReleaseA()) {
    e2e::WriteFile(installation->Patcher() / path, content);
  }
  installation->SetInstalledVersion(std::stoi(kVersionA));
  installation->UseServer(Nginx()->BaseUrl());
  return installation;
}

namespace {

// FAULT_DRIVER_PROGRAM runs the installation and records hand-overs to the handover file; the mode
// argument is added only for a full check.
std::vector<std::string> DriverCommand(const e2e::Installation& installation, Mode mode,
                                       const fs::path& handovers) {
  std::vector<std::string> command{FAULT_DRIVER_PROGRAM, "--handover", handovers.string(),
                                   installation.Root().string()};
  if (mode == Mode::kFullCheck) {
    command.emplace_back("FullCheck");
  }
  return command;
}

}  // namespace

// Wraps the command in the injection tool. The report file is a single shared path in the work
// directory, read and then deleted, so traced runs must not overlap.
TracedRun SweepTest::RunTraced(const e2e::Installation& installation,
                               const std::optional<Fault>& fault, const fs::path& log,
                               std::vector<std::string> command,
                               const std::map<std::string, std::string>& environment) const {
  const fs::path report = Work() / "report.txt";
  std::vector<std::string> traced{
      FAULT_INJECT_PROGRAM, "--root",    installation.Root().string(),      "--report",
      report.string(),      "--timeout", std::to_string(kRunTimeoutSeconds)};
  // An empty log path adds no --log option.
  if (!log.empty()) {
    traced.insert(traced.end(), {"--log", log.string()});
  }
  if (fault) {
    const auto options = fault->ToolOptions();
    traced.insert(traced.end(), options.begin(), options.end());
  }
  traced.emplace_back("--");
  // An empty command means the driver for the test's current mode.
  if (command.empty()) {
    command = DriverCommand(installation, GetMode(), Work() / "handovers.txt");
  }
  traced.insert(traced.end(), command.begin(), command.end());

  TracedRun run;
  // The outer limit is 30 seconds past the tool's own timeout, so the tool's limit normally ends a
  // hung run first.
  run.exitCode = e2e::RunProgram(traced, &run.output, std::chrono::seconds(kRunTimeoutSeconds + 30),
                                 environment);
  std::istringstream lines(e2e::ReadFile(report));
  for (std::string line; std::getline(lines, line);) {
    const auto fields = SplitTabs(line);
    // "count KIND N" lines give the calls the run made, per kind.
    if (fields[0] == "count" && fields.size() == 3) {
      run.counts[fields[1]] = std::stoull(fields[2]);
    } else if ((fields[0] == "kill" || fields[0] == "fail") && run.firedAt.empty()) {
      // kill KIND K PATH... / fail KIND K ERRNO PATH...
      const std::size_t paths = fields[0] == "kill" ? 3 : 4;
      run.firedAt = fields[1] + " " + fields[2] + " " + Join(fields, paths, " -> ");
    }
  }
  // Removed so that the next run cannot read a stale report.
  fs::remove(report);
  return run;
}

// The same driver without the injection tool, recording hand-overs to the same file.
int SweepTest::RunClean(const e2e::Installation& installation, std::string* output) const {
  return e2e::RunProgram(DriverCommand(installation, GetMode(), Work() / "handovers.txt"), output,
                         std::chrono::seconds(kRunTimeoutSeconds));
}

// Reads the hand-over record and deletes it, so each stage sees only its own hand-overs.
std::vector<std::string> SweepTest::TakeHandovers() const {
  const fs::path record = Work() / "handovers.txt";
  std::vector<std::string> lines;
  std::istringstream text(e2e::ReadFile(record));
  for (std::string line; std::getline(text, line);) {
    lines.push_back(line);
  }
  std::error_code ignored;
  fs::remove(record, ignored);
  return lines;
}

// Two clean traced runs, each checked along with a clean run after it. Each kind keeps the lower
// of the two counts; a kind the second run lacks drops to 0, and a kind only the second run made
// is not included.
std::map<std::string, std::uint64_t> SweepTest::CountCalls() {
  constexpr int kCountingRuns = 2;
  std::map<std::string, std::uint64_t> least;
  for (int counting = 0; counting < kCountingRuns; ++counting) {
    const auto installation = NewInstallation();
    const TracedRun run = RunTraced(*installation, std::nullopt);
    std::vector<Problem> problems = HandoverProblems(run, "counting run");
    const auto clean = CleanRunProblems(*installation);
    problems.insert(problems.end(), clean.begin(), clean.end());
    for (const auto& problem : problems) {
      ADD_FAILURE() << "the counting run and the next one: " << problem.invariant << ": "
                    << problem.detail << "\n"
                    << run.output;
    }
    if (counting == 0) {
      least = run.counts;
      continue;
    }
    for (auto& [kind, count] : least) {
      const auto found = run.counts.find(kind);
      count = found == run.counts.end() ? 0 : std::min(count, found->second);
    }
  }
  return least;
}

// If the fault never fired because this run made fewer calls of its kind than the counted number,
// the point is retried on a fresh installation at this run's last call. For example, 10 calls
// against at = 12 retries at 10; a count of 0 leaves the point unreached.
SweepTest::PointRun SweepTest::RunPoint(Fault fault) const {
  PointRun point{NewInstallation(), fault, {}};
  point.run = RunTraced(*point.installation, fault);
  const auto made = point.run.counts.find(fault.kind);
  const std::uint64_t count = made == point.run.counts.end() ? 0 : made->second;
  if (point.run.firedAt.empty() && count > 0 && count < fault.at) {
    // The run made fewer calls of the kind than the counting runs: the
    // point goes back to the last call such a run makes.
    TakeHandovers();
    point.fault.at = count;
    point.movedBack = true;
    point.installation = NewInstallation();
    point.run = RunTraced(*point.installation, point.fault);
  }
  return point;
}

// After an interruption every file must be byte-equal to its A or B version. Entries that neither
// release has are strays, files common to A and B must still exist, and files only in A or only in
// B may be present or absent.
std::vector<Problem> SweepTest::InterruptedStateProblems(
    const e2e::Installation& installation) const {
  std::vector<Problem> problems;
  const Tree& a = ReleaseA();
  const Tree& b = ReleaseB();
  const std::set<std::string> dirsA = Directories(a);
  const std::set<std::string> dirsB = Directories(b);
  const auto entries = PatcherListing(installation);
  for (const auto& [path, content] : entries) {
    if (!content) {
      if (dirsA.count(path) == 0 && dirsB.count(path) == 0) {
        problems.push_back({"stray directory in patcher/", path + "/"});
      }
      continue;
    }
    const auto inA = a.find(path);
    const auto inB = b.find(path);
    if (inA == a.end() && inB == b.end()) {
      problems.push_back({"stray file in patcher/", path});
    } else if (!(inA != a.end() && *content == inA->second) &&
               !(inB != b.end() && *content == inB->second)) {
      problems.push_back({"file neither wholly A nor wholly B", path});
    }
  }
  for (const auto& [path, content] : a) {
    if (b.count(path) != 0 && entries.count(path) == 0) {
      problems.push_back({"file of both A and B missing", path});
    }
  }
  // Once version.sw says B, the tree must already match the converged tree.
  if (InstalledVersion(installation) == kVersionB) {
    for (const auto& difference : TreeDifferences(installation, ConvergedTree(GetMode()))) {
      problems.push_back({"version.sw says B over an incomplete tree", difference});
    }
  }
  return problems;
}

std::vector<Problem> SweepTest::HandoverProblems(const TracedRun& run,
                                                 const std::string& stage) const {
  std::vector<Problem> problems;
  // Exit status 124 is taken as the run timing out.
  if (run.exitCode == 124) {
    problems.push_back({stage + " did not end by itself", "timed out"});
  } else if (run.exitCode != 0) {
    problems.push_back({stage + " ended with another status", std::to_string(run.exitCode)});
  }
  const auto handovers = TakeHandovers();
  const std::string expected = "|/update|../patcher";
  // Exactly one hand-over line is required, ending with the expected suffix; reading the record
  // also consumes it.
  if (handovers.size() != 1 || !handovers[0].ends_with(expected)) {
    problems.push_back({stage + " did not hand over to the patcher once",
                        std::to_string(handovers.size()) + " hand-overs"});
  }
  return problems;
}

// Runs a clean update after an earlier run and requires a normal exit with one hand-over, the
// converged tree, version B, and nothing in config/ outside the allowed set.
std::vector<Problem> SweepTest::CleanRunProblems(const e2e::Installation& installation) const {
  std::vector<Problem> problems;
  std::string output;
  TracedRun clean;
  clean.exitCode = RunClean(installation, &output);
  for (auto& problem : HandoverProblems(clean, "clean run")) {
    problems.push_back(std::move(problem));
  }
  for (const auto& difference : TreeDifferences(installation, ConvergedTree(GetMode()))) {
    problems.push_back({"clean run: tree not converged", difference});
  }
  if (const std::string version = InstalledVersion(installation); version != kVersionB) {
    problems.push_back({"clean run: version.sw not B", version});
  }
  // The log tail is added only when an earlier check failed; leftovers in config/ alone do not add
  // it.
  if (!problems.empty()) {
    // What the clean run said of itself: the last lines of its update log.
    const auto lines = installation.UpdateLogLines();
    std::string tail;
    // The last 40 lines of the log, or all of them when there are fewer.
    for (std::size_t i = lines.size() > 40 ? lines.size() - 40 : 0; i < lines.size(); ++i) {
      tail += "\n        | " + lines[i];
    }
    problems.push_back({"clean run: its update log ends", tail});
  }
  const fs::path config = installation.Root() / "config";
  for (const auto& [path, content] : Listing(config)) {
    // A nullopt content marks a directory.
    if (!AllowedAfterCompletedRun(path, !content)) {
      problems.push_back(
          {"clean run: leftover in config/", "config/" + path + (content ? "" : "/")});
    }
  }
  return problems;
}

void SweepTest::Report(const std::string& sweep, const SweepSummary& summary) const {
  const std::string name = sweep + "-" + ModeName(GetMode());
  std::ostringstream text;
  text << name << (FullSweep() ? " (full sweep)" : " (sample)") << "\n";
  summary.Print(text);
  std::cout << text.str();
  // The file, which also lists every failing point, is written only when LAUNCHER_FAULT_REPORT_DIR
  // is set.
  if (const std::string directory = EnvironmentValue("LAUNCHER_FAULT_REPORT_DIR");
      !directory.empty()) {
    fs::create_directories(directory);
    std::ofstream out(fs::path(directory) / (name + ".txt"));
    out << text.str() << "\nevery failing point:\n";
    summary.PrintFailures(out);
  }
  // EXPECT rather than ASSERT, so both the failure check and the reach check are reported.
  EXPECT_EQ(summary.Failures(), 0u) << "failing points of " << name << ": see the summary above";
  EXPECT_TRUE(summary.ReachedEnough())
      << name << " reached " << summary.Reached() << " of its " << summary.Tried()
      << " points, fewer than " << static_cast<int>(kLeastReachedShare * 100)
      << " %: what it did not reach it did not test";
}

}  // namespace launcher::fault
