// Reading the fields of an HTTP answer's header block.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace launcher {

// Whether `status` sends the client elsewhere (301, 302, 303, 307, 308).
bool IsRedirect(std::int32_t status);

// The value of the first header line called `name` (any case: HTTP/2 sends
// names in lower case) in a raw block, without the blanks around it.
std::optional<std::string_view> HeaderValue(std::string_view block, std::string_view name);

// First byte position of a Content-Range value "bytes A-B/C".
std::optional<std::uint64_t> ContentRangeStart(std::string_view value);

}  // namespace launcher
