// The update engine composed as the launcher program composes it, for the
// fault sweeps, which run it hundreds of times under fault_inject. Three
// stand-ins differ from the program:
//   - the clock's Sleep returns at once and moves the tick counter on, so the
//     retry spacing, the entry budget and the fixed pauses cost no real time
//     (the counter still follows real time too, so the downloader's receive
//     time-out keeps working);
//   - a plain display on standard output;
//   - the hand-over to the patcher appends one line, "program|parameters|
//     directory", to the file named by --handover (outside the installation,
//     so it is no call the sweeps count), instead of starting a program.
// No process marker, window or signal handling: the sweeps never run two
// engines on one installation, and they end the program by SIGKILL only.
//
//   fault_engine_driver --handover FILE INSTALLATION [WORD...]
//
// WORD... are the launcher's command-line words ("FullCheck", "/update").
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/command_line.h"
#include "app/run_setup.h"
#include "platform/clock.h"
#include "text/text.h"
#include "ui/console/console_displays.h"
#include "update/update_context.h"
#include "update/update_worker.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;

class SkippingClock final : public Clock {
 public:
  std::uint32_t TickCount() override {
    const auto elapsed = std::chrono::steady_clock::now() - start_;
    const auto real = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(real) + skipped_.load());
  }
  void Sleep(std::uint32_t milliseconds) override {
    skipped_ += milliseconds;
    std::this_thread::yield();
  }
  LocalTime Now() override { return system_.Now(); }

 private:
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::atomic<std::uint64_t> skipped_{0};
  SystemClock system_;
};

class RecordingHost final : public WorkerHost {
 public:
  explicit RecordingHost(fs::path record) : record_(std::move(record)) {}

  bool IsPatcherRunning() override { return false; }
  void RaisePatcherWindow() override {}
  void HideLauncherWindow() override {}
  bool StartPatcher(const std::u16string& program, std::u16string_view parameters,
                    std::u16string_view directory) override {
    std::ofstream(record_, std::ios::app) << Utf16ToUtf8(program) << '|' << Utf16ToUtf8(parameters)
                                          << '|' << Utf16ToUtf8(directory) << '\n';
    return true;
  }
  void CloseLauncherWindow() override {}

 private:
  fs::path record_;
};

// The whole composition, kept in one place so that it follows the program's
// when the engine's construction changes.
int RunEngine(const fs::path& installation, const std::vector<std::string>& words,
              const fs::path& handoverRecord) {
  // The engine reaches every file from the launcher's directory.
  fs::current_path(installation / "launcher");
  std::vector<const char*> argv{"launcher"};
  for (const auto& word : words) {
    argv.push_back(word.c_str());
  }
  const RunMode mode = RunModeFromArgv(static_cast<int>(argv.size()), argv.data());

  SkippingClock clock;
  RunSetUp setUp(clock);
  const LauncherRun run = setUp.For(mode);
  ConsoleOutput output(platform::OutputStream::StandardOutput());
  PlainDisplay display(run.busy, output);
  RecordingHost host(handoverRecord);
  RunContext context = run.MakeContext(display, host);
  // On a thread of its own, as in the program.
  std::thread worker([&context] { UpdateWorker(context); });
  worker.join();
  static_cast<void>(output.Drain(std::chrono::seconds(5)));
  return 0;
}

}  // namespace
}  // namespace launcher

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 3 || args[0] != "--handover") {
    std::fprintf(stderr, "usage: fault_engine_driver --handover FILE INSTALLATION [WORD...]\n");
    return 2;
  }
  return launcher::RunEngine(args[2], std::vector<std::string>(args.begin() + 3, args.end()),
                             std::filesystem::absolute(args[1]));
}
