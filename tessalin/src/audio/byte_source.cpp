#include "audio/byte_source.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
}

namespace tessalin {

namespace {
int error_from_errno() { return errno != 0 ? AVERROR(errno) : AVERROR(EIO); }
// FFmpeg reads through a small buffer of its own (see load_audio); the file is read from the
// system in larger pieces.
constexpr std::size_t kFileBufferSize = 65536;

}  // namespace

ByteSource::ByteSource(platform::CFile file) : file_(std::move(file)) {
    if (file_) std::setvbuf(file_.get(), nullptr, _IOFBF, kFileBufferSize);
}

int ByteSource::read(std::uint8_t* buffer, int size) {
    if (size <= 0) return 0;
    if (file_) {
        errno = 0;
        std::size_t count = std::fread(buffer, 1, static_cast<std::size_t>(size), file_.get());
        if (count == 0) return std::ferror(file_.get()) ? error_from_errno() : AVERROR_EOF;
        apply_blanks(buffer, position_, static_cast<std::int64_t>(count));
        position_ += static_cast<std::int64_t>(count);
        return static_cast<int>(count);
    }
    const auto total = static_cast<std::int64_t>(bytes_.size());
    if (position_ >= total) return AVERROR_EOF;
    const std::int64_t count = std::min<std::int64_t>(size, total - position_);
    std::memcpy(buffer, bytes_.data() + position_, static_cast<std::size_t>(count));
    apply_blanks(buffer, position_, count);
    position_ += count;
    return static_cast<int>(count);
}

std::int64_t ByteSource::seek(std::int64_t offset, int whence) {
    whence &= ~AVSEEK_FORCE;
    std::int64_t size = 0;
    if (file_) {
        if (whence == AVSEEK_SIZE || whence == SEEK_END) {
            // Measure by seeking to the end, then restore the position.
            if (std::fseek(file_.get(), 0, SEEK_END) != 0) return error_from_errno();
            long end = std::ftell(file_.get());
            if (end < 0) return error_from_errno();
            size = end;
            if (std::fseek(file_.get(), static_cast<long>(position_), SEEK_SET) != 0) return error_from_errno();
        }
    } else {
        size = static_cast<std::int64_t>(bytes_.size());
    }
    std::int64_t target = 0;
    switch (whence) {
        case AVSEEK_SIZE: return size;
        case SEEK_SET: target = offset; break;
        case SEEK_CUR: target = position_ + offset; break;
        case SEEK_END: target = size + offset; break;
        default: return AVERROR(EINVAL);
    }
    if (target < 0) return AVERROR(EINVAL);
    if (file_ && std::fseek(file_.get(), static_cast<long>(target), SEEK_SET) != 0) return error_from_errno();
    position_ = target;
    return target;
}

void ByteSource::blank(std::int64_t offset, std::int64_t length) {
    if (offset >= 0 && length > 0) blanks_.push_back({offset, length});
}

void ByteSource::apply_blanks(std::uint8_t* buffer, std::int64_t start, std::int64_t count) const {
    for (const Range& range : blanks_) {
        const std::int64_t from = std::max(range.offset, start);
        const std::int64_t to = std::min(range.offset + range.length, start + count);
        if (from < to) std::memset(buffer + (from - start), 0, static_cast<std::size_t>(to - from));
    }
}

}  // namespace tessalin
