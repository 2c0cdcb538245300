// The bundles and the transfer indexes that lead into them: laid out, written
// and checked.
#include "publish/bundles.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "integrity/md5_digest.h"
#include "platform/file.h"
#include "protocol/server_layout.h"
#include "publish/history.h"
#include "publish/paths.h"
#include "publish/server_files.h"

namespace launcher::publish {

namespace fs = std::filesystem;

namespace {

// A bundle is named by what it holds: the digest of its piece lines.
std::string BundleName(const TransferIndex& index, std::size_t bundle) {
  // The name depends on every piece line of the bundle, in layout order: a digest, a space, the
  // size and a newline. A bundle holding piece a (10 bytes) and then b (5 bytes) is named by the
  // digest of "a 10\nb 5\n". Changing any piece, size or order renames the bundle.
  Md5Digest digest;
  for (const TransferIndex::Piece& piece : index.pieces) {
    if (piece.bundle == bundle) {
      const std::string line = piece.digest + " " + std::to_string(piece.size) + "\n";
      digest.Update(line.data(), line.size());
    }
  }
  digest.Finish();
  return digest.HexText();
}

// 1 << 20 is 1,048,576 bytes. This is the block size both for copying packed files into bundles
// and for reading slices back.
constexpr std::size_t kCopyBlock = 1 << 20;

// Appends the whole file `from` to `to` at `offset`; false on any failure.
bool AppendFile(const fs::path& from, platform::File& to, std::uint64_t offset,
                std::uint64_t expectedSize) {
  // Reads `from` sequentially and writes each block at offset + copied. Success needs the end of
  // the file to arrive after exactly `expectedSize` bytes. A packed file that grew or shrank since
  // its size was recorded therefore fails instead of overlapping or leaving a gap before the next
  // piece's offset.
  platform::File in = platform::File::OpenRegularForReading(Wide(from));
  if (!in.IsOpen()) {
    return false;
  }
  std::vector<char> block(kCopyBlock);
  std::uint64_t copied = 0;
  for (;;) {
    const auto got = in.Read(block.data(), block.size());
    if (!got) {
      return false;
    }
    if (*got == 0) {
      return copied == expectedSize;
    }
    // A short write counts as a failure.
    if (to.WriteAt(offset + copied, block.data(), *got) != *got) {
      return false;
    }
    copied += *got;
  }
}

}  // namespace

BundleLayout::BundleLayout(std::int32_t version, const FileDigests& current,
                           const std::map<std::string, std::int32_t>& lastDifference,
                           const std::map<std::string, std::uint64_t>& packedSize, bool bundles,
                           std::uint64_t maxBundleBytes) {
  // The version is set even without bundles, so All() then carries the version with no pieces and
  // no bundles.
  all_.version = version;
  if (!bundles) {
    return;
  }
  // Each content at the place of its most recently changed path.
  struct Placed {
    std::int32_t changed = 0;  // the last version it differed in; 0: never
    std::size_t listPlace = 0;
    std::string digest;
  };
  // Keyed by digest, so a content found at several paths becomes one piece. Paths are visited in
  // list order and only a strictly later `changed` moves a content, so ties stay at the earliest
  // list place.
  std::map<std::string, Placed> byDigest;
  const std::vector<std::string> order = InListOrder(current);
  for (std::size_t place = 0; place < order.size(); ++place) {
    const std::string& digest = current.at(order[place]);
    const auto last = lastDifference.find(order[place]);
    // A path missing from `lastDifference` gets 0, which sorts after every content that ever
    // changed.
    const std::int32_t changed = last == lastDifference.end() ? 0 : last->second;
    auto [it, added] = byDigest.try_emplace(digest, Placed{changed, place, digest});
    // For example, digest X is seen at place 3 with changed 5, then at place 7 with changed 9. It
    // becomes changed 9 at place 7.
    if (!added && changed > it->second.changed) {
      it->second.changed = changed;
      it->second.listPlace = place;
    }
  }
  std::vector<Placed> pieces;
  for (auto& [digest, placed] : byDigest) {
    pieces.push_back(std::move(placed));
  }
  // Newest change first, then list order. For example, A (changed 9, place 4), B (changed 9, place
  // 1) and C (changed 0, place 0) sort as B, A, C.
  std::sort(pieces.begin(), pieces.end(), [](const Placed& a, const Placed& b) {
    return a.changed != b.changed ? a.changed > b.changed : a.listPlace < b.listPlace;
  });
  // Greedy packing. A new bundle starts when there is none yet, or when the current one is
  // non-empty and the piece would push it past the limit. Oversized pieces still land alone at
  // offset 0. With a limit of 100 and sizes 60, 50, 30: bundle 0 holds 60; bundle 1 holds 50 at
  // offset 0 and 30 at offset 50, for a size of 80.
  std::uint64_t used = 0;
  for (const Placed& placed : pieces) {
    const std::uint64_t size = packedSize.at(placed.digest);
    if (all_.bundles.empty() || (used > 0 && used + size > maxBundleBytes)) {
      all_.bundles.push_back({});
      used = 0;
    }
    all_.pieces.push_back({placed.digest, all_.bundles.size() - 1, used, size});
    used += size;
    // The bundle's size follows the running total, so it always ends at its last piece.
    all_.bundles.back().size = used;
  }
  // Names are given only after every piece is placed, because each name depends on all of its
  // bundle's pieces.
  for (std::size_t bundle = 0; bundle < all_.bundles.size(); ++bundle) {
    all_.bundles[bundle].name = BundleName(all_, bundle);
  }
  all_.Finish();
}

// Because pieces run from newest change to oldest, a list's pieces tend to form a prefix. The
// index keeps every piece up to the last one the list needs, unneeded ones included. For example,
// with pieces p0 to p4 and `listed` holding p1 and p3, `needed` is 4. The index then holds p0 to
// p3 and the bundles through p3's.
TransferIndex BundleLayout::ForList(
    const std::set<std::string>& listed,
    const std::set<std::pair<std::string, std::string>>& servedDeltas) const {
  TransferIndex index;
  index.version = all_.version;
  std::size_t needed = 0;  // pieces up to the last one the list needs
  for (std::size_t i = 0; i < all_.pieces.size(); ++i) {
    if (listed.count(all_.pieces[i].digest) != 0) {
      needed = i + 1;
    }
  }
  index.pieces.assign(all_.pieces.begin(),
                      all_.pieces.begin() + static_cast<std::ptrdiff_t>(needed));
  // When no piece is needed, the index gets neither pieces nor bundles.
  if (needed > 0) {
    index.bundles.assign(
        all_.bundles.begin(),
        all_.bundles.begin() + static_cast<std::ptrdiff_t>(index.pieces.back().bundle + 1));
  }
  // Only deltas whose second digest (the new content) is one of the list's own are kept.
  for (const auto& delta : servedDeltas) {
    if (listed.count(delta.second) != 0) {
      index.deltas.push_back(delta);
    }
  }
  index.Finish();
  return index;
}

bool WriteBundles(const fs::path& server, const BundleLayout& layout,
                  const std::map<std::string, fs::path>& packedFileOf,
                  const std::set<std::string>& keep, Console& console) {
  const TransferIndex& all = layout.All();
  const fs::path directory = BundleDirectory(server);
  std::error_code ec;
  // Starting from `keep` stops the previous version's bundles from being removed below.
  std::set<std::string> wanted = keep;
  for (std::size_t bundle = 0; bundle < all.bundles.size(); ++bundle) {
    const TransferIndex::Bundle& meta = all.bundles[bundle];
    wanted.insert(meta.name);
    const fs::path target = directory / meta.name;
    // Since the name comes from the content, a regular file with that name and the expected size
    // is taken as already written. The size check catches a cut file.
    if (fs::is_regular_file(target, ec) && fs::file_size(target, ec) == meta.size) {
      continue;  // named by its content: already right
    }
    fs::create_directories(directory, ec);
    // The bundle is built in a ".new" temporary beside the target. CommitAs is reached only when
    // every piece was appended and the data synced, so a failed bundle never takes the target's
    // name.
    platform::TemporaryFile file(Wide(target), ".new");
    bool good = file.IsOpen();
    // Every piece is scanned for each bundle. Once `good` turns false, the remaining pieces are
    // skipped.
    for (const TransferIndex::Piece& piece : all.pieces) {
      if (good && piece.bundle == bundle) {
        console.Progress("bundle " + std::to_string(bundle + 1) + "/" +
                         std::to_string(all.bundles.size()) + ": " +
                         std::to_string(piece.offset >> 20) + " MB");
        good = AppendFile(packedFileOf.at(piece.digest), file.Get(), piece.offset, piece.size);
      }
    }
    if (!good || !file.Get().SyncData() || !file.CommitAs(Wide(target))) {
      console.Problem("cannot write the bundle " + target.string() + ": " + std::strerror(errno));
      return false;
    }
  }
  std::size_t removed = 0;
  // Anything in the bundle directory that is not wanted is removed, including stray ".new" files.
  // Errors are ignored.
  for (const auto& entry : fs::directory_iterator(directory, ec)) {
    if (wanted.count(entry.path().filename().string()) == 0) {
      fs::remove(entry.path(), ec);
      ++removed;
    }
  }
  // The summary is printed only when the layout has bundles.
  if (!all.bundles.empty()) {
    console.Say("bundles: " + std::to_string(all.bundles.size()) + " served (" +
                std::to_string(all.bundles.back().size >> 20) + " MB in the last), " +
                std::to_string(removed) + " removed");
  }
  return true;
}

// Only file names that DeltaDigests can parse count. A missing directory yields an empty set,
// because the error code absorbs the failure.
std::set<std::pair<std::string, std::string>> ServedDeltas(const fs::path& server) {
  std::set<std::pair<std::string, std::string>> deltas;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(DeltaDirectory(server), ec)) {
    if (auto digests = server_layout::DeltaDigests(entry.path().filename().string())) {
      deltas.insert(std::move(*digests));
    }
  }
  return deltas;
}

