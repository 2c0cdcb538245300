// The set-up of a launcher run that the program and the engine's test drivers
// share.
#include "app/run_setup.h"

#include <string>

#include "app/working_files.h"
#include "platform/environment.h"

namespace launcher {

namespace {

// Builds the table by value so that RunSetUp can fill strings_ from its initializer list.
StringTable LoadedStrings() {
  StringTable strings;
  strings.LoadStringTable(files::kStringTable);
  return strings;
}

}  // namespace

RunContext::RunContext(const LauncherRun& run, StatusDisplay& shownOn, WorkerHost& runHost)
    : UpdateContext(run.paths, shownOn, run.clock, run.strings, run.logs, run.verifier, runHost,
                    run.mode, DefaultServerBaseUrl()) {
  maxConnectionsOverride = run.maxConnectionsOverride;
}

RunContext LauncherRun::MakeContext(StatusDisplay& display, WorkerHost& host) const {
  return RunContext(*this, display, host);
}

// Members are built in declaration order: busy_ needs clock_, and logs_ needs busy_, strings_ and
// paths_, so that order must stay.
RunSetUp::RunSetUp(Clock& clock)
    : clock_(clock),
      busy_(clock),
      strings_(LoadedStrings()),
      paths_(InstallationPaths::FromRoot(files::kInstallationRoot)),
      logs_(busy_, clock, strings_, paths_.Logs()),
      maxConnectionsOverride_(MaxConnectionsFromEnvironment()) {}

// The run holds references into this object, which must outlive every run it hands out.
LauncherRun RunSetUp::For(RunMode mode) {
  return LauncherRun{paths_, clock_,    busy_, strings_,
                     logs_,  verifier_, mode,  maxConnectionsOverride_};
}

std::optional<std::int32_t> MaxConnectionsFromEnvironment() {
  const auto value = platform::EnvironmentVariable(u"LAUNCHER_MAX_CONNECTIONS");
  // Only one to four decimal digits pass, so the value is at most 9999 and cannot overflow; a
  // sign, a space or an empty value gives nothing.
  if (!value || value->empty() || value->size() > 4 ||
      value->find_first_not_of(u"0123456789") != std::u16string::npos) {
    return std::nullopt;
  }
  std::int32_t number = 0;
  for (const char16_t c : *value) {
    // For "120": ((0*10+1)*10+2)*10+0 gives 120.
    number = number * 10 + (c - u'0');
  }
  return number;
}

}  // namespace launcher
