// The link benchmark's emulated link: a packet forwarder between two tun
// devices (the kernel here has no netem). Every IP packet read from one tun is
// written to the other after
//
//   - a bottleneck at the link rate: packets leave one after the other, each
//     taking size * 8 / rate (IP bytes; no link-layer framing is counted);
//   - a drop-tail queue in front of the bottleneck, of `--queue-bytes` (by
//     default one bandwidth-delay product, rate * RTT): a packet that does not
//     fit behind the bytes still waiting is dropped;
//   - a one-way delay of RTT / 2 after it has left the bottleneck.
//
// Both directions are alike and independent. Everything else is the kernel's:
// the two namespaces' TCP stacks see the forwarder only as a path.
//
// Why the bottleneck and its queue are here and not a tbf qdisc on the tun
// devices: a qdisc on a tun is the sending host's own egress queue, and TCP
// treats its own queue unlike a router's. A packet tbf drops is no loss to
// TCP: the enqueue fails in the sender's transmit call, TCP reduces its
// window at once (local congestion, CWR) and sends the segment again later,
// where a router's drop is learnt a round trip later from the receiver's
// duplicate ACKs (fast retransmit, recovery). Packets waiting in a local
// qdisc also still belong to the socket (TCP Small Queues holds it back).
// So a drop-tail queue of one BDP would not behave as one on a real path.
// Here every packet leaves its sender at once and is queued, dropped and
// delayed on the path; one clock orders the queue and the delay (delay after
// the bottleneck, as on a path) and counts drops, backlog and the
// forwarder's own lateness.
//
//   link-emulator --tun NAME --tun NAME --rtt-ms MS --rate-mbit MBIT
//                 [--queue-bytes N] [--realtime]
//
// It creates the two tun devices (IFF_TUN, no packet information), prints
// "ready" on standard output and forwards until SIGTERM or SIGINT; the caller
// moves the devices into their namespaces (`ip link set NAME netns NS`: the
// file descriptors stay valid) and sets their addresses. The devices vanish
// when it ends. SIGUSR1 prints one line of counters per direction since the
// start ("a" = the first --tun, "b" = the second):
//
//   stats ab_packets=N ab_bytes=N ab_drops=N ab_max_queue=N ab_max_late_us=N
//         ab_late_1ms=N ba_...
//
// packets, bytes, drops and late_1ms (packets written more than 1 ms after
// they were due) count from the start; max_queue (the largest backlog at the
// bottleneck, in bytes) and max_late_us (how much later than due the worst
// packet was written: the emulation's own scheduling error) are since the
// previous report.
// --realtime asks for SCHED_FIFO so that a busy machine delays it less.

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using Nanos = std::int64_t;

Nanos Now() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<Nanos>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

volatile sig_atomic_t gStop = 0;
volatile sig_atomic_t gReport = 0;

void OnStop(int) {
  gStop = 1;
}
void OnReport(int) {
  gReport = 1;
}

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what);
}

std::string ErrnoText() {
  return std::strerror(errno);
}

// A tun device of our own, non-blocking; closed (and so removed) at the end.
class Tun {
 public:
  explicit Tun(const std::string& name) : name_(name) {
    if (name.empty() || name.size() >= IFNAMSIZ)
      Fail("a tun name must have 1 to " + std::to_string(IFNAMSIZ - 1) + " characters: " + name);
    fd_ = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0)
      Fail("cannot open /dev/net/tun: " + ErrnoText());
    ifreq request{};
    request.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI);
    std::memcpy(request.ifr_name, name.c_str(), name.size());
    if (::ioctl(fd_, TUNSETIFF, &request) != 0) {
      const std::string error = ErrnoText();
      ::close(fd_);
      Fail("cannot create tun " + name + ": " + error);
    }
  }
  ~Tun() { ::close(fd_); }
  Tun(const Tun&) = delete;
  Tun& operator=(const Tun&) = delete;
  int Fd() const { return fd_; }

 private:
  std::string name_;
  int fd_ = -1;
};

struct Counters {
  std::uint64_t packets = 0;  // written to the far side
  std::uint64_t bytes = 0;
  std::uint64_t drops = 0;  // at the queue, or refused by the far tun
  std::size_t maxQueue = 0;
  Nanos maxLate = 0;
  std::uint64_t late1ms = 0;  // packets written more than 1 ms after they were due
};