std::set<std::string> BundlesNamedBy(const fs::path& server, const std::string& listName) {
  std::set<std::string> names;
  const auto text = ReadWhole(IndexFile(server, listName));
  // An unreadable or unparsable index gives no names.
  if (const auto index = text ? ParseTransferIndex(*text) : std::nullopt) {
    for (const auto& bundle : index->bundles) {
      names.insert(bundle.name);
    }
  }
  return names;
}

// The served deltas are read once here and shared by every Check call.
IndexChecker::IndexChecker(const fs::path& server, std::int32_t version, Console& console)
    : server_(server), version_(version), console_(console), servedDeltas_(ServedDeltas(server)) {}

void IndexChecker::Report(const std::string& problem) {
  console_.Problem(problem);
  ++problems_;
}

std::string IndexChecker::SliceDigest(const std::string& name, std::uint64_t offset,
                                      std::uint64_t size) {
  // Results are cached by (bundle, offset, size), failures included as an empty string. Each slice
  // is therefore read at most once per checker, even when several lists' indexes point at it.
  const auto key = std::tuple(name, offset, size);
  if (const auto known = slices_.find(key); known != slices_.end()) {
    return known->second;
  }
  std::string result;
  platform::File file =
      platform::File::OpenRegularForReading(Wide(BundleDirectory(server_) / name));
  if (file.IsOpen()) {
    Md5Digest digest;
    std::vector<char> block(kCopyBlock);
    std::uint64_t done = 0;
    // Reads at most 1 MiB at a time, stopping on a read error or end of file. A digest is produced
    // only when all `size` bytes arrived.
    while (done < size) {
      const auto got =
          file.ReadAt(offset + done, block.data(),
                      static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - done)));
      if (!got || *got == 0) {
        break;
      }
      digest.Update(block.data(), *got);
      done += *got;
    }
    if (done == size) {
      digest.Finish();
      result = digest.HexText();
    }
  }
  slices_.emplace(key, result);
  return result;
}

