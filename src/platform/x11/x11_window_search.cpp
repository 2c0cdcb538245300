// Finding another program's window on an X display by its class and title, and
// bringing it to the front.
#include "platform/x11/x11_window_search.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <initializer_list>
#include <optional>
#include <vector>

#include "platform/x11/x11_handles.h"

namespace launcher::x11 {

namespace {

// A window property of format 32 as a list of values.
std::optional<std::vector<unsigned long>> ReadCardinals(Display* display, Window window,
                                                        Atom property, Atom type) {
  Atom actualType = 0;
  int actualFormat = 0;
  unsigned long count = 0;
  unsigned long remaining = 0;
  unsigned char* raw = nullptr;
  if (XGetWindowProperty(display, window, property, 0, 1024, False, type, &actualType,
                         &actualFormat, &count, &remaining, &raw) != Success) {
    return std::nullopt;
  }
  XPtr<unsigned char> data(raw);
  if (actualType != type || actualFormat != 32) {
    return std::nullopt;
  }
  // Format-32 data arrives as an array of C longs.
  const auto* values = reinterpret_cast<const unsigned long*>(data.get());
  return std::vector<unsigned long>(values, values + count);
}

std::optional<std::string> ReadTitle(Display* display, Window window) {
  const Atom netWmName = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom actualType = 0;
  int actualFormat = 0;
  unsigned long count = 0;
  unsigned long remaining = 0;
  unsigned char* raw = nullptr;
  if (XGetWindowProperty(display, window, netWmName, 0, 4096, False, utf8, &actualType,
                         &actualFormat, &count, &remaining, &raw) == Success) {
    XPtr<unsigned char> data(raw);
    if (actualType == utf8 && actualFormat == 8 && data) {
      return std::string(reinterpret_cast<const char*>(data.get()), count);
    }
  }
  char* name = nullptr;
  if (XFetchName(display, window, &name) != 0 && name != nullptr) {
    XPtr<char> owned(name);
    return std::string(owned.get());
  }
  return std::nullopt;
}

bool Matches(Display* display, Window window, std::string_view windowClass,
             std::string_view title) {
  XClassHint hint{};
  if (XGetClassHint(display, window, &hint) == 0) {
    return false;
  }
  XPtr<char> name(hint.res_name);
  XPtr<char> klass(hint.res_class);
  if (klass == nullptr || windowClass != klass.get()) {
    return false;
  }
  if (title.empty()) {
    return true;
  }
  const auto actual = ReadTitle(display, window);
  return actual && *actual == title;
}

std::vector<Window> Children(Display* display, Window window) {
  Window root = 0;
  Window parent = 0;
  Window* raw = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, window, &root, &parent, &raw, &count) == 0) {
    return {};
  }
  XPtr<Window> children(raw);
  return std::vector<Window>(children.get(), children.get() + count);
}

// Top-level windows are the root's children, or, under a window manager that
// frames them, the children of those frames.
std::optional<Window> FindWindow(Display* display, std::string_view windowClass,
                                 std::string_view title) {
  for (const Window top : Children(display, DefaultRootWindow(display))) {
    if (Matches(display, top, windowClass, title)) {
      return top;
    }
    for (const Window child : Children(display, top)) {
      if (Matches(display, child, windowClass, title)) {
        return child;
      }
    }
  }
  return std::nullopt;
}

bool HasWindowManager(Display* display) {
  const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
  const auto values = ReadCardinals(display, DefaultRootWindow(display), check, XA_WINDOW);
  return values && !values->empty() && (*values)[0] != 0;
}

void SendRootMessage(Display* display, Window window, const char* type,
                     std::initializer_list<long> data) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.serial = 0;
  event.xclient.send_event = True;
  event.xclient.display = display;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, type, False);
  event.xclient.format = 32;
  int i = 0;
  for (const long value : data) {
    event.xclient.data.l[i++] = value;
  }
  XSendEvent(display, DefaultRootWindow(display), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &event);
}

void Activate(Display* display, Window window) {
  // Shown in its normal state: mapping a withdrawn or iconic window restores it.
  XMapRaised(display, window);
  if (HasWindowManager(display)) {
    constexpr long kRemove = 0;
    constexpr long kSourcePager = 2;  // a request on the user's behalf
    const auto atom = [display](const char* name) {
      return static_cast<long>(XInternAtom(display, name, False));
    };
    SendRootMessage(display, window, "_NET_WM_STATE",
                    {kRemove, atom("_NET_WM_STATE_HIDDEN"), 0, kSourcePager, 0});
    SendRootMessage(display, window, "_NET_WM_STATE",
                    {kRemove, atom("_NET_WM_STATE_MAXIMIZED_VERT"),
                     atom("_NET_WM_STATE_MAXIMIZED_HORZ"), kSourcePager, 0});
    SendRootMessage(display, window, "_NET_ACTIVE_WINDOW", {kSourcePager, CurrentTime, 0, 0, 0});
  } else {
    XSync(display, False);
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, window, &attributes) != 0 &&
        attributes.map_state == IsViewable) {
      XSetInputFocus(display, window, RevertToParent, CurrentTime);
    }
  }
  XSync(display, False);
}

// Another program's windows may go at any moment between being found and being
// raised, and Xlib's default handler ends the program on the error that
// follows; raising is best effort, so its errors are ignored while it runs.
// (The handler is the process's; the one before is put back afterwards.)
class ErrorsIgnored {
 public:
  explicit ErrorsIgnored(Display* display)
      : display_(display), previous_(XSetErrorHandler(&Ignore)) {}
  ~ErrorsIgnored() {
    XSync(display_, False);  // errors of the requests made so far arrive here
    XSetErrorHandler(previous_);
  }
  ErrorsIgnored(const ErrorsIgnored&) = delete;
  ErrorsIgnored& operator=(const ErrorsIgnored&) = delete;

 private:
  static int Ignore(Display*, XErrorEvent*) { return 0; }
  Display* display_;
  XErrorHandler previous_;
};

}  // namespace

bool RaiseWindowOn(const std::string& displayName, std::string_view windowClass,
                   std::string_view title) {
  UniqueDisplay display(XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str()));
  if (!display) {
    return false;
  }
  const ErrorsIgnored errorsIgnored(display.get());
  const auto window = FindWindow(display.get(), windowClass, title);
  if (!window) {
    return false;
  }
  Activate(display.get(), *window);
  return true;
}

bool RaiseWindow(std::string_view windowClass, std::string_view title) {
  return RaiseWindowOn(std::string(), windowClass, title);
}

}  // namespace launcher::x11
