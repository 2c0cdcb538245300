// patch-publish: makes and checks the server tree of the launcher's update
// server. See publisher.h for the layout it writes.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <limits>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/command_line.h"
#include "publish/console.h"
#include "publish/paths.h"
#include "publish/publisher.h"
#include "text/text.h"

int main(int argc, char** argv) {
  CLI::App app{"patch-publish: publishes a patcher tree on the launcher's update server"};
  // Exactly one subcommand must be given, so when neither keygen nor release was parsed, verify
  // was.
  app.require_subcommand(1);

  std::string keyDir;
  int bits = 2048;
  bool force = false;
  CLI::App* keygen = app.add_subcommand(
      "keygen",
      "Make a new RSA key pair in DIR: private.pem (signs the lists) and public.pem "
      "(compiled into the launcher)");
  keygen->add_option("DIR", keyDir, "Directory for the two PEM files")->required();
  keygen->add_option("--bits", bits, "Key size: 2048 (default) or 1024")
      ->check(CLI::IsMember({1024, 2048}));
  keygen->add_flag("--force", force, "Replace existing key files");

  launcher::publish::ReleaseOptions release;
  std::string server;
  std::string key;
  std::string tree;
  std::int32_t pid = 0;
  CLI::App* releaseCommand = app.add_subcommand(
      "release",
      "Publish TREE as the next version of the server tree DIR (version 1 when DIR is "
      "new): packed files, signed lists, version and pid");
  releaseCommand->add_option("--server", server, "Server tree (the web server's root)")->required();
  releaseCommand->add_option("--key", key, "The publisher's private.pem")
      ->required()
      ->check(CLI::ExistingFile);
  releaseCommand->add_option("--tree", tree, "The patcher's files as they are to be served")
      ->required()
      ->check(CLI::ExistingDirectory);
  releaseCommand
      ->add_option("--delta-history", release.deltaHistory,
                   "Serve deltas to each changed file from its contents in this many earlier "
                   "versions (default 3; 0: none)")
      ->check(CLI::Range(0, 100));
  // The option is kept so that a given --pid can be told apart from the default 0.
  CLI::Option* pidOption =
      releaseCommand
          ->add_option("--pid", pid, "The pid number to serve (default: the one served, or 1)")
          ->check(CLI::Range(1, std::numeric_limits<std::int32_t>::max()));

  std::string verifyServer;
  std::string verifyKey;
  CLI::App* verify = app.add_subcommand(
      "verify",
      "Check the server tree DIR: every list's signature, and every listed packed file "
      "with its digest");
  verify->add_option("--server", verifyServer, "Server tree")
      ->required()
      ->check(CLI::ExistingDirectory);
  verify->add_option("--key", verifyKey, "The public.pem the launcher is built with")
      ->required()
      ->check(CLI::ExistingFile);

  // Where the system keeps the words in UTF-16 (Windows), they come from
  // there as UTF-8, so that no name is cut down to the ANSI code page.
  if (const auto words = launcher::platform::ProcessArguments()) {
    std::vector<std::string> reversed;
    // CLI11 takes a vector of arguments in reverse order. Walking from the last word and stopping
    // before the first leaves out the program name. For the words {"prog", "verify", "--server",
    // "s"} this gives {"s", "--server", "verify"}.
    for (auto word = words->rbegin(); word + 1 < words->rend(); ++word) {
      reversed.push_back(launcher::Utf16ToUtf8(*word));
    }
    try {
      app.parse(reversed);
    } catch (const CLI::ParseError& error) {
      // app.exit prints the help or the parse error and returns the matching exit code.
      return app.exit(error);
    }
  } else {
    CLI11_PARSE(app, argc, argv);
  }
  // Converted from UTF-8, so that names outside the ANSI code page survive on Windows.
  release.server = launcher::publish::PathOfUtf8(server);
  release.key = launcher::publish::PathOfUtf8(key);
  release.tree = launcher::publish::PathOfUtf8(tree);

  launcher::SystemClock clock;
  launcher::publish::Console console(stdout, stderr, clock);
  // Any exception from a command is reported as a problem and gives exit code 1.
  try {
    if (keygen->parsed()) {
      return launcher::publish::Keygen(launcher::publish::PathOfUtf8(keyDir), bits, force, console);
    }
    if (releaseCommand->parsed()) {
      // Left unset in `release` when --pid was not given, so Release can fall back to the served
      // pid.
      if (pidOption->count() > 0) {
        release.pid = pid;
      }
      return launcher::publish::Release(release, console);
    }
    return launcher::publish::Verify(launcher::publish::PathOfUtf8(verifyServer),
                                     launcher::publish::PathOfUtf8(verifyKey), console);
  } catch (const std::exception& failure) {
    console.Problem(std::string("patch-publish: ") + failure.what());
    return 1;
  }
}
