/*
 * Sets up the update engine against the test server and reads back what it did. The constructor
 * fills the string table and builds a default context through SetMode. The Serve and Publish
 * helpers write files under the server root for the loopback server to answer. The readers turn
 * the server's requests, the update log and the display's events into plain strings that tests
 * compare. SetMode replaces the context, so a test that calls it must set its connections again
 * afterwards.
 */
#include "engine_fixture.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "integrity/md5_digest.h"
#include "pack/pack.h"
#include "protocol/list_path.h"
#include "support/signed_lists.h"
#include "text/text.h"
#include "update/full_check.h"
#include "update/version_check.h"

namespace launcher::testing {

namespace fs = std::filesystem;

// This gives the same text the constructor stores for the message's entry. For example, entry 12
// gives "E12".
std::string E(Message message) {
  return "E" + std::to_string(EntryOf(message));
}

EngineFixture::EngineFixture() {
  // Entries 0 to 50 get their "E<N>" text. An entry outside that range is left as the table holds
  // it.
  for (int entry = 0; entry < 51; ++entry) {
    strings_.SetEntry(entry, u"E" + Widen(std::to_string(entry)));
  }
  // The entries that name a server hold its URL.
  for (const Message named : {Message::kServerFailed, Message::kServerServes}) {
    // These two are overwritten after the loop, so they read "E<N> %s" rather than "E<N>".
    strings_.SetEntry(EntryOf(named), Widen(E(named)) + u" %s");
  }
  SetMode(RunMode{});
}

void EngineFixture::SetMode(RunMode mode) {
  // The previous context is destroyed here. Anything set on it, such as its connection count, does
  // not carry over.
  context_ = std::make_unique<UpdateContext>(paths_, display_, clock_, strings_, logs_, verifier_,
                                             host_, mode, Widen(server_.BaseUrl()));
  // Short waits for data, so a stalled server costs no long test time.
  context_->downloadOptions.receiveTimeoutMilliseconds = 2000;
  // One file after another, as the passes reach them; the tests of fetching
  // ahead ask for more.
  SetConnections(1);
}

void EngineFixture::SetConnections(std::int32_t connections) {
  // The setting and the override always get the same count, so the two never disagree.
  context_->settings.maxConnections = connections;
  context_->maxConnectionsOverride = connections;
}

void EngineFixture::ServePid(int pid) {
  WriteFileBytes(ServerFile("info/pid"), std::to_string(pid));
}

void EngineFixture::ServeVersion(const std::string& text) {
  WriteFileBytes(ServerFile("patcher/version"), text);
}

std::string EngineFixture::PublishPacked(const std::string& relativePath,
                                         const std::string& content) {
  const fs::path source = serverRoot_.Path() / "source.tmp";
  WriteFileBytes(source, content);
  std::int32_t length = 0;
  std::uint8_t* raw = nullptr;
  CalcCompressFile(source.u16string(), length, raw);
  // A null buffer from the packing call means it failed. The test stops before any bytes are
  // served.
  const PackBuffer packed(raw);
  if (!packed)
    throw std::runtime_error("packing failed");
  const std::string bytes(reinterpret_cast<const char*>(packed.get()),
                          static_cast<std::size_t>(length));
  fs::remove(source);
  WriteFileBytes(ServerFile("patcher/patcher" + EncodedListPath(relativePath)), bytes);
  // The digest is taken over the packed bytes the server serves, not over the content. These are
  // the digests that the list entries name.
  Md5Digest digest;
  digest.Update(bytes.data(), bytes.size());
  digest.Finish();
  return digest.HexText();
}

void EngineFixture::ServeList(const std::string& name, const std::string& body) {
  WriteFileBytes(ServerFile("patcher/" + name), SignedListText(body));
}

std::vector<std::string> EngineFixture::RequestedPaths() const {
  std::vector<std::string> paths;
  for (const auto& request : server_.Requests())
    paths.push_back(request.path);
  return paths;
}

std::vector<std::string> EngineFixture::PackedRequests() const {
  std::vector<std::string> paths;
  for (const auto& path : RequestedPaths()) {
    // Only paths that begin with this prefix count. This leaves out "/patcher/version", the lists
    // and "/patcher/delta/...".
    if (path.rfind("/patcher/patcher/", 0) == 0)
      paths.push_back(path);
  }
  return paths;
}

void EngineFixture::WriteLive(const std::string& relativePath, const std::string& content) {
  WriteFileBytes(Live(relativePath), content);
}

void EngineFixture::SetInstalledVersion(int version) {
  WriteFileBytes(Config("version.sw"), std::to_string(version) + "\r\n");
}

std::vector<std::string> EngineFixture::LogLines() const {
  std::vector<std::string> lines;
  if (!fs::exists(Config("update.log")))
    return lines;
  const std::string bytes = ReadFileBytes(Config("update.log"));
  std::u16string text;
  // Reading starts at byte 2, past the two-byte mark, and joins each following byte pair as
  // little-endian UTF-16. An odd trailing byte is dropped.
  for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
    text.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                         (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  }
  std::string utf8 = Utf16ToUtf8(text);
  std::size_t start = 0;
  while (start < utf8.size()) {
    std::size_t end = utf8.find("\r\n", start);
    if (end == std::string::npos)
      end = utf8.size();
    std::string line = utf8.substr(start, end - start);
    // "y/m/d hh:mm:ss" in front of every line, the text right after it.
    const std::size_t space = line.find(' ');
    // The first space ends the date. The eight characters of "hh:mm:ss" follow it, and the text
    // begins right after them, at space + 9. A line with no space is kept whole.
    lines.push_back(space == std::string::npos ? line : line.substr(space + 9));
    // This step skips the "\r\n". A final "\r\n" ends the loop without adding an empty line.
    start = end + 2;
  }
  return lines;
}

std::vector<std::string> EngineFixture::StatusTexts() const {
  std::vector<std::string> texts;
  for (const auto& event : display_.Events()) {
    if (event.rfind("status: ", 0) == 0)
      texts.push_back(event.substr(8));
  }
  return texts;
}

std::string EngineFixture::LastStatusText() const {
  const auto texts = StatusTexts();
  return texts.empty() ? std::string() : texts.back();
}

void EngineFixture::RunUpdateOrFullCheck(bool fullCheck) {
  if (fullCheck) {
    RunFullCheck(*context_);
  } else {
    NormalUpdateRun(*context_);
  }
}

std::vector<std::string> EngineFixture::SeenWithoutLowerBar() const {
  std::vector<std::string> seen;
  for (const auto& event : display_.Events()) {
    if (!event.starts_with("lower: ")) {
      seen.push_back(event);
    }
  }
  return seen;
}

bool EngineFixture::Shown(const std::string& event) const {
  const auto events = display_.Events();
  return std::find(events.begin(), events.end(), event) != events.end();
}

}  // namespace launcher::testing
