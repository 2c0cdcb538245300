#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "ui/region.h"

// What passes between the worker and the window thread: values, redraw areas,
// requests and the window's facts.
namespace launcher::ui {

// The areas a redraw can cover, as bits.
enum WindowArea : unsigned {
  kAreaStatus = 1u << 0,
  kAreaSecondStatus = 1u << 1,
  kAreaUpperBar = 1u << 2,
  kAreaLowerBar = 1u << 3,
  kAreaAll = 1u << 4,  // the skin and everything on it
};

// The four values a launcher window shows.
struct StatusValues {
  std::u16string status;
  std::u16string second;
  std::int32_t upper = 0;
  std::int32_t lower = 0;
};

// Facts about an open window, for the program's log, tests and measurements.
struct WindowFacts {
  unsigned long nativeWindow = 0;
  bool hasSkin = false;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::optional<Region> shape;
  RegionBuildStats shapeStats;
  std::string fontDescription;
};

// What the worker hands to the window thread, under one lock: the values to
// show, the areas they changed, a hide or a close, and the count of changes
// stored against the count shown (which WaitForPresent waits on). Both
// launcher windows keep theirs here; each wakes its window thread its own way.
class WindowState {
 public:
  // Asks the window thread to look; called under the lock, at most once until
  // the window thread takes its wake (Take or TakeRequests). True when the wake
  // was queued.
  using Wake = std::function<bool()>;

  void SetWake(Wake wake);

  // Any thread: changes the values and marks `area` for redrawing.
  void Store(unsigned area, const std::function<void(StatusValues&)>& change);
  // Any thread: asks the window thread to hide the window or to close it.
  void Post(bool close);

  // Window thread: what to draw; the marks are cleared and the wake taken.
  struct Frame {
    StatusValues values;
    unsigned dirty = 0;
    std::uint64_t serial = 0;
  };
  Frame Take();
  // Window thread: areas that could not be drawn after all.
  void MarkDirty(unsigned area);
  bool Dirty() const;
  // Window thread: the frame with `serial` is shown.
  void Presented(std::uint64_t serial);
  // Window thread: a hide (taken once) and a close asked for.
  struct Requests {
    bool hide = false;
    bool close = false;
  };
  Requests TakeRequests(bool takeWake);
  // Window thread: the window is ending; waits for a frame end now.
  void Stop();

  // Not on the window thread: waits until every value stored before the call
  // has been shown. False on time-out or when the window has stopped.
  bool WaitForPresent(std::chrono::milliseconds timeout);
  std::uint64_t FramesPresented() const;

  WindowFacts facts;  // set while the window opens, read-only afterwards

 private:
  void WakeLocked();

  mutable std::mutex mutex_;
  std::condition_variable presented_;
  Wake wake_;
  StatusValues values_;
  unsigned dirty_ = 0;
  bool wakePending_ = false;
  bool hideRequested_ = false;
  bool closeRequested_ = false;
  bool stopped_ = false;
  std::uint64_t requestedSerial_ = 0;
  std::uint64_t presentedSerial_ = 0;
  std::uint64_t frames_ = 0;
};

}  // namespace launcher::ui
