#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace launcher::testing {

// The test-only key pair that signs the test lists (its public half is the
// key compiled into test builds).
std::filesystem::path TestPrivateKeyPath();

// The encoded list path of a relative UTF-8 path: "/" and each component in
// the lists' Base64 variant.
std::string EncodedListPath(std::string_view relativePath);

// A signed list: `body`, the marker line, the signature by the test key.
std::string SignedListText(std::string_view body);
// The standard Base64 text (64-character lines) of the RSA-MD5 signature of
// `body` by the PEM private key at `privateKey`.
std::string SignatureText(const std::filesystem::path& privateKey, std::string_view body);

}  // namespace launcher::testing
