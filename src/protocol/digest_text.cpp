// The text form of a packed file's MD5 digest.
#include "protocol/digest_text.h"

namespace launcher {

bool IsDigestText(std::string_view text) {
  return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace launcher
