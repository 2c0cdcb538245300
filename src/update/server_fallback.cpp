// The run's update servers: the choice of the first that answers and the moves to the next.
#include "update/server_fallback.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>

#include "net/download_manager.h"
#include "support/file_utils.h"
#include "text/text.h"
#include "update/server_answers.h"
#include "update/small_files.h"
#include "update/state_files.h"
#include "update/update_context.h"

namespace launcher {

namespace {

// How often the race looks at the clock and for a stop request while it
// waits; an answer wakes it at once.
constexpr std::chrono::milliseconds kRaceLook{20};

// One server's pid and version requests, run on a thread of their own.
struct Candidate {
  std::size_t position = 0;
  PidAndVersion files;
  std::uint32_t startedAt = 0;
  // Whether its local copies have the standard names (else numbered ones).
  bool standardCopies = false;
  std::atomic<bool> cancel{false};
  std::atomic<bool> connected{false};
  // Guarded by the shared mutex.
  bool done = false;
  bool abandoned = false;
  std::exception_ptr failure;
};

void DeleteCopies(const Candidate& candidate) {
  DeleteFileForced(candidate.files.pid.localPath);
  DeleteFileForced(candidate.files.version.localPath);
}

// One update-log line: the server at `base` failed, the message the run would
// end with, and why in words.
void LogServerFailure(UpdateContext& context, std::u16string_view base, Message message,
                      const std::string& account) {
  std::u16string line = FillTwoPaths(context.Text(Message::kServerFailed), base, u"");
  line += u" ";
  line += context.Text(message);
  if (!account.empty()) {
    line += u" (" + Utf8ToUtf16(account) + u")";
  }
  context.LogText(line);
}

}  // namespace

// What the race's threads and the engine share: the requests' ends, and the
// local copies with the standard names, which one request at a time may use.
struct UpdateServers::Shared {
  std::mutex mutex;
  std::condition_variable changed;
  bool standardCopiesInUse = false;
  std::uint32_t copiesNumbered = 0;
};

UpdateServers::UpdateServers() : shared_(std::make_shared<Shared>()) {}

UpdateServers::~UpdateServers() {
  EndRequests();
}

void UpdateServers::SetOrder(std::vector<std::u16string> order) {
  configuredOrder_ = std::move(order);
}

void UpdateServers::BeginRun(const std::u16string& currentBase) {
  order_ = configuredOrder_.empty() ? std::vector<std::u16string>{currentBase} : configuredOrder_;
  failed_.assign(order_.size(), false);
  current_ = 0;
  takenVersion_.reset();
  pidMatched_ = false;
}

std::optional<std::size_t> UpdateServers::NextUntried(std::optional<std::size_t> after) const {
  for (std::size_t position = after ? *after + 1 : 0; position < order_.size(); ++position) {
    if (!failed_[position]) {
      return position;
    }
  }
  return std::nullopt;
}

void UpdateServers::EndRequests() {
  for (auto& request : requests_) {
    request.join();
  }
  requests_.clear();
}

// What one server's answers are worth to the run.
struct Verdict {
  enum class Kind : std::uint8_t { kAccepted, kFailed, kFinal };
  Kind kind = Kind::kFailed;
  std::optional<PidCheck> pidRefusal;  // the pid said no (else: the version did)
  std::int32_t version = 0;
  // Why the server cannot serve: the message the run would end with, and why
  // in words.
  Message message = Message::kNoServerVersion;
  std::string account;
  // The server's version could not be written locally.
  WriteOutcome writes;
};

// The servers' requests from one position on, raced as ChooseServer says, and
// the verdict on each answer as it comes.
class ServerRace {
 public:
  // `logLast`: the last server that fails is named in the log too (the run's
  // own failure line follows); otherwise its failure is the run's last word.
  // `before`: what the run could not write before the race.
  ServerRace(UpdateContext& context, bool logLast, WriteOutcome before)
      : context_(context),
        servers_(context.servers),
        shared_(servers_.shared_),
        logLast_(logLast),
        before_(before) {}
  ~ServerRace();
  ServerRace(const ServerRace&) = delete;
  ServerRace& operator=(const ServerRace&) = delete;

  // The verdict that ended the race: an accepted server (now in use), a final
  // answer, or the last failure when no server is left.
  Verdict Run(std::optional<std::size_t> after);

 private:
  void Start(std::size_t position);
  // Opens connections to the server that would be asked next, while the
  // ones before it are asked, so that a refusal costs it no handshake.
  void ConnectAheadAfter(std::size_t position);
  Verdict Judge(Candidate& candidate);
  // Whether a running request may still answer soon: its connection is up,
  // or it has not had its patience yet.
  bool AnyPromising(std::uint32_t now);
  // The requests still running lose: each ends (its copies go with it), and
  // those of servers before `winner` in the order count as failed.
  void Abandon(std::optional<std::size_t> winner);

