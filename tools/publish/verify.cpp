// patch-publish's verify command: a server tree checked as a launcher would
// use it.
#include <map>
#include <set>
#include <string>

#include "integrity/md5_digest.h"
#include "integrity/signature_verifier.h"
#include "protocol/digest_text.h"
#include "protocol/list_path.h"
#include "protocol/list_steps.h"
#include "protocol/server_layout.h"
#include "protocol/signed_list_format.h"
#include "publish/bundles.h"
#include "publish/deltas.h"
#include "publish/history.h"
#include "publish/paths.h"
#include "publish/publisher.h"
#include "publish/served_readers.h"
#include "publish/server_files.h"
#include "text/text.h"

namespace launcher::publish {

namespace fs = std::filesystem;

namespace {

// Checks the lists of one server tree against their signature, their own syntax, files.md5 and the
// packed files, and counts each problem it reports. files.md5 must be checked before any increment
// list, because the increment lists are compared with the entries it records.
class TreeChecker {
 public:
  TreeChecker(const fs::path& server, const SignatureVerifier& verifier, Console& console)
      : server_(server), verifier_(verifier), console_(console) {}

  std::size_t Problems() const { return problems_; }
  std::size_t PackedFilesChecked() const { return digests_.size(); }

  // Checks one list; `full` is true for files.md5, whose entries then become
  // the reference for the increment lists. The digests of the files it
  // installs.
  std::set<std::string> CheckList(const fs::path& path, bool full) {
    std::set<std::string> listed;
    const std::string name = path.filename().string();
    if (!fs::exists(path)) {
      Report(name + ": missing");
      return listed;
    }
    // An unsigned or wrongly signed list is not read further, so none of its entries are checked.
    if (!verifier_.Verify(Wide(path))) {
      Report(name + ": the signature does not verify with the given key");
      return listed;
    }
    const auto body = ReadListBody(path);
    if (!body) {
      Report(name + ": cannot be read");
      return listed;
    }
    // One decoder per list, used for every line in order: the first entry must be a full path,
    // which suggests later paths are decoded against earlier ones.
    ListPathDecoder decoder;
    bool first = true;
    for (const ListEntryLine& line : *body) {
      const std::string where = name + " line " + std::to_string(line.number) + ": ";
      if (line.tooLong) {
        Report(where + "longer than the " + std::to_string(kMaxListLine) +
               " characters a launcher reads as one line");
      }
      if (line.tokens < 2) {
        Report(where + "not an entry of a digest and a path");
        continue;
      }
      if (first && line.second.front() != '/') {
        Report(where + "the first entry must be a full path");
      }
      first = false;
      // The copy is passed to the decoder, and the packed file is then looked up from the copy
      // rather than from the path as listed.
      std::string expanded = line.second;
      std::u16string local;
      if (decoder.DecodeListPath(expanded, local) != ListPathStatus::kOk) {
        Report(where + "the path " + line.second + " does not decode to a path in the tree");
        continue;
      }
      const std::string decoded = Utf16ToUtf8(local);
      // In an increment list, a first token starting with '-' marks a deletion; it is checked only
      // against files.md5 and against no packed file.
      if (!full && line.first.front() == '-') {
        if (fullList_.count(decoded) != 0) {
          Report(where + "deletes " + decoded + ", which files.md5 lists");
        }
        continue;
      }
      // The first character of an increment list's digest token is dropped before the digest is
      // checked.
      const std::string digest = full ? line.first : line.first.substr(1);
      if ((!full && line.first.size() < 2) || !IsDigestText(digest)) {
        Report(where + "\"" + line.first + "\" is not a digest of 32 lower-case hex digits");
        continue;
      }
      listed.insert(digest);
      // files.md5 records each decoded path with its digest; an increment list must give a path
      // the same digest, and a path that files.md5 lacks counts as a mismatch.
      if (full) {
        fullList_[decoded] = digest;
      } else if (const auto it = fullList_.find(decoded);
                 it == fullList_.end() || it->second != digest) {
        Report(where + decoded + " is listed with another digest than in files.md5");
      }
      // The packed file's path is the decoded list path with its first two characters dropped,
      // taken under PackedRoot.
      const std::string served = ServedDigest(expanded.substr(2));
      if (served.empty()) {
        Report(where + "the packed file of " + decoded + " is missing");
      } else if (served != digest) {
        Report(where + "the packed file of " + decoded + " has the digest " + served +
               ", not the listed one");
      }
    }
    return listed;
  }

