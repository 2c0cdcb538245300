#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "integrity/signature_verifier.h"
#include "support/busy_section.h"
#include "support/http_test_server.h"
#include "support/logs.h"
#include "support/signed_lists.h"
#include "support/string_table.h"
#include "support/test_support.h"
#include "text/text.h"
#include "update/update_context.h"

namespace launcher::testing {

// A host that records what the worker asks of the program around it.
class RecordingHost final : public WorkerHost {
 public:
  // The patcher probe answers "running" this many times, then "gone".
  int patcherRunningProbes = 0;
  int probes = 0;
  int raises = 0;
  int hides = 0;
  int closes = 0;
  struct Start {
    std::u16string program, parameters, directory;
  };
  std::vector<Start> starts;

  bool IsPatcherRunning() override { return probes++ < patcherRunningProbes; }
  void RaisePatcherWindow() override { ++raises; }
  void HideLauncherWindow() override { ++hides; }
  bool StartPatcher(const std::u16string& program, std::u16string_view parameters,
                    std::u16string_view directory) override {
    starts.push_back({program, std::u16string(parameters), std::u16string(directory)});
    return true;
  }
  void CloseLauncherWindow() override { ++closes; }
};

// The text the fixture's string table holds for a message: "E<entry>".
std::string E(Message message);

// The update engine against the loopback test server, in a temporary
// installation reached by absolute paths (the working directory is never
// changed), with a fake clock, a recording display and host, and a string
// table whose entry N reads "E<N>" (the entries that name a server "E<N> %s").
class EngineFixture : public ::testing::Test {
 protected:
  EngineFixture();
  void SetMode(RunMode mode);
  void SetConnections(std::int32_t connections);

  // --- The server's side.
  void ServePid(int pid);
  void ServeVersion(const std::string& text);
  // Packs `content` as the server serves it for `relativePath`; the digest of
  // the packed form.
  std::string PublishPacked(const std::string& relativePath, const std::string& content);
  void ServeList(const std::string& name, const std::string& body);
  std::filesystem::path ServerFile(const std::string& path) const {
    return serverRoot_.Path() / path;
  }
  // Requests the server saw for paths starting with `prefix`.
  std::vector<std::string> RequestedPaths() const;
  // The requests for packed files, in order.
  std::vector<std::string> PackedRequests() const;

  // --- The installation's side.
  std::filesystem::path Root() const { return installation_.Root(); }
  std::filesystem::path Live(const std::string& relativePath) const {
    return Root() / "patcher" / relativePath;
  }
  std::filesystem::path Config(const std::string& name) const {
    return Root() / "config/patcher" / name;
  }
  void WriteLive(const std::string& relativePath, const std::string& content);
  void SetInstalledVersion(int version);
  // The update log's lines without their time stamps.
  std::vector<std::string> LogLines() const;
  // The status line texts shown, in order, and the last of them ("" when
  // none was).
  std::vector<std::string> StatusTexts() const;
  std::string LastStatusText() const;
  // The update run as the worker starts it, or (`fullCheck`) the full check.
  void RunUpdateOrFullCheck(bool fullCheck);
  // Everything the display showed, in order, but the lower bar's moves (their
  // number depends on how the bytes came).
  std::vector<std::string> SeenWithoutLowerBar() const;
  bool Shown(const std::string& event) const;

  TempInstallation installation_{TempInstallation::Enter::kNothing};
  InstallationPaths paths_ = InstallationPaths::FromRoot(installation_.Root().u16string());
  TempDir serverRoot_;
  HttpTestServer server_{serverRoot_.Path()};
  FakeClock clock_{1000};
  BusySection busy_{clock_};
  RecordingDisplay display_{busy_};
  StringTable strings_;
  LogFiles logs_{busy_, clock_, strings_, paths_.Logs()};
  SignatureVerifier verifier_;
  RecordingHost host_;
  std::unique_ptr<UpdateContext> context_;
};

}  // namespace launcher::testing
