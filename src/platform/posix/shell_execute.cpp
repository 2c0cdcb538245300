// Starting another program on POSIX systems, in place of the shell's "open".
#include "platform/shell_execute.h"

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>

#include <string>

#include "platform/file_ops.h"
#include "platform/posix/native_path.h"

// The process's own environment, which posix_spawn below hands to the child unchanged.
extern char** environ;

namespace launcher::platform {

namespace {

// Owns one file-actions object and destroys it only when its init succeeded; copying is deleted
// because two owners would destroy it twice.
class SpawnActions {
 public:
  SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_)
      ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  bool Ok() const { return ok_; }
  posix_spawn_file_actions_t* Get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

// The same ownership rule as SpawnActions, for the spawn attributes.
class SpawnAttributes {
 public:
  SpawnAttributes() { ok_ = ::posix_spawnattr_init(&attributes_) == 0; }
  ~SpawnAttributes() {
    if (ok_)
      ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  bool Ok() const { return ok_; }
  posix_spawnattr_t* Get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_{};
  bool ok_ = false;
};

}  // namespace

bool StartProgram(std::u16string_view program, const std::vector<std::u16string_view>& arguments,
                  std::u16string_view directory) {
  SpawnActions actions;
  SpawnAttributes attributes;
  if (!actions.Ok() || !attributes.Ok()) {
    return false;
  }
  // An empty directory leaves the child in this process's working directory; otherwise the chdir
  // is queued and runs in the child before the program is loaded.
  const std::string nativeDirectory = NativePath(directory);
  if (!nativeDirectory.empty() &&
      ::posix_spawn_file_actions_addchdir_np(actions.Get(), nativeDirectory.c_str()) != 0) {
    return false;
  }
  // The child starts with no signal blocked and SIGINT/SIGTERM at their
  // defaults, whatever this process has set up for itself.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  // SIGPIPE is reset to its default as well, so a signal this process ignores is not left ignored
  // in the child.
  sigaddset(&defaults, SIGPIPE);
  // The two flags are what make posix_spawn apply the mask and the defaults set above; without
  // them both sets would be ignored.
  if (::posix_spawnattr_setsigmask(attributes.Get(), &none) != 0 ||
      ::posix_spawnattr_setsigdefault(attributes.Get(), &defaults) != 0 ||
      ::posix_spawnattr_setflags(
          attributes.Get(), static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF)) !=
          0) {
    return false;
  }
  // `words` owns the native strings and `argv` points into them, so `words` must stay unchanged
  // until posix_spawn returns; argv[0] is the program path itself.
  std::vector<std::string> words;
  words.push_back(NativePath(program));
  for (const auto argument : arguments) {
    words.push_back(NativePath(argument));
  }
  std::vector<char*> argv;
  for (auto& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  pid_t child = 0;
  // posix_spawn does not search PATH, so `program` must be a path; the child's pid is dropped and
  // the child is never waited for.
  return ::posix_spawn(&child, words.front().c_str(), actions.Get(), attributes.Get(), argv.data(),
                       environ) == 0;
}

}  // namespace launcher::platform
