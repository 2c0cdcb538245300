// The publisher's public key compiled into the program.
#include "integrity/public_key.h"

#include <cstddef>

namespace launcher {

namespace embedded {
extern const unsigned char kPublicKeyPem[];
extern const std::size_t kPublicKeyPemSize;
}  // namespace embedded

std::string_view EmbeddedPublicKeyPem() {
  return {reinterpret_cast<const char*>(embedded::kPublicKeyPem), embedded::kPublicKeyPemSize};
}

}  // namespace launcher
