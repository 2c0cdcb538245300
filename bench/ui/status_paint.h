#pragma once

#include <optional>
#include <string>

namespace launcher::bench {

// How long the launcher window takes to show a full status change: both status
// lines and both bars changed at once, from the first of the four calls to the
// frame that shows them (LauncherWindow::WaitForPresent). The changes are
// spaced beyond one display frame, so the window's frame pacing adds nothing:
// this is the cost of storing, waking the window thread and painting.
struct PaintFigures {
  int rounds = 0;
  double medianMs = 0;
  double p90Ms = 0;
  double maxMs = 0;
};

// Opens the window with `skin` and times `rounds` changes. None when no window
// opens or a change is never shown.
std::optional<PaintFigures> TimeStatusChanges(const std::string& skin, int rounds);

// "rounds N median X p90 Y max Z", and back.
std::string FormatFigures(const PaintFigures& figures);
std::optional<PaintFigures> ParseFigures(const std::string& line);

}  // namespace launcher::bench
