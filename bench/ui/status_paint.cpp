/*
 * Times how long the launcher window takes to present a full status change, and writes those
 * figures to one text line and reads them back. TimeStatusChanges opens a window and starts a
 * worker from inside RunModal. The worker makes the changes, waits for each present, and collects
 * the times that are sorted after the join. FormatFigures and ParseFigures share the form "rounds
 * N median X p90 Y max Z".
 */
#include "status_paint.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "support/busy_section.h"
#include "text/text.h"
#include "ui/launcher_window.h"

namespace launcher::bench {

namespace {

using Clock = std::chrono::steady_clock;

// Longer than a frame at 60 Hz, so no change waits for the pacing.
constexpr std::chrono::milliseconds kSpacing{25};

}  // namespace

std::optional<PaintFigures> TimeStatusChanges(const std::string& skin, int rounds) {
  SystemClock clock;
  BusySection busy(clock);
  ui::LauncherWindowOptions options;
  options.skinPath = skin;
  auto window = ui::LauncherWindow::Create(busy, clock, options);
  if (!window) {
    return std::nullopt;
  }
  std::vector<double> times;
  bool lost = false;
  std::thread worker;
  window->RunModal([&] {
    // The worker shares times and lost by reference; both are read only after the join below.
    worker = std::thread([&] {
      try {
        window->Invalidate();
        // The first present is awaited untimed, so the window's opening paint never counts in
        // round 0.
        lost = !window->WaitForPresent(std::chrono::seconds(10));
        for (int i = 0; i < rounds && !lost; ++i) {
          std::this_thread::sleep_for(kSpacing);
          const std::u16string number = Utf8ToUtf16(std::to_string(i));
          const auto start = Clock::now();
          window->SetStatusText(u"正在下载更新文件 (" + number + u"/200)");
          window->SetSecondStatusText(u"patcher/data/file" + number + u".pak");
          // Modulo 101 keeps both bars within 0..100; for i = 20 the upper bar gets 20 and the
          // lower 140 % 101 = 39.
          window->SetUpperProgress(i % 101);
          window->SetLowerProgress((i * 7) % 101);
          lost = !window->WaitForPresent(std::chrono::seconds(5));
          times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        window->Close();
      } catch (const StopRequested&) {
      }
    });
  });
  worker.join();
  // One lost present, even after many rounds, discards every figure.
  if (lost || times.empty()) {
    return std::nullopt;
  }
  std::sort(times.begin(), times.end());
  PaintFigures figures;
  figures.rounds = static_cast<int>(times.size());
  // With 200 sorted times the median is times[100] and p90 is times[180]; with a single time both
  // are times[0].
  figures.medianMs = times[times.size() / 2];
  figures.p90Ms = times[times.size() * 9 / 10];
  figures.maxMs = times.back();
  return figures;
}

std::string FormatFigures(const PaintFigures& figures) {
  char line[160];
  std::snprintf(line, sizeof line, "rounds %d median %.3f p90 %.3f max %.3f", figures.rounds,
                figures.medianMs, figures.p90Ms, figures.maxMs);
  return line;
}

std::optional<PaintFigures> ParseFigures(const std::string& line) {
  // Text before "rounds " is skipped; with no "rounds " at all, npos clamps to size, the stream is
  // empty and parsing fails.
  std::istringstream in(line.substr(std::min(line.size(), line.find("rounds "))));
  std::string rounds, median, p90, max;
  PaintFigures figures;
  if (in >> rounds >> figures.rounds >> median >> figures.medianMs >> p90 >> figures.p90Ms >> max >>
          figures.maxMs &&
      rounds == "rounds" && median == "median" && p90 == "p90" && max == "max") {
    return figures;
  }
  return std::nullopt;
}

}  // namespace launcher::bench