 private:
  void Report(const std::string& problem) {
    console_.Problem(problem);
    ++problems_;
  }

  // Digests are cached by path, so a file listed in several lists is hashed once. A missing file
  // is cached as an empty digest and reported again by each list that names it.
  std::string ServedDigest(const std::string& encoded) {
    const auto known = digests_.find(encoded);
    if (known != digests_.end()) {
      return known->second;
    }
    console_.Progress("checking packed file " + std::to_string(digests_.size() + 1));
    const fs::path file = PackedRoot(server_) / encoded;
    std::error_code ec;
    std::string digest;
    // symlink_status does not follow links, so a symlink counts as a missing packed file.
    if (fs::is_regular_file(fs::symlink_status(file, ec))) {
      digest = Md5OfFile(Wide(file));
    }
    digests_.emplace(encoded, digest);
    return digest;
  }

  const fs::path& server_;
  const SignatureVerifier& verifier_;
  Console& console_;
  std::map<std::string, std::string> fullList_;
  std::map<std::string, std::string> digests_;
  std::size_t problems_ = 0;
};

}  // namespace

// Returns 0 when the tree has no problems, otherwise 1, after reporting each problem and a total.
int Verify(const fs::path& server, const fs::path& publicKey, Console& console) {
  const auto pem = ReadWhole(publicKey);
  // An unreadable key file becomes an empty key, which HasKey then refuses.
  const SignatureVerifier verifier(pem ? *pem : std::string());
  if (!verifier.HasKey()) {
    console.Problem("verify: " + publicKey.string() +
                    " is not a PEM RSA public key of at most 2048 bits");
    return 1;
  }
  TreeChecker checker(server, verifier, console);
  std::size_t problems = 0;
  const auto version = ReadServedNumber(VersionFile(server));
  if (!version || *version < 1) {
    console.Problem("patcher/version: missing or not a version number of 1 or more");
    ++problems;
  }
  const auto pid = ReadServedNumber(PidFile(server));
  if (!pid || *pid == 0) {
    console.Problem("info/pid: missing or not a pid number other than 0");
    ++problems;
  }
  // A missing version reaches the index checker as 0.
  IndexChecker indexes(server, version.value_or(0), console);
  // files.md5 goes first, since CheckList compares the increment lists with what it records.
  indexes.Check(std::string(server_layout::kFullListName),
                checker.CheckList(FullListFile(server), true));
  // The set joins the steps the version should publish with those present in the patcher
  // directory. An expected list that is absent is reported as missing, a stray one is checked too,
  // and each step is checked once, in order.
  std::set<std::int32_t> steps;
  if (version) {
    for (const std::int32_t step : PublishedListSteps(*version)) {
      steps.insert(step);
    }
  }
  std::error_code ec;
  // With an error code, a missing patcher directory yields no entries instead of throwing.
  for (const auto& entry : fs::directory_iterator(server / server_layout::kPatcher, ec)) {
    const std::string name = entry.path().filename().string();
    if (const auto step = server_layout::IncrementListStep(name)) {
      steps.insert(*step);
    }
  }
  for (const std::int32_t step : steps) {
    indexes.Check(server_layout::IncrementListName(step),
                  checker.CheckList(IncrementListFile(server, step), false));
  }
  problems += checker.Problems() + indexes.Problems();
  problems += VerifyDeltas(server, ObjectStore(server), console);
  if (problems > 0) {
    console.Problem("verify: " + std::to_string(problems) + " problems in " + server.string());
    return 1;
  }
  // Only reached with no problems, which means both version and pid were read, so dereferencing
  // them here is covered.
  console.Say("verify: " + server.string() + " is good: version " + std::to_string(*version) +
              ", pid " + std::to_string(*pid) + ", files.md5 and " + std::to_string(steps.size()) +
              " increment lists, " + std::to_string(checker.PackedFilesChecked()) +
              " packed files, " + std::to_string(indexes.Checked()) + " transfer indexes");
  return 0;
}

}  // namespace launcher::publish
