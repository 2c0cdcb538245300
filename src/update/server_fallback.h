// The run's update servers: the choice of the first that answers and the moves to the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/server_layout.h"
#include "support/messages.h"
#include "update/write_outcome.h"

namespace launcher {

class UpdateContext;
enum class PidCheck : std::uint8_t;

// How long the connection to a server (name, TCP and TLS) may take before the
// next server's request starts as well; the first to answer wins. A server
// that connects normally takes a few round trips; one that has not after two
// seconds has lost its first packets or is gone.
inline constexpr std::uint32_t kConnectPatience = 2000;

// How the choice of the run's server ended.
struct ServerChoice {
  // The pid check that ended the run (the last server's, or a final answer);
  // nothing when the pid matched somewhere.
  std::optional<PidCheck> pidRefusal;
  // No server offered a usable version: the run ends as without one.
  bool noVersion = false;
  // A local copy of an answer that could not be written (it ended the choice).
  WriteOutcome writes;

  bool Chosen() const { return !pidRefusal && !noVersion; }
};

// Begins a run on the first server of the order that answers: its pid and
// version requests start at once; while a server's connection is not up
// after kConnectPatience, the next one's start as well, and the first to
// answer with a matching pid and a usable version wins. A server whose
// requests fail, or that answers a pid of 0 or no version, is left for the
// next (an update-log line names it and why); a pid that differs, or a local
// copy that cannot be written, ends the run at once. A server other than the
// first must not announce a version below the installed one. On success the
// context's URLs are the winner's and the engine state holds its version;
// otherwise nothing is shown yet: the caller ends the run as with one server.
[[nodiscard]] ServerChoice ChooseServer(UpdateContext& context);

// The server in use failed the run's step (`failure`: the message the run
// would end with) and other servers remain: the update log names the server
// and why (the noted failure), and the run moves to the next servers in
// order, raced as in ChooseServer, that announce the run's version and a
// matching pid. True when one does (the context's URLs are then its); false,
// with the noted failure as it was, when none is left. `before`: what the run
// could not write so far; after such a failure no server's answer is taken
// (the run ends naming the installation). The caller stops everything that
// reads the context's URLs on other threads first.
[[nodiscard]] bool MoveToNextServer(UpdateContext& context, Message failure, WriteOutcome before);

// The update servers of one run, in the order the run tries them (the chosen
// one first; see UpdateServerOrder), and what the run learnt of them: which
// one serves, which ones failed, and the version the run took. The engine's
// stages consult it through ChooseServer and MoveToNextServer; the URLs of
// the server in use are the context's `urls`.
//
// A server that failed is not tried again in the run. Once a server's version
// is taken, another server is used only when it announces that same version:
// a server behind the others is never a downgrade.
class UpdateServers {
 public:
  UpdateServers();
  ~UpdateServers();
  UpdateServers(const UpdateServers&) = delete;
  UpdateServers& operator=(const UpdateServers&) = delete;

  // The base URLs the runs try, in order. Without one, a run tries the URLs
  // the context holds when it begins, alone.
  void SetOrder(std::vector<std::u16string> order);

  const std::vector<std::u16string>& Order() const { return order_; }
  // The position in the order of the server in use.
  std::size_t Current() const { return current_; }
  bool Failed(std::size_t position) const { return failed_.at(position); }
  const std::optional<std::int32_t>& TakenVersion() const { return takenVersion_; }

  // Ends the requests of servers that lost a race and waits for them; the
  // context calls it before the download manager goes.
  void EndRequests();

 private:
  friend class ServerRace;
  friend ServerChoice ChooseServer(UpdateContext& context);
  friend bool MoveToNextServer(UpdateContext& context, Message failure, WriteOutcome before);

  struct Shared;

  void BeginRun(const std::u16string& currentBase);
  // The first position after `after` that has not failed; nothing when none.
  std::optional<std::size_t> NextUntried(std::optional<std::size_t> after) const;

  std::vector<std::u16string> configuredOrder_;
  std::vector<std::u16string> order_;
  std::vector<bool> failed_;
  std::size_t current_ = 0;
  std::optional<std::int32_t> takenVersion_;
  // Some server's pid number matched: a mismatch is then that server's fault,
  // not the installation's.
  bool pidMatched_ = false;
  std::shared_ptr<Shared> shared_;
  std::vector<std::thread> requests_;
};

}  // namespace launcher
