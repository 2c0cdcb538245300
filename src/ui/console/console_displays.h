#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "support/status_display.h"
#include "ui/console/console_output.h"

// The text displays of a run: plain lines, and a terminal's status view.
namespace launcher {

// Status text from the installation or the server, made safe for a terminal:
// control characters (which could move the cursor or change the terminal's
// state) become spaces. Returns UTF-8.
std::string PrintableUtf8(std::u16string_view text);

// One line on the output for every change of a shown value:
//   status: TEXT / status2: TEXT / upper: N / lower: N
// A value set again unchanged prints nothing. For logs, pipes and tests. The
// lines are queued on `out`, never written inside the busy section.
class PlainDisplay final : public StatusDisplay {
 public:
  PlainDisplay(BusySection& busy, ConsoleOutput& out);

 protected:
  void ShowStatusText(std::u16string_view text) override;
  void ShowSecondStatusText(std::u16string_view text) override;
  void ShowUpperProgress(std::int32_t percent) override;
  void ShowLowerProgress(std::int32_t percent) override;

 private:
  void PrintText(const char* label, std::u16string& shown, std::u16string_view text);
  void PrintBar(const char* label, std::int32_t& shown, std::int32_t percent);

  ConsoleOutput& out_;
  std::u16string status_;
  std::u16string secondStatus_;
  // Bars start unknown, so their first value is always printed.
  std::int32_t upper_ = INT32_MIN;
  std::int32_t lower_ = INT32_MIN;
};

// The two status lines and the two bars as four terminal lines, redrawn in
// place at most 20 times a second. A change that comes sooner is drawn by the
// next Flush (called by the program's main loop), so the last values are
// always shown. Frames are queued on `out`; a frame not yet begun gives way to
// a newer one.
class TerminalDisplay final : public StatusDisplay {
 public:
  static constexpr std::chrono::milliseconds kMinRedrawInterval{50};

  TerminalDisplay(BusySection& busy, ConsoleOutput& out, int columns);
  ~TerminalDisplay() override;

  // Draws pending changes now, unless the last draw was too recent and
  // `force` is false.
  void Flush(bool force = false);

  // The four lines as drawn, without terminal controls (for tests).
  std::string Render() const;

 protected:
  void ShowStatusText(std::u16string_view text) override;
  void ShowSecondStatusText(std::u16string_view text) override;
  void ShowUpperProgress(std::int32_t percent) override;
  void ShowLowerProgress(std::int32_t percent) override;

 private:
  template <typename Change>
  void Update(Change&& change);
  std::string RenderLocked() const;
  void DrawLocked();

  ConsoleOutput& out_;
  const int columns_;
  mutable std::mutex mutex_;
  std::u16string status_;
  std::u16string secondStatus_;
  std::int32_t upper_ = 0;
  std::int32_t lower_ = 0;
  bool dirty_ = true;
  bool drawnOnce_ = false;
  std::chrono::steady_clock::time_point lastDraw_{};
};

}  // namespace launcher
