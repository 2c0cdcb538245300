// The list-path encoding: each component as the Base64 variant, expanded and
// checked by the decoder.
#include "protocol/list_path.h"

#include "text/text.h"

namespace launcher {

namespace {

// Only the first 64 characters carry digit values. The "=" at the end is padding:
// Base64VariantEncode writes it itself, and the table reads it as 0.
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-=";
// No digit value reaches 255, so 255 marks a byte outside the alphabet.
constexpr std::uint8_t kNotAlphabet = 255;

constexpr std::array<std::uint8_t, 256> BuildTable() {
  std::array<std::uint8_t, 256> table{};
  for (auto& entry : table) {
    entry = kNotAlphabet;
  }
  for (std::size_t i = 0; i < 64; ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  // "=" decodes as zero bits, so "QQ==" becomes "A", NUL, NUL, and DecodeRun then stops at the
  // first NUL.
  table[static_cast<unsigned char>('=')] = 0;
  return table;
}

constexpr std::array<std::uint8_t, 256> kTable = BuildTable();

// True for the 64 digits and "="; any other byte, such as "." or "/", ends an encoded run.
bool InAlphabet(char c) {
  return kTable[static_cast<unsigned char>(c)] != kNotAlphabet;
}

struct DecodedRun {
  std::u16string text;
  bool unsafe = false;
};

// One encoded component: its bytes up to the first NUL, as UTF-16. A separator
// inside the bytes, or bytes after a NUL (which the conversion would hide), make
// the component unsafe.
DecodedRun DecodeRun(std::string_view run) {
  const std::string bytes = ListPathDecoder::Base64VariantDecode(run);
  DecodedRun out;
  const auto nul = bytes.find('\0');
  const std::string_view text =
      std::string_view(bytes).substr(0, nul == std::string::npos ? bytes.size() : nul);
  // Trailing NULs from "=" padding are allowed; only a non-NUL byte after the first NUL makes the
  // run unsafe.
  if (nul != std::string::npos && bytes.find_first_not_of('\0', nul) != std::string::npos) {
    out.unsafe = true;
  }
  // A decoded "/" or "\" would read as a separator once joined into the path, so it is refused
  // while the run is still one component.
  if (text.find_first_of("/\\") != std::string_view::npos) {
    out.unsafe = true;
  }
  out.text = Utf8ToUtf16(text);
  return out;
}

// Every component after an optional leading "./" must be a real name. An empty
// path names the patcher directory itself, which no list line may touch.
bool HasSafeComponents(std::u16string_view path) {
  if (path.empty() || path.front() == u'/') {
    return false;
  }
  if (path.substr(0, 2) == u"./") {
    path.remove_prefix(2);
  }
  for (;;) {
    const auto slash = path.find(u'/');
    const std::u16string_view component = path.substr(0, slash);
    if (component.empty() || component == u"." || component == u".." ||
        component.find_first_of(std::u16string_view(u"\\\0", 2)) != std::u16string_view::npos) {
      return false;
    }
    // A trailing separator leaves an empty last component and is refused, e.g. "./a/".
    if (slash == std::u16string_view::npos) {
      return true;
    }
    path.remove_prefix(slash + 1);
  }
}

}  // namespace

const std::array<std::uint8_t, 256>& ListPathDecoder::DecodingTable() {
  return kTable;
}

std::string ListPathDecoder::Base64VariantDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  // A byte outside the alphabet counts as 0 instead of failing. Example: "QUJD" gives 16, 20, 9
  // and 3, which make 4276803, which gives the bytes 65, 66, 67 ("ABC").
  for (std::size_t i = 0; i + 4 <= text.size(); i += 4) {
    std::uint32_t value = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const std::uint8_t digit = kTable[static_cast<unsigned char>(text[i + k])];
      value = value * 64u + (digit == kNotAlphabet ? 0u : digit);
    }
    out.push_back(static_cast<char>((value >> 16) & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
    out.push_back(static_cast<char>(value & 0xFF));
  }
  return out;
}

std::string ListPathDecoder::Base64VariantEncode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t value = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      value = value << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      // Emits n+1 digits and pads to four with "=": "A" becomes "QQ==".
      out.push_back(k <= n ? kAlphabet[(value >> (18 - 6 * k)) & 63] : '=');
    }
  }
  return out;
}

bool ListPathDecoder::ExpandListPath(std::string& path) {
  if (!path.empty() && path.front() == '/') {
    // One byte goes to the added "." and one to the NUL. A 350-byte "/..." path expands to 351
    // bytes and fits; a 351-byte one is refused.
    if (path.size() + 1 >= kExpandedCapacity) {
      return false;
    }
    path.insert(path.begin(), '.');
    // Keeps everything through the last "/": "/a/b" becomes "./a/b", which remembers "./a/".
    rememberedDirectory_ = path.substr(0, path.rfind('/') + 1);
    return true;
  }
  if (rememberedDirectory_.size() + path.size() >= kExpandedCapacity) {
    return false;
  }
  path.insert(0, rememberedDirectory_);
  return true;
}

ListPathStatus ListPathDecoder::DecodeListPath(std::string& encoded, std::u16string& wideOut) {
  wideOut.clear();
  // Both outputs are cleared first, so a kTooLong result leaves them empty.
  fileName_.clear();
  if (!ExpandListPath(encoded)) {
    return ListPathStatus::kTooLong;
  }
  bool unsafe = false;
  std::u16string lastRun;
  std::size_t runStart = 0;
  auto closeRun = [&](std::size_t end) {
    lastRun.clear();
    // An empty run, between two separators or before a leading ".", adds nothing and leaves
    // lastRun empty, so a path ending in "/" has an empty file name.
    if (end == runStart) {
      return;
    }
    DecodedRun run = DecodeRun(std::string_view(encoded).substr(runStart, end - runStart));
    unsafe = unsafe || run.unsafe;
    lastRun = std::move(run.text);
    wideOut += lastRun;
  };
  // Example: "./QQ==/QUJD" passes "." and "/" through and decodes "QQ==" to "A" and "QUJD" to
  // "ABC". The result is "./A/ABC", with file name "ABC".
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (InAlphabet(encoded[i])) {
      // The run so far plus a NUL must fit kRunCapacity, so a run of 399 characters passes and a
      // 400th refuses the path.
      if (i - runStart + 1 >= kRunCapacity) {
        wideOut.clear();
        return ListPathStatus::kTooLong;
      }
      continue;
    }
    closeRun(i);
    // A byte outside the alphabet is copied through as one UTF-16 unit of the same value.
    wideOut.push_back(static_cast<char16_t>(static_cast<unsigned char>(encoded[i])));
    runStart = i + 1;
  }
  closeRun(encoded.size());
  fileName_ = std::move(lastRun);
  if (unsafe || !HasSafeComponents(wideOut)) {
    return ListPathStatus::kUnsafe;
  }
  return ListPathStatus::kOk;
}

}  // namespace launcher
