#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

// Clips whose only oddity is their tags, made in the tests from plain clips: the metadata
// structures of each container that FFmpeg parses, with as many entries as a test asks for. Each
// tag's key is distinct ("K0000000", "K0000001", ...), since FFmpeg searches the keys stored before
// it for each.
namespace tessalin::tag_clips {

using Bytes = std::vector<std::uint8_t>;

// A Vorbis comment list, as FLAC blocks and Ogg comment headers hold it: the vendor string's
// length and the string, the count, then each comment's length and text ("K0000000=x").
Bytes vorbis_comments(std::size_t count, std::string_view vendor = "tagger");

// FLAC: `flac` with `blocks` (a type and a body each) after its STREAMINFO, then its own other
// blocks; the last block carries the flag.
struct FlacBlock {
    std::uint8_t type = 0;
    Bytes body;
};
Bytes flac_with_blocks(std::span<const std::uint8_t> flac, const std::vector<FlacBlock>& blocks);
// A PICTURE block's body: a front cover of `size` bytes of PNG.
Bytes flac_picture(std::size_t size);

// Ogg: the pages of one logical stream whose first `header_packets` packets are header packets
// (each page of them at granule position 0), with packet `index` among them replaced by `packet`
// and laced anew over pages of up to 255 segments, the other pages renumbered and their CRCs
// computed again; with `serial` the stream gets that serial number.
Bytes ogg_replacing_header(std::span<const std::uint8_t> ogg, std::size_t index, std::span<const std::uint8_t> packet,
                           std::optional<std::uint32_t> serial = std::nullopt);
// One Ogg page of the given lacing values and payload, its CRC computed.
Bytes ogg_page(std::uint8_t flags, std::uint64_t granule, std::uint32_t serial, std::uint32_t sequence,
               std::span<const std::uint8_t> lacing, std::span<const std::uint8_t> payload);
// Ogg's CRC of a page (its CRC field read as zeros), and the page's size.
std::uint32_t ogg_crc(std::span<const std::uint8_t> page);
std::size_t ogg_page_size(std::span<const std::uint8_t> ogg, std::size_t at);

// Matroska: an element of EBML, its size in as few bytes as it takes.
Bytes ebml(std::uint32_t id, std::span<const std::uint8_t> body);
// A one-second clip of 8 kHz mono 16-bit PCM silence in Matroska: the EBML header and a Segment
// of `before` (elements written before the Info), the Info, the Tracks, `middle`, one Cluster,
// then `after`. With `seek_to_after`, a SeekHead first points at `after`'s first element.
Bytes matroska(std::span<const std::uint8_t> before, std::span<const std::uint8_t> middle,
               std::span<const std::uint8_t> after, std::optional<std::uint32_t> seek_to_after = std::nullopt);
inline constexpr std::uint32_t kMatroskaTags = 0x1254C367;
inline constexpr std::uint32_t kMatroskaChapters = 0x1043A770;
inline constexpr std::uint32_t kMatroskaAttachments = 0x1941A469;
// `count` simple tags, chapters whose UIDs decrease, and one attached file of `size` bytes.
Bytes matroska_tags(std::size_t count);
Bytes matroska_chapters(std::size_t count);
Bytes matroska_attachment(std::size_t size);

// An ID3v2.4 tag of `frames` TXXX frames, with its footer where `footer` says so.
Bytes id3v2(std::size_t frames, bool footer = false);
// An APEv2 tag of `fields` items, with its header and its footer.
Bytes apev2(std::size_t fields);

// RIFF: `wav` with `chunk` appended behind its data, the RIFF size grown to hold it.
Bytes wav_appending(std::span<const std::uint8_t> wav, std::span<const std::uint8_t> chunk);
// A `cue ` chunk of `count` cue points, their ids decreasing (the order FFmpeg takes time
// over), and an `id3 ` chunk holding `tag`.
Bytes cue_chunk(std::size_t count);
Bytes id3_chunk(std::span<const std::uint8_t> tag);

// AIFF: `aiff` with its first chunk preceded by an `ID3 ` chunk holding `tag`.
Bytes aiff_with_id3(std::span<const std::uint8_t> aiff, std::span<const std::uint8_t> tag);

// CAF: `caf` with an `info` chunk of `count` entries after its description.
Bytes caf_with_info(std::span<const std::uint8_t> caf, std::size_t count);

// MP4: an MP4 box; an iTunes `----` item of a key and a text value; a cover item of `size` bytes;
// the movie's `udta` box holding a `meta` box with these items; and `m4a` (its movie box last)
// with `udta` in its movie box.
Bytes mp4_box(std::string_view type, std::span<const std::uint8_t> body);
Bytes itunes_item(std::string_view key, std::string_view value);
Bytes itunes_cover(std::size_t size);
Bytes itunes_udta(std::span<const std::uint8_t> items);
Bytes m4a_with_udta(std::span<const std::uint8_t> m4a, std::span<const std::uint8_t> udta);
// `count` iTunes items of distinct keys.
Bytes itunes_items(std::size_t count);

// `a` then `b`.
Bytes joined(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace tessalin::tag_clips
