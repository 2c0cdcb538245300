#pragma once

#include <memory>
#include <string_view>

#include "protocol/signed_list_format.h"

// The check of a signed list's signature with the publisher's public key.

struct evp_pkey_st;

namespace launcher {

// Answers one question about a downloaded list: does it carry a valid signature
// of the publisher over its body?
//
// A signed file is a body of text lines, the marker line, and the signature in
// standard Base64 (lines of text up to the end of the file). The signature is
// RSA with PKCS#1 v1.5 padding over the MD5 digest of the body as a text-mode
// read delivers it: a carriage return directly before a line feed is dropped,
// and lines are read in pieces of at most 255 characters, each piece tested for
// the marker on its own.
//
// The verifier accepts only what the list readers will read the same way: the
// marker must be a line of its own (exactly the marker and a line feed), and
// everything after it must be the signature alone (Base64 and line breaks,
// exactly one RSA block). A file with text after the marker on its line, or
// with anything appended after the signature, is refused even when the
// signature itself matches the body, because a list reader would read the
// unsigned text as entries.
class SignatureVerifier {
 public:
  // The publisher's key compiled into the program.
  SignatureVerifier();
  // A PEM "PUBLIC KEY" block holding an RSA key of at most 2048 bits (the
  // signature buffer holds 256 bytes). Any other text leaves the verifier
  // without a key, and every Verify call then answers false.
  explicit SignatureVerifier(std::string_view publicKeyPem);
  ~SignatureVerifier();
  SignatureVerifier(const SignatureVerifier&) = delete;
  SignatureVerifier& operator=(const SignatureVerifier&) = delete;

  bool HasKey() const { return key_ != nullptr; }

  // True when the file at `path` carries a valid signature over its body; false
  // for every failure (no key, an empty path, a file that cannot be opened, no
  // marker, no or malformed signature, a body that differs from what was
  // signed). Reports nothing itself; keeps no state between calls, so it may
  // be called from any thread.
  [[nodiscard]] bool Verify(std::u16string_view path) const;

 private:
  struct KeyFree {
    void operator()(evp_pkey_st* key) const;
  };
  std::unique_ptr<evp_pkey_st, KeyFree> key_;
};

}  // namespace launcher