  UpdateContext& context_;
  UpdateServers& servers_;
  std::shared_ptr<UpdateServers::Shared> shared_;
  const bool logLast_;
  const WriteOutcome before_;
  std::vector<std::shared_ptr<Candidate>> running_;
  std::optional<std::size_t> lastStarted_;
  std::optional<std::size_t> connectedAhead_;
};

ServerRace::~ServerRace() {
  // A stop request unwinding the race: nothing may outlive it unended.
  Abandon(std::nullopt);
}

void ServerRace::Start(std::size_t position) {
  auto candidate = std::make_shared<Candidate>();
  candidate->position = position;
  candidate->startedAt = context_.clock.TickCount();
  const InstallationPaths& paths = context_.paths;
  std::u16string pidCopy = paths.localPidCopy;
  std::u16string versionCopy = paths.serverVersionCopy;
  {
    const std::lock_guard lock(shared_->mutex);
    if (!shared_->standardCopiesInUse) {
      shared_->standardCopiesInUse = true;
      candidate->standardCopies = true;
    } else {
      // Requests at once need copies of their own.
      const std::u16string suffix = u"." + Widen(std::to_string(++shared_->copiesNumbered));
      pidCopy += suffix;
      versionCopy += suffix;
    }
  }
  const ServerUrls urls = ServerUrls::FromBase(servers_.order_[position]);
  candidate->files.pid = SmallFile{urls.pid, std::move(pidCopy)};
  candidate->files.version = SmallFile{urls.Version(), std::move(versionCopy)};
  lastStarted_ = position;
  running_.push_back(candidate);
  auto request = [&context = context_, shared = shared_, candidate, urls] {
    std::exception_ptr failure;
    try {
      candidate->files = FetchPidAndVersion(context, urls, candidate->files.pid.localPath,
                                            candidate->files.version.localPath,
                                            FetchWatch{&candidate->cancel, &candidate->connected});
    } catch (...) {
      failure = std::current_exception();
    }
    const std::lock_guard lock(shared->mutex);
    candidate->failure = failure;
    candidate->done = true;
    if (candidate->abandoned) {
      DeleteCopies(*candidate);
      if (candidate->standardCopies) {
        shared->standardCopiesInUse = false;
      }
    }
    shared->changed.notify_all();
  };
  try {
    servers_.requests_.emplace_back(request);
  } catch (const std::system_error&) {
    request();  // no thread to spare: asked here, alone, as with one server
    return;
  }
  ConnectAheadAfter(position);
}

void ServerRace::ConnectAheadAfter(std::size_t position) {
  const auto next = servers_.NextUntried(position);
  if (!next || (connectedAhead_ && *connectedAhead_ >= *next)) {
    return;
  }
  connectedAhead_ = next;
  // The pid and the version, each on a connection of its own.
  const std::int32_t connections = context_.settings.maxConnections > 1 ? 2 : 1;
  try {
    servers_.requests_.emplace_back([&downloads = context_.Downloads(),
                                     url = servers_.order_[*next],
                                     connections] { downloads.ConnectAhead(url, connections); });
  } catch (const std::system_error&) {
    // Without a thread to spare the next server connects when it is asked.
  }
}

bool ServerRace::AnyPromising(std::uint32_t now) {
  return std::any_of(running_.begin(), running_.end(), [&](const auto& candidate) {
    return candidate->connected.load() ||
           TicksBetween(candidate->startedAt, now) < kConnectPatience;
  });
}

void ServerRace::Abandon(std::optional<std::size_t> winner) {
  const std::uint32_t now = context_.clock.TickCount();
  for (const auto& candidate : running_) {
    candidate->cancel = true;
    bool done = false;
    {
      const std::lock_guard lock(shared_->mutex);
      candidate->abandoned = true;
      done = candidate->done;
      if (done) {
        DeleteCopies(*candidate);
        if (candidate->standardCopies) {
          shared_->standardCopiesInUse = false;
        }
      }
    }
    if (winner && candidate->position < *winner) {
      // The run moves away from it: another server answered first.
      servers_.failed_[candidate->position] = true;
      LogServerFailure(context_, servers_.order_[candidate->position], Message::kPidFetchFailed,
                       candidate->connected.load()
                           ? "another server answered first"
                           : "no connection after " +
                                 std::to_string(TicksBetween(candidate->startedAt, now)) + " ms");
    }
  }
  running_.clear();
}

Verdict ServerRace::Judge(Candidate& candidate) {
  {
    const std::lock_guard lock(shared_->mutex);
    if (candidate.standardCopies) {
      // Read and deleted below, before another request may take the names.
      shared_->standardCopiesInUse = false;
    }
  }
  if (candidate.failure) {
    DeleteCopies(candidate);
    std::rethrow_exception(candidate.failure);
  }
  Verdict verdict;
  const PidCheck pid = CheckServerPid(context_, candidate.files.pid, before_);
  if (pid != PidCheck::kMatches) {
    DeleteFileForced(candidate.files.version.localPath);
    verdict.pidRefusal = pid;
    verdict.writes = WriteOutcome::Of(candidate.files.pid.writeError);
    // A pid that differs is the installation's, unless another server's
    // matched; a copy that cannot be written is the installation's too.
    const bool final =
        pid == PidCheck::kCannotWrite || (pid == PidCheck::kMismatch && !servers_.pidMatched_);
    verdict.kind = final ? Verdict::Kind::kFinal : Verdict::Kind::kFailed;
    verdict.message = pid == PidCheck::kNotFetched ? Message::kPidFetchFailed
                      : pid == PidCheck::kMismatch ? Message::kPidMismatch
                                                   : Message::kNoServerVersion;
    verdict.account = candidate.files.pid.Account();
    return verdict;
  }
  servers_.pidMatched_ = true;
  const ServerVersionRead read = ReadServerVersion(context_, candidate.files.version);
  const std::optional<std::int32_t>& version = read.number;
  if (read.writes.Failed()) {
    verdict.kind = Verdict::Kind::kFinal;
    verdict.writes = read.writes;
    return verdict;
  }
  verdict.account = candidate.files.version.Account();
  // Only a positive number is a version a launcher can ask lists for.
  if (!version || *version <= 0) {
    return verdict;
  }
  verdict.version = *version;
  const auto& taken = servers_.takenVersion_;
  if (taken && *version != *taken) {
    verdict.account =
        "version " + std::to_string(*version) + ", the run installs " + std::to_string(*taken);
    return verdict;
  }
  if (candidate.position > 0) {
    // A server behind the installation never takes it back.
    const NumberFile installed = ReadNumberFile(context_.paths.installedVersion);
    if (installed.value && *installed.value >= 1 && *version < *installed.value) {
      verdict.account = "version " + std::to_string(*version) + ", below the installed " +
                        std::to_string(*installed.value);
      return verdict;
    }
  }
  verdict.kind = Verdict::Kind::kAccepted;
  return verdict;
}

Verdict ServerRace::Run(std::optional<std::size_t> after) {
  const std::optional<std::size_t> first = servers_.NextUntried(after);
  if (!first) {
    return Verdict{};
  }
  Start(*first);
  for (;;) {
    std::shared_ptr<Candidate> answered;
    {
      std::unique_lock lock(shared_->mutex);
      const auto isDone = [](const auto& candidate) { return candidate->done; };
      shared_->changed.wait_for(
          lock, kRaceLook, [&] { return std::any_of(running_.begin(), running_.end(), isDone); });
      const auto found = std::find_if(running_.begin(), running_.end(), isDone);
      if (found != running_.end()) {
        answered = *found;
        running_.erase(found);
      }
    }
    context_.busy.LeaveBusySection();  // a stop point
    if (answered) {
      Verdict verdict = Judge(*answered);
      const std::size_t position = answered->position;
      if (verdict.kind == Verdict::Kind::kAccepted) {
        Abandon(position);
        servers_.current_ = position;
        servers_.takenVersion_ = verdict.version;
        context_.urls = ServerUrls::FromBase(servers_.order_[position]);
        context_.Downloads().KeepConnectionsTo(context_.urls.serverBase);
        if (position > 0) {
          context_.LogText(
              FillTwoPaths(context_.Text(Message::kServerServes), servers_.order_[position], u""));
        }
        return verdict;
      }
      if (verdict.kind == Verdict::Kind::kFinal) {
        Abandon(std::nullopt);
        return verdict;
      }
      servers_.failed_[position] = true;
      const bool others = !running_.empty() || servers_.NextUntried(lastStarted_);
      if (!others && !logLast_) {
        return verdict;
      }
      LogServerFailure(context_, servers_.order_[position], verdict.message, verdict.account);
      if (!others) {
        return verdict;
      }
    }
    const auto next = servers_.NextUntried(lastStarted_);
    if (next && !AnyPromising(context_.clock.TickCount())) {
      Start(*next);
    }
  }
}

ServerChoice ChooseServer(UpdateContext& context) {
  UpdateServers& servers = context.servers;
  servers.BeginRun(context.urls.serverBase);
  context.state.serverVersion = 0;
  context.state.localVersion = 0;
  // The choice begins the run: no write of it has failed yet.
  const Verdict verdict = ServerRace(context, false, WriteOutcome{}).Run(std::nullopt);
  ServerChoice choice;
  choice.writes = verdict.writes;
  if (verdict.kind == Verdict::Kind::kAccepted) {
    context.state.serverVersion = verdict.version;
  } else if (verdict.pidRefusal) {
    choice.pidRefusal = verdict.pidRefusal;
  } else {
    choice.noVersion = true;
  }
  return choice;
}

bool MoveToNextServer(UpdateContext& context, Message failure, WriteOutcome before) {
  UpdateServers& servers = context.servers;
  const std::size_t current = servers.current_;
  if (!servers.NextUntried(current)) {
    return false;  // the run ends as it would with this server alone
  }
  const std::string reason = context.FailureReason();
  const std::int32_t refusal = context.Refusal();
  servers.failed_[current] = true;
  LogServerFailure(context, servers.order_[current], failure, FailureAccount(reason, refusal));
  if (ServerRace(context, true, before).Run(current).kind == Verdict::Kind::kAccepted) {
    return true;
  }
  // The run's own failure line follows: it says why this step failed.
  context.NoteFailureReason(reason);
  context.NoteRefusal(refusal);
  return false;
}

}  // namespace launcher
