// Behaviour that needs a window manager: dragging the window and raising a
// minimised one.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/x11/x11_window_search.h"
#include "protocol/program_names.h"
#include "ui/launcher_window.h"
#include "ui/layout.h"
#include "window_harness.h"

namespace launcher::testing {
namespace {

using ui::LauncherWindow;

// Whether `upper` (its frame) is stacked above `lower` (its frame).
bool Above(const XClient& x, unsigned long upper, unsigned long lower) {
  // The last element of the stacking order is the topmost (the tests wait for back() to be a
  // raised window), so a higher index means higher in the stack.
  const auto order = x.StackingOrder();
  const auto position = [&](unsigned long window) {
    // Compares the top-level frames the window manager puts around each window. A window not in
    // the order gets position size, so Above returns false.
    return std::find(order.begin(), order.end(), x.TopLevelOf(window)) - order.begin();
  };
  const auto up = position(upper);
  const auto down = position(lower);
  return up < static_cast<long>(order.size()) && down < static_cast<long>(order.size()) &&
         up > down;
}

TEST_F(ManagedWindowTest, DraggedByAnyPointOfItsShapeButTheCloseArea) {
  auto window = Open(WriteSkin(NoiseSkin(240, 200)));
  ASSERT_NE(window, nullptr);
  const ui::CloseReason reason = Run(*window, [&](LauncherWindow& w, XClient& x) {
    const auto before = x.ScreenRect(w.NativeWindow());
    ASSERT_TRUE(before);
    // The press at (100, 60) is inside the shape and away from the close area. Ten moves of (6, 4)
    // add up to (60, 40), which the window must follow exactly.
    x.MovePointer(before->left + 100, before->top + 60);
    x.ButtonDown();
    for (int step = 1; step <= 10; ++step) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      x.MovePointer(before->left + 100 + 6 * step, before->top + 60 + 4 * step);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    x.ButtonUp();
    EXPECT_TRUE(WaitUntil([&] {
      const auto after = x.ScreenRect(w.NativeWindow());
      return after && after->left == before->left + 60 && after->top == before->top + 40;
    })) << "window did not follow the pointer";
    // A drag that starts in the close area moves nothing; releasing there closes.
    // (Give the window manager a moment to end its move first.)
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto moved = x.ScreenRect(w.NativeWindow());
    ASSERT_TRUE(moved);
    // (200, 30) lies inside the close area (x 194 to 212, y 24 to 41). Pressing and releasing
    // there must close the window and not start a drag.
    x.MovePointer(moved->left + 200, moved->top + 30);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    x.ButtonDown();
    x.ButtonUp();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  });
  EXPECT_EQ(reason, ui::CloseReason::kCloseButton);
}

TEST_F(ManagedWindowTest, SecondLauncherRaisesTheFirstInItsNormalState) {
  auto window = Open(WriteSkin(NoiseSkin(240, 200)));
  ASSERT_NE(window, nullptr);
  Run(*window, [&](LauncherWindow& w, XClient& x) {
    const unsigned long id = w.NativeWindow();
    // Another program's window comes to the front...
    const unsigned long other = x.CreateWindow("Other", "Other", 100, 100, 600, 500);
    ASSERT_TRUE(WaitUntil([&] { return x.Viewable(other); }));
    // The other window is raised through the same search by class and title, and must become the
    // active window before the launcher is raised.
    ASSERT_TRUE(x11::RaiseWindow("Other", "Other"));
    ASSERT_TRUE(WaitUntil([&] { return x.ActiveWindow() == other; }));
    // ...and the second launcher brings ours back.
    EXPECT_TRUE(x11::RaiseWindow(names::kLauncherWindowClass, names::kLauncherWindowTitle));
    EXPECT_TRUE(WaitUntil([&] { return x.ActiveWindow() == id; }));
    EXPECT_TRUE(WaitUntil([&] { return Above(x, id, other); }));

    // Minimised, it comes back restored.
    x.Iconify(id);
    // WM_STATE 3 is the iconic state. After RaiseWindow the window must return to state 1, normal,
    // and be viewable.
    ASSERT_TRUE(WaitUntil([&] { return x.WmState(id) == 3; })) << "not minimised";
    EXPECT_TRUE(x11::RaiseWindow(names::kLauncherWindowClass, names::kLauncherWindowTitle));
    EXPECT_TRUE(WaitUntil([&] { return x.WmState(id) == 1 && x.Viewable(id); }));
    EXPECT_TRUE(WaitUntil([&] { return x.ActiveWindow() == id; }));
    x.DestroyWindow(other);
  });
}

TEST_F(ManagedWindowTest, RunningPatchersWindowIsBroughtForward) {
  // No launcher runs here: the test's own XClient creates the windows, and RaiseWindow must find
  // the patcher by its class with an empty title.
  XClient x;
  ASSERT_TRUE(x.Ok());
  const unsigned long patcher =
      x.CreateWindow(names::kPatcherWindowClass, "Patcher", 50, 50, 500, 400);
  const unsigned long other = x.CreateWindow("Other", "Other", 80, 80, 500, 400);
  ASSERT_TRUE(WaitUntil([&] { return x.Viewable(patcher) && x.Viewable(other); }))
      << x.Viewable(patcher) << x.Viewable(other) << " " << x.TopLevelOf(patcher) << " " << patcher;
  x.Iconify(patcher);
  ASSERT_TRUE(WaitUntil([&] { return x.WmState(patcher) == 3; }));
  // The patcher is found by its class alone.
  EXPECT_TRUE(x11::RaiseWindow(names::kPatcherWindowClass, ""));
  EXPECT_TRUE(WaitUntil([&] { return x.WmState(patcher) == 1 && x.Viewable(patcher); }));
  EXPECT_TRUE(WaitUntil([&] { return x.ActiveWindow() == patcher; }));
  EXPECT_TRUE(WaitUntil([&] { return Above(x, patcher, other); }));
}

}  // namespace
}  // namespace launcher::testing
