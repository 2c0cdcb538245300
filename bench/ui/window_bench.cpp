// Measures the launcher window on a private Xvfb server:
//  1. time from process start to the window mapped and to the first painted
//     frame, side by side with xmessage (the X11 peer: a small program with one
//     window) from start to mapped;
//  2. the worker's bar updates of a 200 MB download (16 KB a notice): redraws a
//     second and CPU of the window thread, unpaced and at 50 MB/s;
//  3. a full status change (both lines and both bars at once) until it is
//     shown: the Linux window, and with --windows-bin the Windows build's GDI
//     window under Wine's X11 driver on the same Xvfb server (its
//     status_paint_bench.exe, in a Wine prefix of its own: --wine-prefix,
//     default /tmp/window-bench-wine).
//
//   window_bench [--rounds N] [--windows-bin DIR] [--wine-prefix DIR]
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "status_paint.h"
#include "support/busy_section.h"
#include "ui/launcher_window.h"
#include "virtual_display.h"

namespace {

using launcher::ui::LauncherWindow;

double NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

// CPU time (ms) of the calling thread.
double ThreadCpuMs() {
  timespec used{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
  return static_cast<double>(used.tv_sec) * 1000.0 + static_cast<double>(used.tv_nsec) / 1e6;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Child mode: open the window, report the first frame's time since `startMs`.
int FirstFrameChild(const char* skin, double startMs) {
  launcher::SystemClock clock;
  launcher::BusySection busy(clock);
  launcher::ui::LauncherWindowOptions options;
  options.skinPath = skin;
  auto window = LauncherWindow::Create(busy, clock, options);
  if (!window) {
    return 2;
  }
  std::thread worker;
  window->RunModal([&] {
    std::printf("%.3f\n", NowMs() - startMs);
    std::fflush(stdout);
    worker = std::thread([&] {
      try {
        window->Close();
      } catch (const launcher::StopRequested&) {
      }
    });
  });
  worker.join();
  return 0;
}

struct StartResult {
  double mappedMs = 0;
  double firstFrameMs = 0;
};

// Starts a program and times it until a top-level window maps (and, for ours,
// until it reports its first frame on stdout).
StartResult TimeStart(std::vector<std::string> arguments, bool reportsFrame) {
  Display* display = XOpenDisplay(nullptr);
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  XSync(display, True);
  int out[2];
  if (pipe(out) != 0) {
    std::abort();
  }
  const double start = NowMs();
  if (reportsFrame) {
    arguments.push_back(std::to_string(start));
  }
  const pid_t child = fork();
  if (child == 0) {
    dup2(out[1], STDOUT_FILENO);
    if (const int quiet = open("/dev/null", O_WRONLY); quiet >= 0) {
      dup2(quiet, STDERR_FILENO);
    }
    std::vector<char*> argv;
    for (auto& argument : arguments) {
      argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  StartResult result;
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == MapNotify) {
      result.mappedMs = NowMs() - start;
      break;
    }
  }
  if (reportsFrame) {
    char line[64] = {};
    const ssize_t got = read(out[0], line, sizeof line - 1);
    result.firstFrameMs = got > 0 ? std::atof(line) : 0;
    waitpid(child, nullptr, 0);
  } else {
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
  }
  close(out[0]);
  XCloseDisplay(display);
  return result;
}

struct UpdateResult {
  double seconds = 0;
  std::uint64_t updates = 0;
  std::uint64_t frames = 0;
  double windowCpuMs = 0;
  double workerCpuMs = 0;
  bool finalShown = false;
};

// One 200 MB download as the worker reports it: the lower bar on every 16 KB
// notice, the upper bar and second line on every 4 MB "file".
UpdateResult Download(const char* skin, double bytesPerSecond) {
  launcher::SystemClock clock;
  launcher::BusySection busy(clock);
  launcher::ui::LauncherWindowOptions options;
  options.skinPath = skin;
  auto window = LauncherWindow::Create(busy, clock, options);
  UpdateResult result;
  if (!window) {
    return result;
  }
  constexpr std::uint64_t kTotal = 200ull << 20;
  constexpr std::uint64_t kNotice = 16 << 10;
  constexpr std::uint64_t kFile = 4 << 20;
  std::thread worker;
  const double cpuBefore = ThreadCpuMs();  // this thread runs the window
  std::uint64_t framesBefore = 0;
  double start = 0;
  window->RunModal([&] {
    framesBefore = window->FramesPresented();
    worker = std::thread([&] {
      try {
        const double workerBefore = ThreadCpuMs();
        start = NowMs();
        for (std::uint64_t done = kNotice; done <= kTotal; done += kNotice) {
          const auto inFile = done % kFile == 0 ? kFile : done % kFile;
          window->SetLowerProgress(static_cast<std::int32_t>(inFile * 100 / kFile));
          ++result.updates;
          if (done % kFile == 0) {
            window->SetUpperProgress(static_cast<std::int32_t>(done * 100 / kTotal));
            window->SetSecondStatusText(
                u"patcher/data/file" +
                std::u16string(1, static_cast<char16_t>(u'0' + (done / kFile) % 10)) + u".pak");
            result.updates += 2;
          }
          if (bytesPerSecond > 0) {
            // The network's pace: sleep until this notice is due.
            const double due = start + static_cast<double>(done) * 1000.0 / bytesPerSecond;
            const double wait = due - NowMs();
            if (wait > 0) {
              std::this_thread::sleep_for(
                  std::chrono::microseconds(static_cast<long>(wait * 1000)));
            }
          }
        }
        result.finalShown = window->WaitForPresent(std::chrono::seconds(5));
        result.seconds = (NowMs() - start) / 1000.0;
        result.workerCpuMs = ThreadCpuMs() - workerBefore;
        result.frames = window->FramesPresented() - framesBefore;
        window->Close();
      } catch (const launcher::StopRequested&) {
      }
    });
  });
  worker.join();
  result.windowCpuMs = ThreadCpuMs() - cpuBefore;
  return result;
}

// The Windows window's figures: status_paint_bench.exe under Wine, in a prefix
// drawing on the bench's display.
std::optional<launcher::bench::PaintFigures> WindowsStatusChanges(const std::string& bin,
                                                                  const std::string& prefix,
                                                                  const std::string& skin,
                                                                  int rounds) {
  setenv("WINEPREFIX", prefix.c_str(), 1);
  const std::string setup = std::string(LAUNCHER_SOURCE_DIR) + "/scripts/wine-display-prefix";
  if (std::system(setup.c_str()) != 0) {
    std::fprintf(stderr, "window_bench: the Wine prefix %s could not be prepared\n",
                 prefix.c_str());
    return std::nullopt;
  }
  const std::string command = "wine '" + bin + "/status_paint_bench.exe' 'Z:" + skin + "' " +
                              std::to_string(rounds) + " 2>/dev/null";
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r"); pipe != nullptr) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
      output += buffer;
    }
    pclose(pipe);
  }
  (void)std::system("wineserver -k >/dev/null 2>&1");
  return launcher::bench::ParseFigures(output);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string skin = std::string(LAUNCHER_SOURCE_DIR) + "/resources/launcher.bmp";
  if (argc == 4 && std::strcmp(argv[1], "--child-first-frame") == 0) {
    return FirstFrameChild(argv[2], std::atof(argv[3]));
  }
  int rounds = 10;
  std::string windowsBin;
  std::string winePrefix = "/tmp/window-bench-wine";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) {
      rounds = std::max(1, std::atoi(argv[i + 1]));
    } else if (std::strcmp(argv[i], "--windows-bin") == 0) {
      windowsBin = argv[i + 1];
    } else if (std::strcmp(argv[i], "--wine-prefix") == 0) {
      winePrefix = argv[i + 1];
    } else {
      std::fprintf(stderr,
                   "usage: window_bench [--rounds N] [--windows-bin DIR] [--wine-prefix DIR]\n");
      return 2;
    }
  }
  launcher::testing::VirtualDisplay display;
  if (!display.Ok()) {
    std::fprintf(stderr, "window_bench: %s\n", display.Error().c_str());
    return 1;
  }
  std::printf("display %s (Xvfb 1024x768x24), %d rounds, medians\n\n", display.Name().c_str(),
              rounds);

  std::vector<double> oursMapped, oursFrame, peerMapped;
  for (int i = 0; i < rounds; ++i) {
    const StartResult ours = TimeStart({argv[0], "--child-first-frame", skin}, true);
    oursMapped.push_back(ours.mappedMs);
    oursFrame.push_back(ours.firstFrameMs);
    peerMapped.push_back(
        TimeStart({"xmessage", "-geometry", "+100+100", "Launcher"}, false).mappedMs);
  }
  std::printf("%-34s %12s %16s\n", "start-up", "mapped (ms)", "first frame (ms)");
  std::printf("%-34s %12.1f %16.1f\n", "launcher window (demo skin)", Median(oursMapped),
              Median(oursFrame));
  std::printf("%-34s %12.1f %16s\n", "xmessage (peer)", Median(peerMapped), "-");
  std::printf("goal: first frame within 150 ms\n\n");

  std::printf("%-26s %8s %9s %8s %10s %12s %12s %6s\n", "200 MB download, 16 KB", "seconds",
              "updates", "redraws", "redraws/s", "window CPU", "worker CPU", "final");
  for (const double rate : {0.0, 50.0 * (1 << 20)}) {
    const UpdateResult r = Download(skin.c_str(), rate);
    std::printf("%-26s %8.2f %9llu %8llu %10.1f %9.1f ms %9.1f ms %6s\n",
                rate > 0 ? "paced at 50 MB/s" : "unpaced (worst case)", r.seconds,
                static_cast<unsigned long long>(r.updates),
                static_cast<unsigned long long>(r.frames),
                r.seconds > 0 ? static_cast<double>(r.frames) / r.seconds : 0.0, r.windowCpuMs,
                r.workerCpuMs, r.finalShown ? "shown" : "LOST");
  }
  std::printf(
      "goal: redraws capped at the display's frame rate (60/s here), final values shown\n\n");

  // Full status changes, 20 per start-up round; the Linux window first.
  const int changes = rounds * 20;
  std::printf("%-34s %7s %11s %11s %11s\n", "full status change until shown", "changes",
              "median (ms)", "p90 (ms)", "max (ms)");
  const auto print = [](const char* name, const std::optional<launcher::bench::PaintFigures>& f) {
    if (f) {
      std::printf("%-34s %7d %11.3f %11.3f %11.3f\n", name, f->rounds, f->medianMs, f->p90Ms,
                  f->maxMs);
    } else {
      std::printf("%-34s %7s\n", name, "FAILED");
    }
  };
  const auto linuxFigures = launcher::bench::TimeStatusChanges(skin, changes);
  print("Linux window (SDL2, X11)", linuxFigures);
  if (!windowsBin.empty()) {
    const auto windowsFigures = WindowsStatusChanges(windowsBin, winePrefix, skin, changes);
    print("Windows window (GDI, under Wine)", windowsFigures);
    if (linuxFigures && windowsFigures) {
      std::printf("Windows / Linux median: %.2f\n",
                  windowsFigures->medianMs / linuxFigures->medianMs);
    }
  }
  std::printf("goal: the Windows window's median no longer than the Linux window's\n");
  return 0;
}
