// The text displays of a run: plain lines, and a terminal's status view.
#include "ui/console/console_displays.h"

#include <algorithm>

#include "text/text.h"

namespace launcher {

namespace {

bool IsControl(char16_t c) {
  // This covers the C0 controls, DEL and the C1 range 0x80..0x9F.
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// A line cut to `columns` terminal cells (wide characters take two).
std::string FitToColumns(std::u16string_view text, int columns) {
  std::u16string fitted;
  int used = 0;
  // A lone surrogate counts as one narrow cell and is kept. Utf16ToUtf8 later turns it into
  // U+FFFD.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    char32_t codePoint = unit;
    std::size_t units = 1;
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      codePoint = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                  (static_cast<char32_t>(text[i + 1]) - 0xDC00);
      units = 2;
    }
    // East Asian wide ranges take two cells; everything else one.
    const bool wide = (codePoint >= 0x1100 && codePoint <= 0x115F) ||
                      (codePoint >= 0x2E80 && codePoint <= 0xA4CF) ||
                      (codePoint >= 0xAC00 && codePoint <= 0xD7A3) ||
                      (codePoint >= 0xF900 && codePoint <= 0xFAFF) ||
                      (codePoint >= 0xFE30 && codePoint <= 0xFE4F) ||
                      (codePoint >= 0xFF00 && codePoint <= 0xFF60) ||
                      (codePoint >= 0xFFE0 && codePoint <= 0xFFE6) ||
                      (codePoint >= 0x20000 && codePoint <= 0x3FFFD);
    const int cells = wide ? 2 : 1;
    // Fitting stops at the first character that does not fit. A wide character needing the last
    // single cell is dropped, and that cell stays empty.
    if (used + cells > columns) {
      break;
    }
    used += cells;
    fitted.append(text.substr(i, units));
    // This skips the low surrogate of a pair that has already been appended.
    i += units - 1;
  }
  return Utf16ToUtf8(fitted);
}

std::u16string WithoutControls(std::u16string_view text) {
  std::u16string clean(text);
  std::replace_if(clean.begin(), clean.end(), IsControl, u' ');
  return clean;
}

std::string Bar(std::int32_t percent, int columns) {
  // "[" + cells + "] " + up to 4 digits and "%".
  const int cells = std::clamp(columns - 8, 10, 50);
  const std::int32_t shown = std::clamp<std::int32_t>(percent, 0, 100);
  // The filled count rounds down. For example, 37% of 50 cells is 1850 / 100 = 18 '#'.
  // Out-of-range percents are clamped first, and the label shows the clamped value.
  const int filled = static_cast<int>(shown * cells / 100);
  std::string bar = "[";
  bar.append(static_cast<std::size_t>(filled), '#');
  bar.append(static_cast<std::size_t>(cells - filled), '-');
  bar += "] " + std::to_string(shown) + "%";
  return bar;
}

}  // namespace

std::string PrintableUtf8(std::u16string_view text) {
  return Utf16ToUtf8(WithoutControls(text));
}

PlainDisplay::PlainDisplay(BusySection& busy, ConsoleOutput& out)
    : StatusDisplay(busy), out_(out) {}

void PlainDisplay::PrintText(const char* label, std::u16string& shown, std::u16string_view text) {
  // A value set again unchanged prints nothing. The text is stored before printing, so the next
  // comparison uses the raw text, not the cleaned one.
  if (shown == text) {
    return;
  }
  shown = std::u16string(text);
  out_.Append(std::string(label) + ": " + PrintableUtf8(text) + "\n");
}

void PlainDisplay::PrintBar(const char* label, std::int32_t& shown, std::int32_t percent) {
  if (shown == percent) {
    return;
  }
  shown = percent;
  // The plain line prints the percent unclamped, unlike the terminal bar.
  out_.Append(std::string(label) + ": " + std::to_string(percent) + "\n");
}

void PlainDisplay::ShowStatusText(std::u16string_view text) {
  PrintText("status", status_, text);
}
void PlainDisplay::ShowSecondStatusText(std::u16string_view text) {
  PrintText("status2", secondStatus_, text);
}
void PlainDisplay::ShowUpperProgress(std::int32_t percent) {
  PrintBar("upper", upper_, percent);
}
void PlainDisplay::ShowLowerProgress(std::int32_t percent) {
  PrintBar("lower", lower_, percent);
}

TerminalDisplay::TerminalDisplay(BusySection& busy, ConsoleOutput& out, int columns)
    : StatusDisplay(busy), out_(out), columns_(std::max(columns, 20)) {}

TerminalDisplay::~TerminalDisplay() {
  // Pending values are drawn once more at destruction, so changes held back by the rate limit
  // still reach the output queue.
  std::lock_guard lock(mutex_);
  if (dirty_) {
    DrawLocked();
  }
}

template <typename Change>
void TerminalDisplay::Update(Change&& change) {
  std::lock_guard lock(mutex_);
  change();
  dirty_ = true;
  // A change arriving within kMinRedrawInterval of the last draw only marks the view dirty. A
  // later Update, Flush or the destructor draws it.
  if (std::chrono::steady_clock::now() - lastDraw_ >= kMinRedrawInterval) {
    DrawLocked();
  }
}

void TerminalDisplay::ShowStatusText(std::u16string_view text) {
  Update([&] { status_ = std::u16string(text); });
}
void TerminalDisplay::ShowSecondStatusText(std::u16string_view text) {
  Update([&] { secondStatus_ = std::u16string(text); });
}
void TerminalDisplay::ShowUpperProgress(std::int32_t percent) {
  Update([&] { upper_ = percent; });
}
void TerminalDisplay::ShowLowerProgress(std::int32_t percent) {
  Update([&] { lower_ = percent; });
}

void TerminalDisplay::Flush(bool force) {
  std::lock_guard lock(mutex_);
  if (dirty_ && (force || std::chrono::steady_clock::now() - lastDraw_ >= kMinRedrawInterval)) {
    DrawLocked();
  }
}

std::string TerminalDisplay::RenderLocked() const {
  // The last column is left unused, so a full line does not reach the terminal's edge.
  const int width = columns_ - 1;
  return FitToColumns(WithoutControls(status_), width) + "\n" +
         FitToColumns(WithoutControls(secondStatus_), width) + "\n" + Bar(upper_, width) + "\n" +
         Bar(lower_, width) + "\n";
}

std::string TerminalDisplay::Render() const {
  std::lock_guard lock(mutex_);
  return RenderLocked();
}

void TerminalDisplay::DrawLocked() {
  std::string frame;
  if (drawnOnce_) {
    // CSI 4 F moves the cursor to the start of the line four lines up, which is the first of the
    // previous frame's lines.
    frame += "\x1b[4F";  // back to the first of our four lines
  }
  const std::string lines = RenderLocked();
  std::size_t start = 0;
  // RenderLocked always ends with a line feed, so find never returns npos here.
  while (start < lines.size()) {
    const std::size_t end = lines.find('\n', start);
    frame += "\x1b[2K";  // clear the line, then draw it
    frame.append(lines, start, end - start + 1);
    start = end + 1;
  }
  // Every frame after the first moves back over the one before, so any of them
  // may stand in for an older one that was not begun.
  if (drawnOnce_) {
    // Only frames that move back are replaceable. The first frame is appended because dropping it
    // would leave later frames moving up over lines that were never drawn.
    out_.Replace(std::move(frame));
  } else {
    out_.Append(std::move(frame));
  }
  drawnOnce_ = true;
  dirty_ = false;
  lastDraw_ = std::chrono::steady_clock::now();
}

}  // namespace launcher
