/*
 * Produces signed list text and encoded list paths for tests. SignatureText loads a PEM private
 * key through OpenSSL, signs the body with an MD5 digest and wraps the Base64 result in
 * 64-character lines. SignedListText appends that signature after the body and the marker, using
 * the test key. EncodedListPath encodes each slash-separated component with ListPathDecoder's
 * Base64 variant.
 */
#include "support/signed_lists.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <stdexcept>

#include "protocol/list_path.h"
#include "support/test_support.h"

namespace launcher::testing {

namespace {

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
  // Base64 takes 4 characters per 3 bytes, rounded up, plus one for the terminating NUL that
  // EVP_EncodeBlock writes: 128 bytes need 4 * 43 + 1 = 173.
  std::string text(4 * ((size + 2) / 3) + 1, '\0');
  const int length =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), data, static_cast<int>(size));
  text.resize(static_cast<std::size_t>(length));
  std::string lines;
  // Those 172 characters become lines of 64, 64 and 44, each ending in a line break; empty input
  // gives empty text.
  for (std::size_t i = 0; i < text.size(); i += 64) {
    lines += text.substr(i, 64) + "\n";
  }
  return lines;
}

}  // namespace

std::filesystem::path TestPrivateKeyPath() {
  return std::filesystem::path(LAUNCHER_TEST_KEYS_DIR) / "test-only-private.pem";
}

std::string EncodedListPath(std::string_view relativePath) {
  std::string encoded;
  std::size_t start = 0;
  // The <= lets the component after the last slash be encoded even when it is empty: "a/b" gives
  // components "a" and "b", and "a/" gives "a" and an empty one.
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
  // body is joined as it stands, so the marker starts a line of its own only when body ends with a
  // line break.
  return std::string(body) + "-----BEGIN SORVANE SIGNATURE-----\n" +
         SignatureText(TestPrivateKeyPath(), body);
}

std::string SignatureText(const std::filesystem::path& privateKey, std::string_view body) {
  const std::string pem = ReadFileBytes(privateKey);
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::unique_ptr<EVP_PKEY, KeyFree> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key)
    throw std::runtime_error("test key unreadable");
  std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
  std::size_t length = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(body.data());
  // This first call passes no buffer and only reports the largest possible signature size into
  // length.
  if (EVP_DigestSignInit(context.get(), nullptr, EVP_md5(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &length, data, body.size()) != 1) {
    throw std::runtime_error("signing failed");
  }
  std::string signature(length, '\0');
  // The second call writes the signature and sets length to its real size, and that size is what
  // gets encoded.
  if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     data, body.size()) != 1) {
    throw std::runtime_error("signing failed");
  }
  return Base64Lines(reinterpret_cast<const unsigned char*>(signature.data()), length);
}

}  // namespace launcher::testing
