// MD5 digests of buffers and files, given as digest text.
#include "integrity/md5_digest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <span>
#include <vector>

#include "platform/file.h"

namespace launcher {

namespace {

constexpr std::size_t kBlock = 8192;

// Share done in percent, cut toward zero, never above 100 (a file that grew
// while it was read).
std::int32_t Percent(std::uint64_t done, std::uint64_t total) {
  if (total == 0) {
    return 100;
  }
  const double share = static_cast<double>(done) / static_cast<double>(total) * 100.0;
  return static_cast<std::int32_t>(std::min(share, 100.0));
}

// Reads a file in blocks of 8192 bytes, as a stdio stream read with that
// block size does: only the last block (at the end of the file or at a read
// error) is short. The system is asked for larger pieces.
class BlockReader {
 public:
  // Opens a regular file; a FIFO in its place must not hang the worker, so the
  // open does not block and anything but a regular file fails.
  explicit BlockReader(std::u16string_view path)
      : file_(platform::File::OpenRegularForReading(path)) {
    if (const auto size = file_.Size()) {
      size_ = *size;
      buffer_.resize(kReadAhead);
    } else {
      file_.Close();
    }
  }

  bool IsOpen() const { return file_.IsOpen(); }
  std::uint64_t Size() const { return size_; }

  // The next block: kBlock bytes, or fewer at the end.
  std::span<const std::uint8_t> NextBlock() {
    if (end_ - start_ < kBlock && !atEnd_) {
      std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(start_),
                buffer_.begin() + static_cast<std::ptrdiff_t>(end_), buffer_.begin());
      end_ -= start_;
      start_ = 0;
      while (end_ < kBlock && !atEnd_) {
        const auto got = file_.Read(buffer_.data() + end_, buffer_.size() - end_);
        if (!got || *got == 0) {
          atEnd_ = true;  // a read error ends the reading like the end of the file
          break;
        }
        end_ += *got;
      }
    }
    const std::size_t length = std::min(kBlock, end_ - start_);
    const std::span<const std::uint8_t> block(buffer_.data() + start_, length);
    start_ += length;
    return block;
  }

 private:
  static constexpr std::size_t kReadAhead = 1 << 17;
  platform::File file_;
  std::uint64_t size_ = 0;
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool atEnd_ = false;
};

}  // namespace

void Md5Digest::ContextFree::operator()(evp_md_ctx_st* context) const {
  EVP_MD_CTX_free(context);
}

Md5Digest::Md5Digest() : context_(EVP_MD_CTX_new()) {
  if (context_ && EVP_DigestInit_ex(context_.get(), EVP_md5(), nullptr) != 1) {
    context_.reset();
  }
}

Md5Digest::~Md5Digest() = default;

void Md5Digest::Update(const void* data, std::size_t length) {
  if (context_ && length > 0) {
    EVP_DigestUpdate(context_.get(), data, length);
  }
}

const std::uint8_t* Md5Digest::Finish() {
  if (context_) {
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_.get(), digest_.data(), &length);
  }
  return digest_.data();
}

char* Md5Digest::HexText(char* out, std::size_t& capacity) const {
  if (out == nullptr || capacity <= kTextLength) {
    return nullptr;
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < digest_.size(); ++i) {
    out[2 * i] = kDigits[digest_[i] >> 4];
    out[2 * i + 1] = kDigits[digest_[i] & 0x0F];
  }
  out[kTextLength] = '\0';
  capacity = kTextLength;
  return out;
}

std::string Md5Digest::HexText() const {
  std::array<char, kTextLength + 1> text{};
  std::size_t capacity = text.size();
  HexText(text.data(), capacity);
  return std::string(text.data(), kTextLength);
}

std::string Md5OfFile(std::u16string_view path, const DigestProgress& progress) {
  const auto report = [&](std::int32_t percent) {
    if (progress) {
      progress(percent);
    }
  };
  Md5Digest digest;
  BlockReader reader(path);
  if (reader.IsOpen()) {
    report(0);
    std::uint64_t total = 0;
    for (;;) {
      const std::span<const std::uint8_t> block = reader.NextBlock();
      digest.Update(block.data(), block.size());
      total += block.size();
      report(Percent(total, reader.Size()));
      if (block.size() < kBlock) {
        break;
      }
    }
    report(100);
  }
  digest.Finish();
  return digest.HexText();
}

std::string Md5OfBuffer(const std::uint8_t* data, std::size_t count,
                        const DigestProgress& progress) {
  const auto report = [&](std::int32_t percent) {
    if (progress) {
      progress(percent);
    }
  };
  report(0);
  Md5Digest digest;
  std::size_t fed = 0;
  while (count - fed > kBlock) {
    digest.Update(data + fed, kBlock);
    fed += kBlock;
    report(Percent(fed, count));
  }
  digest.Update(data + fed, count - fed);
  digest.Finish();
  report(100);
  return digest.HexText();
}

}  // namespace launcher
