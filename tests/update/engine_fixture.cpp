#include "engine_fixture.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "integrity/md5_digest.h"
#include "pack/pack.h"
#include "support/list_path.h"
#include "support/text.h"

namespace launcher::testing {

namespace fs = std::filesystem;

namespace {

fs::path TestPrivateKeyPath() {
  return fs::path(__FILE__).parent_path().parent_path() / "keys" / "test-only-private.pem";
}

struct BioFree {
  void operator()(BIO* bio) const { BIO_free_all(bio); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

std::string Base64Lines(const unsigned char* data, std::size_t size) {
  std::string text(4 * ((size + 2) / 3) + 1, '\0');
  const int length =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), data, static_cast<int>(size));
  text.resize(static_cast<std::size_t>(length));
  std::string lines;
  for (std::size_t i = 0; i < text.size(); i += 64) {
    lines += text.substr(i, 64) + "\n";
  }
  return lines;
}

}  // namespace

std::string EncodedListPath(std::string_view relativePath) {
  std::string encoded;
  std::size_t start = 0;
  while (start <= relativePath.size()) {
    std::size_t end = relativePath.find('/', start);
    if (end == std::string_view::npos)
      end = relativePath.size();
    encoded += "/" + ListPathDecoder::Base64VariantEncode(relativePath.substr(start, end - start));
    start = end + 1;
  }
  return encoded;
}

std::string SignedListText(std::string_view body) {
  const std::string pem = ReadFileBytes(TestPrivateKeyPath());
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::unique_ptr<EVP_PKEY, KeyFree> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key)
    throw std::runtime_error("test key unreadable");
  std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
  std::size_t length = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(body.data());
  if (EVP_DigestSignInit(context.get(), nullptr, EVP_md5(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &length, data, body.size()) != 1) {
    throw std::runtime_error("signing failed");
  }
  std::string signature(length, '\0');
  if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     data, body.size()) != 1) {
    throw std::runtime_error("signing failed");
  }
  return std::string(body) + "-----BEGIN SORVANE SIGNATURE-----\n" +
         Base64Lines(reinterpret_cast<const unsigned char*>(signature.data()), length);
}

EngineFixture::EngineFixture() {
  for (int entry = 0; entry < 50; ++entry) {
    strings_.SetEntry(entry, u"E" + Widen(std::to_string(entry)));
  }
  SetMode(RunMode{});
}

void EngineFixture::SetMode(RunMode mode) {
  context_ = std::make_unique<UpdateContext>(display_, clock_, strings_, logs_, verifier_, host_,
                                             mode, Widen(server_.BaseUrl()));
  // Short waits for data, so a stalled server costs no long test time.
  context_->downloadOptions.receiveTimeoutMilliseconds = 2000;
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
  const PackBuffer packed(raw);
  if (!packed)
    throw std::runtime_error("packing failed");
  const std::string bytes(reinterpret_cast<const char*>(packed.get()),
                          static_cast<std::size_t>(length));
  fs::remove(source);
  WriteFileBytes(ServerFile("patcher/patcher" + EncodedListPath(relativePath)), bytes);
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
    lines.push_back(space == std::string::npos ? line : line.substr(space + 9));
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

bool EngineFixture::Shown(const std::string& event) const {
  const auto events = display_.Events();
  return std::find(events.begin(), events.end(), event) != events.end();
}

}  // namespace launcher::testing
