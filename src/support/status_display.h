#pragma once

#include <cstdint>
#include <string_view>

#include "support/busy_section.h"

// The one status interface the engine talks to.
namespace launcher {

// The one status interface the engine talks to: two status lines and two
// progress bars. Each of the four operations is one busy section; the display
// behind it (window, terminal, plain lines, a test recorder) only shows values.
class StatusDisplay {
 public:
  explicit StatusDisplay(BusySection& busy) : busy_(busy) {}
  virtual ~StatusDisplay() = default;
  StatusDisplay(const StatusDisplay&) = delete;
  StatusDisplay& operator=(const StatusDisplay&) = delete;

  void SetStatusText(std::u16string_view text) {
    busy_.Run([&] { ShowStatusText(text); });
  }
  void SetSecondStatusText(std::u16string_view text) {
    busy_.Run([&] { ShowSecondStatusText(text); });
  }
  void SetUpperProgress(std::int32_t percent) {
    busy_.Run([&] { ShowUpperProgress(percent); });
  }
  void SetLowerProgress(std::int32_t percent) {
    busy_.Run([&] { ShowLowerProgress(percent); });
  }

  BusySection& Busy() { return busy_; }

 protected:
  // Called inside the busy section; must not wait for the window thread.
  virtual void ShowStatusText(std::u16string_view text) = 0;
  virtual void ShowSecondStatusText(std::u16string_view text) = 0;
  virtual void ShowUpperProgress(std::int32_t percent) = 0;
  virtual void ShowLowerProgress(std::int32_t percent) = 0;

 private:
  BusySection& busy_;
};

}  // namespace launcher
