// The check of a signed list's signature with the publisher's public key.
#include "integrity/signature_verifier.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <array>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>

#include "integrity/public_key.h"
#include "support/line_readers.h"

namespace launcher {

namespace {

// The reference platform reads lists into a 256-byte buffer: a piece is one
// line or at most 255 characters of a longer one.
constexpr std::size_t kPieceLength = 255;
// The signature buffer: an RSA block of up to 2048 bits.
constexpr int kMaxSignatureBytes = 256;
// More Base64 text than any signature of that size needs (with line breaks).
constexpr std::size_t kMaxSignatureText = 4096;

struct BioFree {
  void operator()(BIO* bio) const { BIO_free_all(bio); }
};
using UniqueBio = std::unique_ptr<BIO, BioFree>;
struct MdCtxFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

bool IsBase64Character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

bool IsLineSpace(char c) {
  return c == '\n' || c == '\r' || c == ' ' || c == '\t';
}

// The text after the marker line must be a signature and nothing else: Base64
// characters and line breaks, "=" padding only at its end, whole groups of four.
bool IsCleanSignatureText(std::string_view text) {
  std::size_t characters = 0;
  std::size_t padding = 0;
  for (const char c : text) {
    if (IsLineSpace(c)) {
      continue;
    }
    if (c == '=') {
      ++padding;
    } else if (IsBase64Character(c) && padding == 0) {
      ++characters;
    } else {
      return false;
    }
  }
  return characters > 0 && padding <= 2 && (characters + padding) % 4 == 0;
}

// Decodes the signature text with OpenSSL's Base64 filter (line breaks
// expected) into `signature`; the count of bytes, or -1 when the text holds
// more than the buffer takes.
int DecodeSignature(std::string_view text,
                    std::array<unsigned char, kMaxSignatureBytes>& signature) {
  UniqueBio chain(BIO_new(BIO_f_base64()));
  BIO* source = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (!chain || source == nullptr) {
    BIO_free(source);
    return -1;
  }
  BIO_push(chain.get(), source);
  int count = 0;
  while (count < kMaxSignatureBytes) {
    const int got = BIO_read(chain.get(), signature.data() + count, kMaxSignatureBytes - count);
    if (got <= 0) {
      break;
    }
    count += got;
  }
  unsigned char extra = 0;
  if (count == kMaxSignatureBytes && BIO_read(chain.get(), &extra, 1) > 0) {
    return -1;
  }
  return count;
}

EVP_PKEY* ReadPublicKey(std::string_view pem) {
  if (pem.empty() || pem.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return nullptr;
  }
  UniqueBio memory(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!memory) {
    return nullptr;
  }
  EVP_PKEY* key = PEM_read_bio_PUBKEY(memory.get(), nullptr, nullptr, nullptr);
  if (key == nullptr) {
    return nullptr;
  }
  // Lists are signed with RSA; a larger key's signature would not fit.
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA ||
      EVP_PKEY_get_bits(key) > 8 * kMaxSignatureBytes) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return key;
}

}  // namespace

void SignatureVerifier::KeyFree::operator()(evp_pkey_st* key) const {
  EVP_PKEY_free(key);
}

SignatureVerifier::SignatureVerifier() : SignatureVerifier(EmbeddedPublicKeyPem()) {}

SignatureVerifier::SignatureVerifier(std::string_view publicKeyPem)
    : key_(ReadPublicKey(publicKeyPem)) {}

// OpenSSL 3 releases its global state by itself at exit; the clean-up calls of
// older releases are no-ops there and are not made.
SignatureVerifier::~SignatureVerifier() = default;

bool SignatureVerifier::Verify(std::u16string_view path) const {
  if (!key_ || path.empty()) {
    return false;
  }
  TextModeReader input(path, kPieceLength + 1);
  if (!input.IsOpen()) {
    return false;
  }
  const std::unique_ptr<EVP_MD_CTX, MdCtxFree> context(EVP_MD_CTX_new());
  if (!context ||
      EVP_DigestVerifyInit(context.get(), nullptr, EVP_md5(), nullptr, key_.get()) != 1) {
    return false;
  }

  bool atLineStart = true;
  bool markerFound = false;
  bool markerAlone = false;
  for (;;) {
    const std::optional<std::string> read = input.ReadLine();
    if (!read) {
      break;
    }
    const std::string& piece = *read;
    if (piece.compare(0, kSignatureMarker.size(), kSignatureMarker) == 0) {
      markerFound = true;
      markerAlone =
          atLineStart && piece.size() == kSignatureMarker.size() + 1 && piece.back() == '\n';
      break;
    }
    // Every byte of the piece is signed, a NUL included: text hidden behind a
    // NUL must not escape the signature.
    if (EVP_DigestVerifyUpdate(context.get(), piece.data(), piece.size()) != 1) {
      return false;
    }
    atLineStart = piece.back() == '\n';
  }
  if (!markerFound || !markerAlone) {
    return false;
  }

  std::string text;
  for (int c = input.Next(); c != EOF; c = input.Next()) {
    if (text.size() == kMaxSignatureText) {
      return false;
    }
    text.push_back(static_cast<char>(c));
  }
  if (!IsCleanSignatureText(text)) {
    return false;
  }
  std::array<unsigned char, kMaxSignatureBytes> signature{};
  const int count = DecodeSignature(text, signature);
  if (count <= 0) {
    return false;
  }
  return EVP_DigestVerifyFinal(context.get(), signature.data(), static_cast<std::size_t>(count)) ==
         1;
}

}  // namespace launcher