void IndexChecker::Check(const std::string& listName, const std::set<std::string>& listed) {
  const fs::path path = IndexFile(server_, listName);
  std::error_code ec;
  // A list without an index is neither a problem nor counted in `checked_`.
  if (!fs::exists(path, ec)) {
    return;  // optional: a launcher then does without
  }
  ++checked_;
  const std::string where = "patcher/" + server_layout::IndexName(listName) + ": ";
  const auto text = ReadWhole(path);
  const auto index = text ? ParseTransferIndex(*text) : std::nullopt;
  if (!index) {
    Report(where + "not a transfer index a launcher can read (cut or malformed)");
    return;
  }
  // A wrong version is reported, but the remaining checks still run.
  if (index->version != version_) {
    Report(where + "belongs to version " + std::to_string(index->version) + ", not " +
           std::to_string(version_));
  }
  for (const auto& bundle : index->bundles) {
    const fs::path file = BundleDirectory(server_) / bundle.name;
    if (!fs::is_regular_file(file, ec) || fs::file_size(file, ec) != bundle.size) {
      Report(where + "the bundle " + bundle.name + " is missing or not " +
             std::to_string(bundle.size) + " bytes");
    }
  }
  // An index without bundles, such as one from a release served without them, gets only the delta
  // check.
  if (!index->bundles.empty()) {
    for (const std::string& digest : listed) {
      // Progress is throttled by the console, so calling it for every digest is cheap.
      console_.Progress("checking " + listName + "'s pieces");
      const TransferIndex::Piece* piece = index->FindPiece(digest);
      if (piece == nullptr) {
        Report(where + "no piece for the packed file " + digest);
      } else if (SliceDigest(index->bundles[piece->bundle].name, piece->offset, piece->size) !=
                 digest) {
        Report(where + "the piece for " + digest + " in the bundle " +
               index->bundles[piece->bundle].name + " has other bytes");
      }
    }
  }
  // This applies the same filter ForList uses. An index written from the same served deltas
  // matches exactly, and the comparison as sets ignores order and repeats.
  std::set<std::pair<std::string, std::string>> expected;
  for (const auto& delta : servedDeltas_) {
    if (listed.count(delta.second) != 0) {
      expected.insert(delta);
    }
  }
  const std::set<std::pair<std::string, std::string>> named(index->deltas.begin(),
                                                            index->deltas.end());
  if (named != expected) {
    Report(where + "names " + std::to_string(named.size()) + " deltas to the list's files, but " +
           std::to_string(expected.size()) + " are served");
  }
}

}  // namespace launcher::publish