// One direction of the link: from `in` to `out`.
class Direction {
 public:
  Direction(int in, int out, Nanos oneWay, double nanosPerByte, std::size_t queueLimit)
      : in_(in), out_(out), oneWay_(oneWay), nanosPerByte_(nanosPerByte), queueLimit_(queueLimit) {}

  // Reads every packet waiting on `in` (stamped `now`) into the queue.
  void Receive(Nanos now) {
    for (;;) {
      const ssize_t length = ::read(in_, buffer_.data(), buffer_.size());
      if (length < 0) {
        if (errno == EINTR)
          continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
          return;
        Fail("reading a tun device: " + ErrnoText());
      }
      if (length == 0)
        return;
      Admit(now, static_cast<std::size_t>(length));
    }
  }

  // Writes every packet whose delay is over.
  void Deliver(Nanos now) {
    while (!line_.empty() && line_.front().due <= now) {
      const Packet& packet = line_.front();
      counters_.maxLate = std::max(counters_.maxLate, now - packet.due);
      if (now - packet.due > 1000000)
        ++counters_.late1ms;
      ssize_t written = -1;
      do {
        written = ::write(out_, packet.bytes.data(), packet.bytes.size());
      } while (written < 0 && errno == EINTR);
      if (written == static_cast<ssize_t>(packet.bytes.size())) {
        ++counters_.packets;
        counters_.bytes += packet.bytes.size();
      } else {
        ++counters_.drops;
      }
      line_.pop_front();
    }
  }

  std::optional<Nanos> NextDue() const {
    if (line_.empty())
      return std::nullopt;
    return line_.front().due;
  }

  // The counters; the maxima start again from zero.
  Counters TakeCounters() {
    const Counters taken = counters_;
    counters_.maxQueue = 0;
    counters_.maxLate = 0;
    return taken;
  }

 private:
  struct Packet {
    std::vector<std::uint8_t> bytes;
    Nanos due = 0;  // when it reaches the far side
  };

  void Admit(Nanos now, std::size_t length) {
    // Bytes that have left the bottleneck are no longer queued.
    while (!waiting_.empty() && waiting_.front().first <= now) {
      queued_ -= waiting_.front().second;
      waiting_.pop_front();
    }
    if (queued_ + length > queueLimit_) {
      ++counters_.drops;
      return;
    }
    const Nanos serialization =
        static_cast<Nanos>(std::llround(static_cast<double>(length) * nanosPerByte_));
    const Nanos leaves = std::max(now, busyUntil_) + serialization;
    busyUntil_ = leaves;
    queued_ += length;
    waiting_.emplace_back(leaves, length);
    counters_.maxQueue = std::max(counters_.maxQueue, queued_);
    line_.push_back({std::vector<std::uint8_t>(
                         buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(length)),
                     leaves + oneWay_});
  }

  int in_;
  int out_;
  Nanos oneWay_;
  double nanosPerByte_;
  std::size_t queueLimit_;
  Nanos busyUntil_ = 0;
  std::size_t queued_ = 0;                             // bytes not yet left
  std::deque<std::pair<Nanos, std::size_t>> waiting_;  // (leaves, bytes), in order
  std::deque<Packet> line_;                            // in order of leaving = of arrival
  std::array<std::uint8_t, 65536> buffer_{};
  Counters counters_;
};

struct Options {
  std::vector<std::string> tuns;
  double rttMs = -1;
  double rateMbit = -1;
  long long queueBytes = -1;
  bool realtime = false;
};

double PositiveNumber(const std::string& option, const char* text) {
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(value >= 0) || !std::isfinite(value))
    Fail(option + " wants a number >= 0, not \"" + text + "\"");
  return value;
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--realtime") {
      options.realtime = true;
      continue;
    }
    if (i + 1 >= argc)
      Fail("unknown option or missing value: " + option);
    const char* value = argv[++i];
    if (option == "--tun") {
      options.tuns.emplace_back(value);
    } else if (option == "--rtt-ms") {
      options.rttMs = PositiveNumber(option, value);
    } else if (option == "--rate-mbit") {
      options.rateMbit = PositiveNumber(option, value);
    } else if (option == "--queue-bytes") {
      options.queueBytes = static_cast<long long>(PositiveNumber(option, value));
    } else {
      Fail("unknown option: " + option);
    }
  }
  if (options.tuns.size() != 2 || options.rttMs < 0 || !(options.rateMbit > 0))
    Fail(
        "usage: link-emulator --tun NAME --tun NAME --rtt-ms MS --rate-mbit MBIT "
        "[--queue-bytes N] [--realtime]");
  return options;
}

