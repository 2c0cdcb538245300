/*
 * Test fixtures shared by many tests. The fake clock and the recording display keep their state
 * behind a mutex, so the code under test may call them from other threads while the test reads
 * them. TempDir and TempInstallation get their directories from MakeTempDirectory and remove them
 * with RemoveTree when destroyed. The remaining functions build test content: file bytes,
 * generated data, a run-length zstd frame, environment values and path text.
 */
#include "support/test_support.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "text/text.h"

namespace launcher::testing {

void FakeClock::Sleep(std::uint32_t milliseconds) {
  {
    const std::lock_guard lock(mutex_);
    sleeps_.push_back(milliseconds);
  }
  // tick_ is atomic, so it moves after the lock is released and TickCount reads it without the
  // mutex.
  tick_ += milliseconds;
}

LocalTime FakeClock::Now() {
  const std::lock_guard lock(mutex_);
  return now_;
}

void FakeClock::SetLocalTime(const LocalTime& time) {
  const std::lock_guard lock(mutex_);
  now_ = time;
}

std::vector<std::uint32_t> FakeClock::Sleeps() const {
  const std::lock_guard lock(mutex_);
  return sleeps_;
}

std::uint64_t FakeClock::TotalSlept() const {
  std::uint64_t total = 0;
  // Sleeps() copies the list under the lock; the sum is taken on that copy, in 64 bits.
  for (const auto ms : Sleeps()) {
    total += ms;
  }
  return total;
}

void RecordingDisplay::Clear() {
  const std::lock_guard lock(mutex_);
  events_.clear();
}

std::string RunLengthFrame(std::uint64_t size, char byte, std::optional<std::uint64_t> held) {
  constexpr std::uint64_t kBlock = 128 * 1024;
  // Magic number; a descriptor saying "one segment, an 8-byte content size".
  std::string frame("\x28\xB5\x2F\xFD\xE0", 5);
  // The declared size goes out as eight little-endian bytes, e.g. 307200 as 00 B0 04 00 00 00 00
  // 00.
  for (int shift = 0; shift < 64; shift += 8) {
    frame.push_back(static_cast<char>((size >> shift) & 0xFF));
  }
  const std::uint64_t content = held.value_or(size);
  std::uint64_t left = content;
  // A do-while, so a frame that holds nothing still gets one block, with a run of 0.
  do {
    const std::uint64_t run = std::min(left, kBlock);
    left -= run;
    // The last-block flag is set only when the whole declared size is held; a shorter frame ends
    // without one.
    const bool last = left == 0 && content == size;
    // A block header: last-block flag, type 1 (run length), the run's length.
    const std::uint32_t header =
        (last ? 1u : 0u) | (1u << 1) | static_cast<std::uint32_t>(run << 3);
    frame.push_back(static_cast<char>(header & 0xFF));
    frame.push_back(static_cast<char>((header >> 8) & 0xFF));
    frame.push_back(static_cast<char>((header >> 16) & 0xFF));
    frame.push_back(byte);
  } while (left > 0);
  return frame;
}

std::map<std::string, std::string> TreeOf(const std::filesystem::path& root) {
  std::map<std::string, std::string> files;
  // A missing root gives an empty map instead of an iterator error.
  if (!std::filesystem::exists(root)) {
    return files;
  }
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      files[GenericUtf8(std::filesystem::relative(entry.path(), root))] =
          ReadFileBytes(entry.path());
    }
  }
  return files;
}

std::vector<std::string> RecordingDisplay::Events() const {
  const std::lock_guard lock(mutex_);
  return events_;
}
std::u16string RecordingDisplay::StatusText() const {
  const std::lock_guard lock(mutex_);
  return status_;
}
std::u16string RecordingDisplay::SecondStatusText() const {
  const std::lock_guard lock(mutex_);
  return second_;
}
std::int32_t RecordingDisplay::UpperProgress() const {
  const std::lock_guard lock(mutex_);
  return upper_;
}
std::int32_t RecordingDisplay::LowerProgress() const {
  const std::lock_guard lock(mutex_);
  return lower_;
}
void RecordingDisplay::ShowStatusText(std::u16string_view text) {
  const std::lock_guard lock(mutex_);
  // The value and its event change under one lock, so a reader never sees one without the other.
  status_ = text;
  events_.push_back("status: " + Utf16ToUtf8(text));
}
void RecordingDisplay::ShowSecondStatusText(std::u16string_view text) {
  const std::lock_guard lock(mutex_);
  second_ = text;
  events_.push_back("status2: " + Utf16ToUtf8(text));
}
void RecordingDisplay::ShowUpperProgress(std::int32_t percent) {
  const std::lock_guard lock(mutex_);
  upper_ = percent;
  events_.push_back("upper: " + std::to_string(percent));
}
void RecordingDisplay::ShowLowerProgress(std::int32_t percent) {
  const std::lock_guard lock(mutex_);
  lower_ = percent;
  events_.push_back("lower: " + std::to_string(percent));
}

