#pragma once

#include <cstdint>
#include <optional>

#include "integrity/signature_verifier.h"
#include "platform/clock.h"
#include "support/busy_section.h"
#include "support/logs.h"
#include "support/status_display.h"
#include "support/string_table.h"
#include "update/installation.h"
#include "update/run_mode.h"
#include "update/update_context.h"

// The set-up of a launcher run that the program and the engine's test drivers
// share.
namespace launcher {

struct LauncherRun;

// The engine's context for one run of the launcher, with what start-up read
// from the program's environment put over the installation's settings.
class RunContext final : public UpdateContext {
 public:
  RunContext(const LauncherRun& run, StatusDisplay& shownOn, WorkerHost& runHost);
};

// Everything start-up made that a run needs, whichever display shows it.
struct LauncherRun {
  const InstallationPaths& paths;
  Clock& clock;
  BusySection& busy;
  const StringTable& strings;
  LogFiles& logs;
  const SignatureVerifier& verifier;
  RunMode mode;
  // LAUNCHER_MAX_CONNECTIONS=N, over the "MaxConnections" line of "update.cfg".
  std::optional<std::int32_t> maxConnectionsOverride;

  // The engine's context for the run shown on `display`, with `host` around
  // it and the compiled-in server as the default.
  RunContext MakeContext(StatusDisplay& display, WorkerHost& host) const;
};

// What the launcher makes at start-up, in the launcher's own folder (the
// working directory): the string table, the installation's paths and logs, the
// busy section shared by the display and the worker, the signature verifier.
// The program and the test drivers that run the engine as it does make them
// here, so that they cannot drift apart.
class RunSetUp {
 public:
  explicit RunSetUp(Clock& clock);
  RunSetUp(const RunSetUp&) = delete;
  RunSetUp& operator=(const RunSetUp&) = delete;

  LauncherRun For(RunMode mode);

 private:
  Clock& clock_;
  BusySection busy_;
  StringTable strings_;
  const InstallationPaths paths_;
  LogFiles logs_;
  const SignatureVerifier verifier_;
  const std::optional<std::int32_t> maxConnectionsOverride_;
};

// LAUNCHER_MAX_CONNECTIONS=N over the "MaxConnections" line of "update.cfg".
std::optional<std::int32_t> MaxConnectionsFromEnvironment();

}  // namespace launcher