void PrintCounters(const char* prefix, const Counters& counters) {
  std::printf(
      " %s_packets=%llu %s_bytes=%llu %s_drops=%llu %s_max_queue=%zu %s_max_late_us=%lld "
      "%s_late_1ms=%llu",
      prefix, static_cast<unsigned long long>(counters.packets), prefix,
      static_cast<unsigned long long>(counters.bytes), prefix,
      static_cast<unsigned long long>(counters.drops), prefix, counters.maxQueue, prefix,
      static_cast<long long>(counters.maxLate / 1000), prefix,
      static_cast<unsigned long long>(counters.late1ms));
}

int Run(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);

  // End with the process that started us, however it ends.
  const pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent)
    return 0;
  ::prctl(PR_SET_TIMERSLACK, 1UL);
  if (options.realtime) {
    sched_param priority{};
    priority.sched_priority = 10;
    if (::sched_setscheduler(0, SCHED_FIFO, &priority) != 0)
      std::fprintf(stderr, "link-emulator: no SCHED_FIFO (%s); running as a normal process\n",
                   ErrnoText().c_str());
  }

  // The signals are taken only while waiting in ppoll, so a flag is never
  // missed between the check and the wait.
  sigset_t handled;
  sigemptyset(&handled);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGUSR1})
    sigaddset(&handled, signal);
  sigset_t waiting;
  if (::sigprocmask(SIG_BLOCK, &handled, &waiting) != 0)
    Fail("sigprocmask: " + ErrnoText());
  for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) {
    struct sigaction action {};
    action.sa_handler = signal == SIGUSR1 ? OnReport : OnStop;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
  }
  for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGUSR1})
    sigdelset(&waiting, signal);

  const Tun a(options.tuns[0]);
  const Tun b(options.tuns[1]);
  const double rateBytesPerSecond = options.rateMbit * 1e6 / 8;
  const auto bdp = static_cast<std::size_t>(rateBytesPerSecond * options.rttMs / 1000);
  const std::size_t queueLimit =
      options.queueBytes >= 0 ? static_cast<std::size_t>(options.queueBytes) : bdp;
  const auto oneWay = static_cast<Nanos>(std::llround(options.rttMs * 1e6 / 2));
  const double nanosPerByte = 1e9 / rateBytesPerSecond;
  std::array<Direction, 2> directions = {
      Direction(a.Fd(), b.Fd(), oneWay, nanosPerByte, queueLimit),
      Direction(b.Fd(), a.Fd(), oneWay, nanosPerByte, queueLimit)};

  std::printf("ready queue_bytes=%zu one_way_us=%lld\n", queueLimit,
              static_cast<long long>(oneWay / 1000));
  std::fflush(stdout);

  std::array<pollfd, 2> polled = {pollfd{a.Fd(), POLLIN, 0}, pollfd{b.Fd(), POLLIN, 0}};
  while (gStop == 0) {
    Nanos now = Now();
    std::optional<Nanos> next;
    for (auto& direction : directions) {
      direction.Deliver(now);
      if (const auto due = direction.NextDue())
        next = next ? std::min(*next, *due) : *due;
    }
    if (gReport != 0) {
      gReport = 0;
      std::printf("stats");
      PrintCounters("ab", directions[0].TakeCounters());
      PrintCounters("ba", directions[1].TakeCounters());
      std::printf("\n");
      std::fflush(stdout);
    }
    timespec timeout{};
    if (next) {
      const Nanos wait = std::max<Nanos>(0, *next - now);
      timeout.tv_sec = static_cast<time_t>(wait / 1000000000);
      timeout.tv_nsec = static_cast<long>(wait % 1000000000);
    }
    const int ready = ::ppoll(polled.data(), polled.size(), next ? &timeout : nullptr, &waiting);
    if (ready < 0) {
      if (errno == EINTR)
        continue;
      Fail("ppoll: " + ErrnoText());
    }
    now = Now();
    for (std::size_t i = 0; i < polled.size(); ++i) {
      if ((polled[i].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
        Fail("a tun device went away");
      if ((polled[i].revents & POLLIN) != 0)
        directions[i].Receive(now);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "link-emulator: %s\n", error.what());
    return 1;
  }
}
