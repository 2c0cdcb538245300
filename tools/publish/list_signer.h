#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

// The signing of list bodies with the publisher's private key.

struct evp_pkey_st;

namespace launcher::publish {

// Signs list bodies with the publisher's private key: RSA with PKCS#1 v1.5
// padding over the MD5 digest of the body, as the launcher verifies it.
class ListSigner {
 public:
  // Reads a PEM private key file; an RSA key of 1024 to 2048 bits. Nothing,
  // with the reason in `error`, when the file cannot be used.
  static std::optional<ListSigner> FromFile(const std::string& path, std::string& error);
  // A new RSA key of `bits` bits.
  static std::optional<ListSigner> Generate(int bits, std::string& error);

  ListSigner(ListSigner&&) noexcept;
  ListSigner& operator=(ListSigner&&) noexcept;
  ~ListSigner();

  // The whole signed file: the body (which must end in a line feed when it is
  // not empty), the marker line and the signature in standard Base64, in lines
  // of 64 characters. Nothing when the library fails.
  [[nodiscard]] std::optional<std::string> SignedFile(std::string_view body) const;

  // The key pair as PEM text (PKCS#8 private key, SubjectPublicKeyInfo public
  // key); nothing when the library fails.
  [[nodiscard]] std::optional<std::string> PrivateKeyPem() const;
  [[nodiscard]] std::optional<std::string> PublicKeyPem() const;
  int Bits() const;

 private:
  struct KeyFree {
    void operator()(evp_pkey_st* key) const;
  };
  explicit ListSigner(std::unique_ptr<evp_pkey_st, KeyFree> key);
  std::unique_ptr<evp_pkey_st, KeyFree> key_;
};

}  // namespace launcher::publish
