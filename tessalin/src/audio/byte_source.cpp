/*
 * Serves FFmpeg's read and seek callbacks from a stdio file or an owned byte vector, within a
 * window that narrow sets, and lays the overlay over each read. position_ counts from the window's
 * start, and each seek keeps the file's own offset at start_ + position_, so read needs no seek of
 * its own. Failures come back as negative AVERROR codes: errno turned into one, or EIO when errno
 * is unset.
 */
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

std::int64_t ByteSource::whole_size() {
    if (!file_) return static_cast<std::int64_t>(bytes_.size());
    // Measure by seeking to the end, then restore the position.
    if (std::fseek(file_.get(), 0, SEEK_END) != 0) return error_from_errno();
    const long end = std::ftell(file_.get());
    if (end < 0) return error_from_errno();
    // The restored offset is the window's start plus position_, so the next fread goes on where
    // the stream was.
    if (std::fseek(file_.get(), static_cast<long>(start_ + position_), SEEK_SET) != 0) return error_from_errno();
    return end;
}

int ByteSource::read(std::uint8_t* buffer, int size) {
    if (size <= 0) return 0;
    std::int64_t wanted = size;
    // A read stops at the window's end: with end_ 100, start_ 20 and position_ 70, at most 10
    // bytes are read.
    if (end_ >= 0) wanted = std::min(wanted, end_ - (start_ + position_));
    if (wanted <= 0) return AVERROR_EOF;
    std::int64_t count = 0;
    if (file_) {
        errno = 0;
        count = static_cast<std::int64_t>(std::fread(buffer, 1, static_cast<std::size_t>(wanted), file_.get()));
        if (count == 0) return std::ferror(file_.get()) ? error_from_errno() : AVERROR_EOF;
    } else {
        const auto total = static_cast<std::int64_t>(bytes_.size());
        const std::int64_t at = start_ + position_;
        if (at >= total) return AVERROR_EOF;
        count = std::min(wanted, total - at);
        std::memcpy(buffer, bytes_.data() + at, static_cast<std::size_t>(count));
    }
    // The overlay is given window positions, not file offsets.
    overlay_.apply(buffer, position_, count);
    position_ += count;
    return static_cast<int>(count);
}

std::int64_t ByteSource::seek(std::int64_t offset, int whence) {
    whence &= ~AVSEEK_FORCE;
    std::int64_t size = 0;
    if (whence == AVSEEK_SIZE || whence == SEEK_END) {
        const std::int64_t whole = end_ >= 0 ? end_ : whole_size();
        if (whole < 0) return whole;
        // The window's size, taken as 0 when start_ lies past the end of the file.
        size = std::max<std::int64_t>(whole - start_, 0);
    }
    std::int64_t target = 0;
    switch (whence) {
        case AVSEEK_SIZE: return size;
        case SEEK_SET: target = offset; break;
        case SEEK_CUR: target = position_ + offset; break;
        case SEEK_END: target = size + offset; break;
        default: return AVERROR(EINVAL);
    }
    // A target past the end is kept, and the next read answers AVERROR_EOF; only a negative target
    // is refused.
    if (target < 0) return AVERROR(EINVAL);
    if (file_ && std::fseek(file_.get(), static_cast<long>(start_ + target), SEEK_SET) != 0) return error_from_errno();
    position_ = target;
    return target;
}

void ByteSource::narrow(std::int64_t start, std::int64_t end) {
    // Both bounds are relative to the current window: a window starting at 100, narrowed with (8,
    // 50), becomes 108 to 150, clipped to any end it had, and an end before the start leaves it
    // empty.
    const std::int64_t from = start_ + std::max<std::int64_t>(start, 0);
    std::int64_t to = std::max(from, start_ + end);
    if (end_ >= 0) to = std::max(from, std::min(to, end_));
    start_ = from;
    end_ = to;
    position_ = 0;
    // This moves the file to the new start, so the next read begins there.
    seek(0, SEEK_SET);
}

}  // namespace tessalin
