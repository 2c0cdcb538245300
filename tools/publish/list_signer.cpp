// The signing of list bodies with the publisher's private key.
#include "publish/list_signer.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <vector>

#include "protocol/signed_list_format.h"

namespace launcher::publish {

namespace {

// BIO_free_all frees the whole chain, so freeing the Base64 filter also frees the memory BIO
// pushed below it.
struct BioFree {
  void operator()(BIO* bio) const { BIO_free_all(bio); }
};
using UniqueBio = std::unique_ptr<BIO, BioFree>;
struct MdCtxFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Takes the earliest queued error and clears the rest of the queue, so a later call does not
// report a stale one.
std::string OpensslError() {
  const unsigned long code = ERR_get_error();
  if (code == 0) {
    return "unknown error";
  }
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return text;
}

// Copies the memory BIO's contents into a string; the pointer BIO_get_mem_data gives stays owned
// by the BIO.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

// Both FromFile and Generate pass their key through here, so every ListSigner they make holds an
// RSA key of 1024 to 2048 bits.
bool UsableKey(EVP_PKEY* key, std::string& error) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    error = "the key is not an RSA key";
    return false;
  }
  const int bits = EVP_PKEY_get_bits(key);
  if (bits < 1024 || bits > 2048) {
    error = "the key has " + std::to_string(bits) +
            " bits; the launcher verifies RSA keys of 1024 to 2048 bits";
    return false;
  }
  return true;
}

}  // namespace

void ListSigner::KeyFree::operator()(evp_pkey_st* key) const {
  EVP_PKEY_free(key);
}

ListSigner::ListSigner(std::unique_ptr<evp_pkey_st, KeyFree> key) : key_(std::move(key)) {}
ListSigner::ListSigner(ListSigner&&) noexcept = default;
ListSigner& ListSigner::operator=(ListSigner&&) noexcept = default;
ListSigner::~ListSigner() = default;

std::optional<ListSigner> ListSigner::FromFile(const std::string& path, std::string& error) {
  UniqueBio file(BIO_new_file(path.c_str(), "r"));
  if (!file) {
    error = "cannot open " + path;
    // The error queue is cleared so that this failed open is not reported by a later OpensslError.
    ERR_clear_error();
    return std::nullopt;
  }
  // A key with a pass phrase asks for it on the terminal.
  std::unique_ptr<evp_pkey_st, KeyFree> key(
      PEM_read_bio_PrivateKey(file.get(), nullptr, nullptr, nullptr));
  if (!key) {
    error = path + " is not a PEM private key (" + OpensslError() + ")";
    return std::nullopt;
  }
  if (!UsableKey(key.get(), error)) {
    error = path + ": " + error;
    return std::nullopt;
  }
  return ListSigner(std::move(key));
}

std::optional<ListSigner> ListSigner::Generate(int bits, std::string& error) {
  std::unique_ptr<evp_pkey_st, KeyFree> key(EVP_RSA_gen(static_cast<unsigned int>(bits)));
  if (!key) {
    error = "key generation failed (" + OpensslError() + ")";
    return std::nullopt;
  }
  if (!UsableKey(key.get(), error)) {
    return std::nullopt;
  }
  return ListSigner(std::move(key));
}

// The first DigestSignFinal, given no buffer, yields only the largest signature size. The second
// writes the signature and sets `length` to its real size.
std::optional<std::string> ListSigner::SignedFile(std::string_view body) const {
  const std::unique_ptr<EVP_MD_CTX, MdCtxFree> context(EVP_MD_CTX_new());
  std::size_t length = 0;
  if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_md5(), nullptr, key_.get()) != 1 ||
      EVP_DigestSignUpdate(context.get(), body.data(), body.size()) != 1 ||
      EVP_DigestSignFinal(context.get(), nullptr, &length) != 1) {
    return std::nullopt;
  }
  std::vector<unsigned char> signature(length);
  if (EVP_DigestSignFinal(context.get(), signature.data(), &length) != 1) {
    return std::nullopt;
  }
  // The Base64 filter writes lines of 64 characters, each ending in a line feed.
  UniqueBio chain(BIO_new(BIO_f_base64()));
  // Until BIO_push, the memory BIO is not part of the chain, so on failure it is freed on its own;
  // after the push the chain owns it.
  BIO* memory = BIO_new(BIO_s_mem());
  if (!chain || memory == nullptr) {
    BIO_free(memory);
    return std::nullopt;
  }
  BIO_push(chain.get(), memory);
  // BIO_flush makes the filter emit its last partial group and padding. For a 2048-bit key, the
  // 256 signature bytes become 344 Base64 characters: five lines of 64 and one of 24.
  if (BIO_write(chain.get(), signature.data(), static_cast<int>(length)) !=
          static_cast<int>(length) ||
      BIO_flush(chain.get()) != 1) {
    return std::nullopt;
  }
  // The body is copied unchanged, so the file begins with exactly the bytes that were signed.
  std::string file(body);
  file += kSignatureMarker;
  file += '\n';
  file += BioText(memory);
  return file;
}

// Written without encryption: no cipher and no pass phrase are given.
std::optional<std::string> ListSigner::PrivateKeyPem() const {
  UniqueBio memory(BIO_new(BIO_s_mem()));
  if (!memory || PEM_write_bio_PrivateKey(memory.get(), key_.get(), nullptr, nullptr, 0, nullptr,
                                          nullptr) != 1) {
    return std::nullopt;
  }
  return BioText(memory.get());
}

std::optional<std::string> ListSigner::PublicKeyPem() const {
  UniqueBio memory(BIO_new(BIO_s_mem()));
  if (!memory || PEM_write_bio_PUBKEY(memory.get(), key_.get()) != 1) {
    return std::nullopt;
  }
  return BioText(memory.get());
}

int ListSigner::Bits() const {
  return EVP_PKEY_get_bits(key_.get());
}

}  // namespace launcher::publish
