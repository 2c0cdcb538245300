#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "publish/console.h"
#include "publish/history.h"
#include "publish/list_body.h"

// The deltas patch-publish serves and the object store they are made from.
namespace launcher::publish {

// The packed form of every content patch-publish published, by its packed
// digest, in the server tree's ".publish/objects/": what later releases make
// deltas from, and what "verify" applies served deltas to.
class ObjectStore {
 public:
  explicit ObjectStore(const std::filesystem::path& server);

  std::filesystem::path PathOf(std::string_view digest) const;
  bool Has(std::string_view digest) const;
  // Keeps the packed file at `packedFile` (a hard link where it can, so the
  // served copy costs no second copy of its bytes); false when it cannot.
  bool Keep(std::string_view digest, const std::filesystem::path& packedFile);
  // Removes every object whose digest is not in `keep`.
  void KeepOnly(const std::set<std::string>& keep);

 private:
  std::filesystem::path directory_;
};

// What a release did about deltas.
struct DeltaReport {
  std::size_t written = 0;   // new deltas served
  std::size_t kept = 0;      // deltas already served and still needed
  std::size_t tooLarge = 0;  // made but not served: not at most half the packed file
  std::size_t removed = 0;   // served deltas no version needs any more
  std::uint64_t bytes = 0;   // of all deltas served now
};

// Serves, for every file of `version` that changed, a delta from each of its
// contents in the `history` versions before it (as far as the object store
// holds them) to its content now, when that delta is at most half its packed
// file; files larger than the delta limit have none. Removes served deltas no
// version needs any more, and objects older than the versions deltas are made
// from. False (with the problem reported) when a delta cannot be written.
bool WriteDeltas(const std::filesystem::path& server, const History& historyRecords,
                 std::int32_t version, const FileDigests& current,
                 const std::filesystem::path& tree, ObjectStore& objects, std::int32_t history,
                 DeltaReport& report, Console& console);

// Applies every served delta to the content its name starts from (from the
// object store) and checks that the result packs to the digest its name ends
// with. The number of problems found.
std::size_t VerifyDeltas(const std::filesystem::path& server, const ObjectStore& objects,
                         Console& console);

}  // namespace launcher::publish
