/*
 * Runs a private Xvfb server, and openbox when asked, for UI tests, and gives tests an Xlib
 * connection to inspect and drive it. VirtualDisplay's constructor saves $DISPLAY and calls
 * StartServer, which tries display numbers until StartServerOn gets Xvfb to report one through a
 * pipe and points $DISPLAY at it. StartWindowManager then spawns openbox in a temporary home and
 * waits until it advertises itself and maps a probe window. The destructor stops both children and
 * restores $DISPLAY. XClient holds one connection as void* and offers queries and XTEST input,
 * syncing after each action so the server has handled it before the call returns.
 */
#include "virtual_display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>

#include "ui/region.h"

namespace launcher::testing {

namespace {

::Display* X(void* display) {
  // Turns the void* stored by XClient back into the Xlib Display pointer.
  return static_cast<::Display*>(display);
}

// unique_ptr deleter for memory that Xlib allocated; it calls XFree only on non-null pointers.
struct XFreer {
  void operator()(void* data) const {
    if (data != nullptr) {
      XFree(data);
    }
  }
};

// Forks and, in the child, sets the environment, sends stdio to /dev/null, optionally sends stderr
// to a log file, closes other descriptors and execs. The parent gets the child's pid, or fork's
// failure value.
pid_t Spawn(const std::vector<std::string>& arguments, int keepFd,
            const std::vector<std::pair<std::string, std::string>>& environment) {
  // argv points into `arguments`' own strings, which stay alive until execvp because the child
  // runs inside this call.
  std::vector<char*> argv;
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    // The server and window manager end with the test, however it ends.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    for (const auto& [name, value] : environment) {
      setenv(name.c_str(), value.c_str(), 1);
    }
    const int devNull = open("/dev/null", O_RDWR);
    if (devNull >= 0) {
      dup2(devNull, STDIN_FILENO);
      dup2(devNull, STDOUT_FILENO);
      dup2(devNull, STDERR_FILENO);
    }
    // UI_TEST_SERVER_LOG=FILE keeps the servers' messages for debugging.
    if (const char* log = std::getenv("UI_TEST_SERVER_LOG")) {
      const int logFd = open(log, O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (logFd >= 0) {
        dup2(logFd, STDERR_FILENO);
      }
    }
    // Closes every inherited descriptor from 3 to 255 except keepFd, which lets Xvfb keep the
    // pipe's write end for -displayfd.
    for (int fd = 3; fd < 256; ++fd) {
      if (fd != keepFd) {
        close(fd);
      }
    }
    execvp(argv[0], argv.data());
    // Runs only if execvp failed, for example when the program is not installed; Xvfb then never
    // writes, and StartServerOn reads end-of-file.
    _exit(127);
  }
  return child;
}

// Sends SIGTERM, polls up to 200 times 10 ms (2 s), then sends SIGKILL and waits blocking. Setting
// the pid to -1 makes a second call do nothing.
void Stop(pid_t& child) {
  if (child > 0) {
    kill(child, SIGTERM);
    int status = 0;
    for (int i = 0; i < 200 && waitpid(child, &status, WNOHANG) == 0; ++i) {
      struct timespec pause {
        0, 10'000'000
      };
      nanosleep(&pause, nullptr);
    }
    if (waitpid(child, &status, WNOHANG) == 0) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
    }
    child = -1;
  }
}

}  // namespace

// Saves $DISPLAY before StartServerOn overwrites it. The && skips the window manager when the
// server failed, and kNone skips it on purpose.
VirtualDisplay::VirtualDisplay(WindowManager manager) {
  if (const char* current = std::getenv("DISPLAY")) {
    previousDisplay_ = current;
  }
  ok_ = StartServer() && (manager == WindowManager::kNone || StartWindowManager());
}

