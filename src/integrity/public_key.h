#pragma once

#include <string_view>

// The publisher's public key compiled into the program.
namespace launcher {

// The publisher's public key compiled into the program: the PEM text of the
// file named by the build option LAUNCHER_PUBLIC_KEY_FILE (by default the
// test-only key under tests/keys/, which must never sign a release).
std::string_view EmbeddedPublicKeyPem();

}  // namespace launcher