std::filesystem::path MakeTempDirectory() {
  static const std::string kLetters = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device seed;
  std::mt19937 random(seed());
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = "launcher-test-";
    for (int i = 0; i < 8; ++i) {
      // Eight characters from 36; create_directory returns false when the name exists, so a clash
      // tries another name, and 100 clashes throw.
      name += kLetters[random() % kLetters.size()];
    }
    if (std::filesystem::create_directory(base / name)) {
      return base / name;
    }
  }
  throw std::runtime_error("no temporary directory could be made");
}

namespace {
// Read-only files and directories left by a test must not stop the clean-up.
void RemoveTree(const std::filesystem::path& root) {
  std::error_code ignored;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // Adding owner rights first lets remove_all delete the contents of read-only directories;
    // errors are ignored so that no destructor throws.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
  }
  std::filesystem::remove_all(root, ignored);
}
}  // namespace

TempDir::TempDir() : path_(MakeTempDirectory()) {}

TempDir::~TempDir() {
  RemoveTree(path_);
}

TempInstallation::TempInstallation(Enter enter)
    : root_(MakeTempDirectory()), entered_(enter == Enter::kLauncherDirectory) {
  std::filesystem::create_directories(root_ / "launcher");
  std::filesystem::create_directories(root_ / "config" / "patcher");
  std::filesystem::create_directories(root_ / "patcher" / "server");
  if (entered_) {
    previousDirectory_ = std::filesystem::current_path();
    std::filesystem::current_path(root_ / "launcher");
  }
}

TempInstallation::~TempInstallation() {
  if (entered_) {
    std::error_code ignored;
    // Leaving the tree before removing it keeps the process out of a deleted directory; the
    // error_code overload keeps the destructor from throwing.
    std::filesystem::current_path(previousDirectory_, ignored);
  }
  RemoveTree(root_);
}

std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937_64 random(seed);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) {
    // The same seed always gives the same bytes; each byte is the low eight bits of one 64-bit
    // draw.
    byte = static_cast<char>(random() & 0xFF);
  }
  return bytes;
}

std::string PatternBytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    // E.g. offset 1 gives 131, and offset 2 gives 262 & 0xFF = 6.
    bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  }
  return bytes;
}

std::string ReadFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error("cannot read " + path.string());
  }
  std::ostringstream bytes;
  // Copies the whole stream buffer; an empty file gives "".
  bytes << in.rdbuf();
  return bytes.str();
}

void WriteFileBytes(const std::filesystem::path& path, std::string_view bytes) {
  // Missing parent directories are made first, and an existing file is truncated.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

std::string Utf16Le(std::u16string_view text) {
  return ToUtf16LeBytes(text);
}

void SetEnvironment(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  const std::u16string wideName = Utf8ToUtf16(name);
  // On Windows a null value pointer removes the variable; wideValue is built either way but used
  // only when a value is given.
  const std::u16string wideValue = Utf8ToUtf16(value.value_or(""));
  ::SetEnvironmentVariableW(reinterpret_cast<const wchar_t*>(wideName.c_str()),
                            value ? reinterpret_cast<const wchar_t*>(wideValue.c_str()) : nullptr);
#else
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
#endif
}

std::string GenericUtf8(const std::filesystem::path& path) {
  const std::u8string text = path.generic_u8string();
  // The char8_t units are copied byte for byte into a std::string.
  return std::string(text.begin(), text.end());
}

std::string Narrow(std::u16string_view text) {
  return Utf16ToUtf8(text);
}

LogPaths InstallationLogs() {
  // A relative path, so it names the installation's logs only while the working directory is its
  // launcher folder.
  return LogPaths::In(u"../config/patcher/");
}

}  // namespace launcher::testing