// Stops the window manager before its server, then restores the saved $DISPLAY or unsets it when
// there was none, and removes the temporary home, ignoring errors.
VirtualDisplay::~VirtualDisplay() {
  Stop(manager_);
  Stop(server_);
  if (previousDisplay_) {
    setenv("DISPLAY", previousDisplay_->c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
  if (!home_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }
}

bool VirtualDisplay::StartServer() {
  // Numbers well above those people and other tools take, varied by process so
  // parallel tests rarely meet; a taken number makes Xvfb fail and the next is tried.
  const int base = 300 + static_cast<int>(getpid() % 500);
  for (int attempt = 0; attempt < 20; ++attempt) {
    // The % binds before the +, so the offset stays below 500. For example, pid 1234 gives base
    // 534; attempt 14 adds 518%500=18, giving 552.
    const int number = base + attempt * 37 % 500;
    // An existing lock file means the number is in use, so it is skipped without spawning
    // anything.
    if (std::filesystem::exists("/tmp/.X" + std::to_string(number) + "-lock")) {
      continue;
    }
    if (StartServerOn(number)) {
      return true;
    }
  }
  // Keeps the message from the last failed StartServerOn when there is one.
  if (error_.empty()) {
    error_ = "no free display number";
  }
  return false;
}

// With -displayfd, Xvfb writes its display number and a newline to fds[1] once it is ready. The
// parent closes its copy of that end so a server that exits produces end-of-file instead of a
// hang.
bool VirtualDisplay::StartServerOn(int number) {
  int fds[2];
  if (pipe(fds) != 0) {
    error_ = "pipe failed";
    return false;
  }
  server_ = Spawn({"Xvfb", ":" + std::to_string(number), "-displayfd", std::to_string(fds[1]),
                   "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-br", "-noreset"},
                  fds[1], {});
  close(fds[1]);
  std::string reported;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (reported.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    struct pollfd waitFor {
      fds[0], POLLIN, 0
    };
    // A timeout or an interrupted poll simply retries until the 20 s deadline.
    if (poll(&waitFor, 1, 200) <= 0) {
      continue;
    }
    char buffer[32];
    const ssize_t got = read(fds[0], buffer, sizeof buffer);
    if (got <= 0) {
      break;  // the server ended without reporting: the number was taken
    }
    reported.append(buffer, static_cast<std::size_t>(got));
  }
  close(fds[0]);
  // Reached on end-of-file or timeout without a full line; the server is stopped so no stray
  // process keeps the number.
  if (reported.find('\n') == std::string::npos) {
    Stop(server_);
    error_ = "Xvfb did not start (is it installed?)";
    return false;
  }
  // A report of "342\n" gives the name ":342".
  name_ = ":" + reported.substr(0, reported.find('\n'));
  setenv("DISPLAY", name_.c_str(), 1);
  return true;
}

bool VirtualDisplay::StartWindowManager() {
  // mkdtemp replaces the XXXXXX in place. openbox gets this directory as HOME and both XDG
  // directories, so its configuration and cache land in a fresh directory that the destructor
  // removes.
  char pattern[] = "/tmp/launcher-wm-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    error_ = "no temporary directory";
    return false;
  }
  home_ = pattern;
  manager_ = Spawn({"openbox", "--sm-disable"}, -1,
                   {{"DISPLAY", name_},
                    {"HOME", home_.string()},
                    {"XDG_CONFIG_HOME", home_.string()},
                    {"XDG_CACHE_HOME", home_.string()}});
  // A separate connection to the new server. Readiness means the root window has
  // _NET_SUPPORTING_WM_CHECK, polled every 10 ms for up to 20 s; a failed connection skips the
  // wait.
  XClient client;
  const bool ready =
      client.Ok() && WaitUntil(
                         [&] {
                           return !client
                                       .CardinalProperty(DefaultRootWindow(X(client.Display())),
                                                         "_NET_SUPPORTING_WM_CHECK")
                                       .empty();
                         },
                         std::chrono::seconds(20));
  if (!ready) {
    error_ = "openbox did not start (is it installed?)";
    return false;
  }
  // Its check window comes early in its start-up, and a window mapped before it
  // manages windows can stay unmapped: wait until a probe window gets managed.
  for (int attempt = 0; attempt < 20; ++attempt) {
    // Each probe gets up to 1 s to become viewable and is destroyed either way, for at most 20
    // tries.
    const unsigned long probe = client.CreateWindow("Probe", "Probe", 0, 0, 10, 10);
    const bool managed = WaitUntil([&] { return client.Viewable(probe); }, std::chrono::seconds(1));
    client.DestroyWindow(probe);
    if (managed) {
      return true;
    }
  }
  error_ = "openbox did not manage windows";
  return false;
}

// XOpenDisplay(nullptr) reads $DISPLAY, so a client made after VirtualDisplay started reaches the
// private server; on failure display_ is null and Ok() is false.
XClient::XClient() : display_(XOpenDisplay(nullptr)) {}
XClient::~XClient() {
  if (display_ != nullptr) {
    XCloseDisplay(X(display_));
  }
}

void XClient::Sync() const {
  XSync(X(display_), False);
}

// Reads the root-window area with XGetImage and splits each pixel into red (bits 16-23), green
// (8-15) and blue (0-7). A failed read gives a 0 x 0 image with no pixels.
Image XClient::Screenshot(int x, int y, int width, int height) const {
  Image image;
  XImage* raw =
      XGetImage(X(display_), DefaultRootWindow(X(display_)), x, y, static_cast<unsigned>(width),
                static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (raw == nullptr) {
    return image;
  }
  image.width = width;
  image.height = height;
  image.pixels.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  for (int row = 0; row < height; ++row) {
    for (int column = 0; column < width; ++column) {
      const unsigned long pixel = XGetPixel(raw, column, row);
      image.pixels.push_back(ui::Colour{static_cast<std::uint8_t>((pixel >> 16) & 0xFF),
                                        static_cast<std::uint8_t>((pixel >> 8) & 0xFF),
                                        static_cast<std::uint8_t>(pixel & 0xFF)});
    }
  }
  XDestroyImage(raw);
  return image;
}

// Takes the size from the attributes and the origin by translating the window's (0,0) to root
// coordinates. For example, a 20 x 10 window at (100,50) gives {100,50,120,60}.
std::optional<ui::Rect> XClient::ScreenRect(unsigned long window) const {
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(X(display_), window, &attributes) == 0) {
    return std::nullopt;
  }
  int x = 0;
  int y = 0;
  Window child = 0;
  XTranslateCoordinates(X(display_), window, DefaultRootWindow(X(display_)), 0, 0, &x, &y, &child);
  return ui::Rect{x, y, x + attributes.width, y + attributes.height};
}

// Converts each X rectangle (x, y, width, height, in window coordinates) to left, top, right,
// bottom; a count of 0 gives an empty vector.
std::vector<ui::Rect> XClient::ShapeRectangles(unsigned long window) const {
  int count = 0;
  int ordering = 0;
  std::unique_ptr<XRectangle, XFreer> rectangles(
      XShapeGetRectangles(X(display_), window, ShapeBounding, &count, &ordering));
  std::vector<ui::Rect> result;
  for (int i = 0; i < count; ++i) {
    const XRectangle& r = rectangles.get()[i];
    result.push_back(ui::Rect{r.x, r.y, r.x + r.width, r.y + r.height});
  }
  return result;
}

// True only when the attributes can be read and the map state is IsViewable.
bool XClient::Viewable(unsigned long window) const {
  XWindowAttributes attributes{};
  return XGetWindowAttributes(X(display_), window, &attributes) != 0 &&
         attributes.map_state == IsViewable;
}

unsigned long XClient::AtomNamed(const char* name) const {
  return XInternAtom(X(display_), name, False);
}

// Reads up to 1<<20 items of any type but returns values only for format 32, which Xlib hands back
// as an array of C longs. A missing property, another format or a failed request gives an empty
// vector.
std::vector<unsigned long> XClient::CardinalProperty(unsigned long window, const char* name) const {
  Atom actualType = 0;
  int actualFormat = 0;
  unsigned long count = 0;
  unsigned long remaining = 0;
  unsigned char* raw = nullptr;
  std::vector<unsigned long> values;
  if (XGetWindowProperty(X(display_), window, XInternAtom(X(display_), name, False), 0, 1 << 20,
                         False, AnyPropertyType, &actualType, &actualFormat, &count, &remaining,
                         &raw) == Success) {
    std::unique_ptr<unsigned char, XFreer> data(raw);
    if (actualFormat == 32 && data) {
      const auto* longs = reinterpret_cast<const unsigned long*>(data.get());
      values.assign(longs, longs + count);
    }
  }
  return values;
}

// The first item of the property, for example 3 when the window is iconic.
std::optional<long> XClient::WmState(unsigned long window) const {
  const auto values = CardinalProperty(window, "WM_STATE");
  if (values.empty()) {
    return std::nullopt;
  }
  return static_cast<long>(values[0]);
}

std::optional<unsigned long> XClient::ActiveWindow() const {
  const auto values = CardinalProperty(DefaultRootWindow(X(display_)), "_NET_ACTIVE_WINDOW");
  if (values.empty()) {
    return std::nullopt;
  }
  return values[0];
}

// Whatever Xlib reports as the input focus; the revert mode is discarded.
unsigned long XClient::FocusWindow() const {
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(X(display_), &focus, &revert);
  return focus;
}

// Both hint strings are freed by the unique_ptrs, whichever one is returned.
std::string XClient::ClassInstance(unsigned long window) const {
  XClassHint hint{};
  if (XGetClassHint(X(display_), window, &hint) == 0) {
    return {};
  }
  std::unique_ptr<char, XFreer> name(hint.res_name);
  std::unique_ptr<char, XFreer> klass(hint.res_class);
  return name ? name.get() : "";
}

std::string XClient::ClassName(unsigned long window) const {
  XClassHint hint{};
  if (XGetClassHint(X(display_), window, &hint) == 0) {
    return {};
  }
  std::unique_ptr<char, XFreer> name(hint.res_name);
  std::unique_ptr<char, XFreer> klass(hint.res_class);
  return klass ? klass.get() : "";
}

std::string XClient::Title(unsigned long window) const {
  char* name = nullptr;
  if (XFetchName(X(display_), window, &name) == 0 || name == nullptr) {
    return {};
  }
  std::unique_ptr<char, XFreer> owned(name);
  return owned.get();
}

// XQueryTree lists root children from bottom to top; that order is kept after filtering.
std::vector<unsigned long> XClient::StackingOrder() const {
  Window root = 0;
  Window parent = 0;
  Window* raw = nullptr;
  unsigned int count = 0;
  std::vector<unsigned long> order;
  if (XQueryTree(X(display_), DefaultRootWindow(X(display_)), &root, &parent, &raw, &count) != 0) {
    std::unique_ptr<Window, XFreer> children(raw);
    for (unsigned int i = 0; i < count; ++i) {
      // Unmapped helper windows of a window manager are stacked too; skip them.
      if (Viewable(children.get()[i])) {
        order.push_back(children.get()[i]);
      }
    }
  }
  return order;
}

// Follows parent links until the parent is the root or None and returns that window. For example,
// a client reparented into a frame gives the frame; if a query fails, the original window is
// returned.
unsigned long XClient::TopLevelOf(unsigned long window) const {
  const Window rootWindow = DefaultRootWindow(X(display_));
  Window current = window;
  for (;;) {
    Window root = 0;
    Window parent = 0;
    Window* raw = nullptr;
    unsigned int count = 0;
    if (XQueryTree(X(display_), current, &root, &parent, &raw, &count) == 0) {
      return window;
    }
    std::unique_ptr<Window, XFreer> children(raw);
    if (parent == rootWindow || parent == 0) {
      return current;
    }
    current = parent;
  }
}

void XClient::MovePointer(int x, int y) {
  // Screen -1 moves the pointer within its current screen.
  XTestFakeMotionEvent(X(display_), -1, x, y, CurrentTime);
  XSync(X(display_), False);
}
void XClient::ButtonDown(unsigned button) {
  XTestFakeButtonEvent(X(display_), button, True, CurrentTime);
  XSync(X(display_), False);
}
void XClient::ButtonUp(unsigned button) {
  XTestFakeButtonEvent(X(display_), button, False, CurrentTime);
  XSync(X(display_), False);
}

// Sends a press and then a release of the key named by the keysym string, then syncs.
void XClient::Key(const char* keysymName) {
  const KeyCode code = XKeysymToKeycode(X(display_), XStringToKeysym(keysymName));
  XTestFakeKeyEvent(X(display_), code, True, CurrentTime);
  XTestFakeKeyEvent(X(display_), code, False, CurrentTime);
  XSync(X(display_), False);
}

// A WM_PROTOCOLS client message carrying WM_DELETE_WINDOW and a timestamp, sent straight to the
// window with an empty event mask.
void XClient::SendDeleteWindow(unsigned long window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(X(display_), "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(X(display_), "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(X(display_), window, False, NoEventMask, &event);
  XSync(X(display_), False);
}

// XIconifyWindow asks the window manager to iconify the window through a message to the root
// window.
void XClient::Iconify(unsigned long window) {
  XIconifyWindow(X(display_), window, DefaultScreen(X(display_)));
  XSync(X(display_), False);
}

// Copies the class into local strings because XClassHint takes non-const char*. Both the instance
// and the class get the same value, and USPosition | USSize ask the window manager to keep the
// given geometry.
unsigned long XClient::CreateWindow(const std::string& windowClass, const std::string& title, int x,
                                    int y, int width, int height) {
  ::Display* d = X(display_);
  const Window window =
      XCreateSimpleWindow(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(width),
                          static_cast<unsigned>(height), 0, 0, 0x336699);
  std::string instance = windowClass;
  std::string klass = windowClass;
  XClassHint hint{instance.data(), klass.data()};
  XSetClassHint(d, window, &hint);
  XStoreName(d, window, title.c_str());
  XSizeHints sizes{};
  sizes.flags = USPosition | USSize;
  sizes.x = x;
  sizes.y = y;
  sizes.width = width;
  sizes.height = height;
  XSetWMNormalHints(d, window, &sizes);
  XMapRaised(d, window);
  XSync(d, False);
  return window;
}

void XClient::DestroyWindow(unsigned long window) {
  XDestroyWindow(X(display_), window);
  XSync(X(display_), False);
}

// Prints the error text, request code and resource, then returns 0, so Xlib continues instead of
// exiting the process.
void IgnoreXErrors() {
  XSetErrorHandler([](::Display* display, XErrorEvent* error) {
    std::array<char, 256> text{};
    XGetErrorText(display, error->error_code, text.data(), static_cast<int>(text.size()));
    std::fprintf(stderr, "X error ignored: %s (request %d, resource 0x%lx)\n", text.data(),
                 static_cast<int>(error->request_code), error->resourceid);
    return 0;
  });
}

// Captures the window's screen rectangle and sets the alpha to 255 inside its shape and 0 outside.
// Shape rectangles are relative to the window's origin, matching the image's column and row.
bool WriteWindowPam(const XClient& x, unsigned long window, const std::string& path) {
  const auto rect = x.ScreenRect(window);
  if (!rect) {
    return false;
  }
  const Image image = x.Screenshot(rect->left, rect->top, rect->Width(), rect->Height());
  const ui::Region shape = ui::Region::FromRectangles(x.ShapeRectangles(window));
  std::ofstream out(path, std::ios::binary);
  out << "P7\nWIDTH " << image.width << "\nHEIGHT " << image.height
      << "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
  for (int y = 0; y < image.height; ++y) {
    for (int column = 0; column < image.width; ++column) {
      const ui::Colour c = image.At(column, y);
      const char pixel[4] = {static_cast<char>(c.red), static_cast<char>(c.green),
                             static_cast<char>(c.blue),
                             static_cast<char>(shape.Contains(column, y) ? 255 : 0)};
      out.write(pixel, 4);
    }
  }
  return static_cast<bool>(out);
}

// In 8-bit mode, builds a palette of distinct colours in first-seen order and throws once there
// are more than 256. The file is a 14-byte file header, a 40-byte info header, 4 bytes per palette
// entry, then rows stored bottom to top.
std::string EncodeBmp(const Image& picture, int bitsPerPixel) {
  const auto put16 = [](std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
  };
  const auto put32 = [&](std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
  };
  std::vector<ui::Colour> palette;
  std::map<std::uint32_t, std::uint8_t> index;
  const auto key = [](ui::Colour c) {
    return std::uint32_t{c.red} << 16 | std::uint32_t{c.green} << 8 | c.blue;
  };
  if (bitsPerPixel == 8) {
    for (const ui::Colour& c : picture.pixels) {
      // emplace inserts only unseen colours, and each new index is taken before push_back, so it
      // equals the colour's palette position.
      if (index.emplace(key(c), static_cast<std::uint8_t>(palette.size())).second) {
        palette.push_back(c);
        if (palette.size() > 256) {
          throw std::invalid_argument("too many colours for an 8-bit BMP");
        }
      }
    }
  }
  // 8, 24 and 32 bits give 1, 3 and 4 bytes per pixel.
  const std::uint32_t bytesPerPixel = static_cast<std::uint32_t>(bitsPerPixel) / 8;
  const std::uint32_t rowBytes =
      (static_cast<std::uint32_t>(picture.width) * bytesPerPixel + 3) & ~3u;
  std::string image;
  // A positive height in the header means the first stored row is the bottom one.
  for (int y = picture.height - 1; y >= 0; --y) {
    std::string row;
    for (int x = 0; x < picture.width; ++x) {
      const ui::Colour c = picture.At(x, y);
      if (bitsPerPixel == 8) {
        row.push_back(static_cast<char>(index[key(c)]));
        continue;
      }
      row.push_back(static_cast<char>(c.blue));
      row.push_back(static_cast<char>(c.green));
      row.push_back(static_cast<char>(c.red));
      // 32-bit pixels get a fourth byte of 0xFF after blue, green and red.
      if (bitsPerPixel == 32) {
        row.push_back(static_cast<char>(0xFF));
      }
    }
    row.resize(rowBytes, '\0');
    image += row;
  }
  const auto paletteBytes = static_cast<std::uint32_t>(palette.size() * 4);
  // The pixel data starts after both headers and the palette: 54 bytes for 24 or 32 bits, and 54 +
  // 4 per colour for 8 bits.
  const std::uint32_t offset = 14 + 40 + paletteBytes;
  std::string out = "BM";
  put32(out, offset + static_cast<std::uint32_t>(image.size()));
  put32(out, 0);
  put32(out, offset);
  put32(out, 40);
  put32(out, static_cast<std::uint32_t>(picture.width));
  put32(out, static_cast<std::uint32_t>(picture.height));
  put16(out, 1);
  put16(out, static_cast<std::uint32_t>(bitsPerPixel));
  put32(out, 0);  // uncompressed
  put32(out, static_cast<std::uint32_t>(image.size()));
  // Both resolution fields are 2835 pixels per metre.
  put32(out, 2835);
  put32(out, 2835);
  // The colours-used field equals the palette size, which is 0 for 24 and 32 bits.
  put32(out, static_cast<std::uint32_t>(palette.size()));
  put32(out, 0);
  for (const ui::Colour& c : palette) {
    out.push_back(static_cast<char>(c.blue));
    out.push_back(static_cast<char>(c.green));
    out.push_back(static_cast<char>(c.red));
    out.push_back('\0');
  }
  return out + image;
}

}  // namespace launcher::testing
