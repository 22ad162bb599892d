#!/usr/bin/env python3
"""Writes one-second clips whose only oddity is their tags, for clip_limit_bench: lists that FFmpeg
stores each tag of after a search through those before it (some in one step that no read callback
interrupts), pictures and attachments it would read whole. The loader hides them all from FFmpeg.

usage: make_tag_clips.py <ffmpeg> <output folder> [count...]

For each count N (default 20000 40000 80000 160000) it writes:
  flac_comments_N.flac     a FLAC comment block of N comments
  ogg_comments_N.ogg       an Ogg Vorbis comment header of N comments
  opus_comments_N.opus, speex_comments_N.spx, flac_comments_N.oga
                           the comment header of Ogg Opus and Speex, the comment block of FLAC in Ogg
  chained_comments_N.ogg   a plain Ogg Vorbis link, then one with a comment header of N comments
  mka_tags_N.mka           Matroska Tags of N simple tags
  mka_chapters_N.mka       Matroska Chapters of N chapters, their UIDs decreasing
  id3_N.{mp3,flac,ogg,aac,wav}  an ID3v2 tag of N TXXX frames with distinct descriptions before
                           the clip (one of more than 1 MiB makes FFmpeg take any of them for MP3)
  wav_list_N.wav, wav_cue_N.wav, wav_id3_N.wav
                           a WAV LIST of N INFO tags, a cue chunk of N points (ids decreasing),
                           an id3 chunk of N frames
  aiff_id3_N.aiff          an AIFF ID3 chunk of N frames
  caf_info_N.caf           a CAF info chunk of N entries
  m4a_items_N.m4a          N iTunes ---- items in an M4A movie's metadata
  ape_N.{aac,mp3}          an APEv2 tag of N items at the end of ADTS and MP3 (N at most 65536)
and once: flac_pictures_2000.flac (2,000 PICTURE blocks of 1 KB), mka_attachment_40MB.mka, and
ogg_comments_16MiB.ogg (a comment header of 16 MiB); and the clips they are made from (base.*,
mka_plain.mka). Then, one file per run:
  build/bin/clip_limit_bench <output folder>/flac_comments_80000.flac
"""
import os
import struct
import subprocess
import sys


def tone(ffmpeg, path, *options):
    subprocess.run([ffmpeg, "-nostdin", "-y", "-loglevel", "error", "-f", "lavfi",
                    "-i", "aevalsrc=0.5*sin(2*PI*440*t):s=8000:d=1", *options, path], check=True)
    with open(path, "rb") as f:
        return f.read()


def key(i):
    return "K%07d" % i


# FLAC: the stream marker, STREAMINFO, then a VORBIS_COMMENT block in place of the encoder's.
def flac_with_comments(base, count):
    body = vorbis_comments(count)
    assert len(body) < 1 << 24, "a FLAC metadata block holds at most 16 MiB"
    at, blocks = 4, []
    while True:
        header = base[at]
        length = int.from_bytes(base[at + 1:at + 4], "big")
        kind = header & 0x7f
        if kind != 4:
            blocks.append((kind, base[at + 4:at + 4 + length]))
        at += 4 + length
        if header & 0x80:
            break
    blocks.insert(1, (4, body))
    out = bytearray(b"fLaC")
    for n, (kind, data) in enumerate(blocks):
        out.append(kind | (0x80 if n == len(blocks) - 1 else 0))
        out += len(data).to_bytes(3, "big") + data
    return bytes(out) + base[at:]


# Ogg: pages, their CRC (polynomial 0x04c11db7, not reflected, from 0).
CRC_TABLE = []
for byte in range(256):
    crc = byte << 24
    for _ in range(8):
        crc = ((crc << 1) ^ 0x04c11db7) if crc & 0x80000000 else crc << 1
    CRC_TABLE.append(crc & 0xffffffff)


def ogg_crc(data):
    crc = 0
    for b in data:
        crc = ((crc << 8) & 0xffffffff) ^ CRC_TABLE[(crc >> 24) ^ b]
    return crc


def ogg_pages(data):
    at = 0
    while at < len(data):
        assert data[at:at + 4] == b"OggS"
        segments = data[at + 26]
        table = data[at + 27:at + 27 + segments]
        size = 27 + segments + sum(table)
        yield data[at:at + size]
        at += size


def ogg_page(header_type, granule, serial, sequence, segments, payload):
    page = bytearray(b"OggS" + bytes([0, header_type]) + struct.pack("<qIII", granule, serial, sequence, 0)
                     + bytes([len(segments)]) + bytes(segments) + payload)
    page[22:26] = struct.pack("<I", ogg_crc(page))
    return bytes(page)


def ogg_replacing_header(base, packet, serial=None):
    """The first packet after the identification header replaced, the header packets laced anew."""
    pages = list(ogg_pages(base))
    serial = struct.unpack("<I", pages[0][14:18])[0] if serial is None else serial
    packets, current, rest = [], b"", 1
    for rest, page in enumerate(pages[1:], start=1):
        if struct.unpack("<q", page[6:14])[0] != 0:
            break
        segments = page[26]
        at = 27 + segments
        for lace in page[27:27 + segments]:
            current += page[at:at + lace]
            at += lace
            if lace < 255:
                packets.append(current)
                current = b""
    else:
        rest = len(pages)
    packets[0] = packet
    first = bytearray(pages[0])
    first[14:18] = struct.pack("<I", serial)
    first[22:26] = b"\0\0\0\0"
    first[22:26] = struct.pack("<I", ogg_crc(first))
    out, sequence = [bytes(first)], 1
    lacing = []
    for p in packets:
        lacing += [255] * (len(p) // 255) + [len(p) % 255]
    payload = b"".join(packets)
    continued = False
    while lacing:
        segments, lacing = lacing[:255], lacing[255:]
        size = sum(segments)
        out.append(ogg_page(0x01 if continued else 0, 0, serial, sequence, segments, payload[:size]))
        payload = payload[size:]
        continued = segments[-1] == 255
        sequence += 1
    for page in pages[rest:]:
        page = bytearray(page)
        page[14:18] = struct.pack("<I", serial)
        page[18:22] = struct.pack("<I", sequence)
        page[22:26] = b"\0\0\0\0"
        page[22:26] = struct.pack("<I", ogg_crc(page))
        out.append(bytes(page))
        sequence += 1
    return b"".join(out)


def vorbis_comments(count):
    comments = b"".join(struct.pack("<I", len(c)) + c for c in (("%s=x" % key(i)).encode() for i in range(count)))
    return struct.pack("<I", 7) + b"crafted" + struct.pack("<I", count) + comments


def ogg_with_comments(base, count):
    return ogg_replacing_header(base, b"\x03vorbis" + vorbis_comments(count) + b"\x01")


# Matroska: EBML elements, each size and number in as few bytes as it takes.
def element(ident, *parts):
    body = b"".join(parts)
    width = 1
    while len(body) >= (1 << (7 * width)) - 1:
        width += 1
    size = (1 << (7 * width) | len(body)).to_bytes(width, "big")
    return ident.to_bytes((ident.bit_length() + 7) // 8, "big") + size + body


def uint(ident, value):
    return element(ident, value.to_bytes(max(1, (value.bit_length() + 7) // 8), "big"))


def text(ident, value):
    return element(ident, value.encode())


def matroska(extra):
    header = element(0x1A45DFA3, uint(0x4286, 1), uint(0x42F7, 1), uint(0x42F2, 4), uint(0x42F3, 8),
                     text(0x4282, "matroska"), uint(0x4287, 4), uint(0x4285, 2))
    info = element(0x1549A966, uint(0x2AD7B1, 1000000), text(0x4D80, "crafted"), text(0x5741, "crafted"))
    audio = element(0xE1, element(0xB5, struct.pack(">d", 8000.0)), uint(0x9F, 1), uint(0x6264, 16))
    track = element(0xAE, uint(0xD7, 1), uint(0x73C5, 1), uint(0x83, 2), text(0x86, "A_PCM/INT/LIT"), audio)
    tracks = element(0x1654AE6B, track)
    blocks = [element(0xA3, b"\x81" + struct.pack(">h", 125 * i) + b"\x80" + bytes(2000)) for i in range(8)]
    cluster = element(0x1F43B675, uint(0xE7, 0), *blocks)
    return header + element(0x18538067, info, tracks, extra, cluster)


def mka_tags(count):
    simple = b"".join(element(0x67C8, text(0x45A3, key(i)), text(0x4487, "x")) for i in range(count))
    return matroska(element(0x1254C367, element(0x7373, element(0x63C0), simple)))


def mka_chapters(count):
    atoms = b"".join(element(0xB6, uint(0x73C4, count - i), uint(0x91, i * 1000)) for i in range(count))
    return matroska(element(0x1043A770, element(0x45B9, atoms)))


# ID3v2.4: syncsafe sizes.
def syncsafe(value):
    return bytes([(value >> 21) & 0x7f, (value >> 14) & 0x7f, (value >> 7) & 0x7f, value & 0x7f])


def id3(count):
    frames = b"".join(b"TXXX" + syncsafe(len(body)) + b"\x00\x00" + body
                      for body in (b"\x00" + key(i).encode() + b"\x00x" for i in range(count)))
    return b"ID3\x04\x00\x00" + syncsafe(len(frames)) + frames


def mka_attachment(size):
    attached = element(0x61A7, text(0x466E, "cover.png"), text(0x4660, "image/png"), element(0x465C, bytes(size)),
                       uint(0x46AE, 1))
    return matroska(element(0x1941A469, attached))


def flac_with_pictures(base, count, size):
    picture = struct.pack(">II", 3, 9) + b"image/png" + struct.pack(">IIIIII", 0, 1, 1, 24, 0, size) + bytes(size)
    at, blocks = 4, []
    while True:
        header = base[at]
        length = int.from_bytes(base[at + 1:at + 4], "big")
        blocks.append((header & 0x7f, base[at + 4:at + 4 + length]))
        at += 4 + length
        if header & 0x80:
            break
    blocks += [(6, picture)] * count
    out = bytearray(b"fLaC")
    for n, (kind, data) in enumerate(blocks):
        out.append(kind | (0x80 if n == len(blocks) - 1 else 0))
        out += len(data).to_bytes(3, "big") + data
    return bytes(out) + base[at:]


# RIFF, AIFF and CAF chunks; MP4 boxes.
def riff_appending(wav, chunk):
    wav = wav + (b"\0" if len(wav) % 2 else b"") + chunk
    return wav[:4] + struct.pack("<I", len(wav) - 8) + wav[8:]


def info_list(count):
    tags = b"".join(b"".join(chr(65 + (i // 26 ** k) % 26).encode() for k in range(4)) + struct.pack("<I", 2) + b"x\0"
                    for i in range(count))
    return b"LIST" + struct.pack("<I", 4 + len(tags)) + b"INFO" + tags


def cue_chunk(count):
    points = b"".join(struct.pack("<II", count - i, i) + b"data" + struct.pack("<III", 0, 0, i) for i in range(count))
    return b"cue " + struct.pack("<II", 4 + len(points), count) + points


def id3_chunk(tag, name=b"id3 ", big=False):
    return name + struct.pack(">I" if big else "<I", len(tag)) + tag + (b"\0" if len(tag) % 2 else b"")


def aiff_with_id3(aiff, tag):
    chunk = id3_chunk(tag, b"ID3 ", True)
    out = aiff[:12] + chunk + aiff[12:]
    return out[:4] + struct.pack(">I", len(out) - 8) + out[8:]


def caf_with_info(caf, count):
    entries = b"".join(key(i).encode() + b"\0x\0" for i in range(count))
    body = struct.pack(">I", count) + entries
    return caf[:52] + b"info" + struct.pack(">q", len(body)) + body + caf[52:]


def box(kind, *parts):
    body = b"".join(parts)
    return struct.pack(">I", 8 + len(body)) + kind + body


def m4a_with_items(m4a, count):
    items = b"".join(box(b"----", box(b"mean", b"\0\0\0\0com.apple.iTunes"), box(b"name", b"\0\0\0\0" + key(i).encode()),
                         box(b"data", struct.pack(">II", 1, 0) + b"x")) for i in range(count))
    udta = box(b"udta", box(b"meta", b"\0\0\0\0", box(b"hdlr", b"\0" * 8 + b"mdirappl" + b"\0" * 9), box(b"ilst", items)))
    at = 0
    while True:
        size = struct.unpack(">I", m4a[at:at + 4])[0]
        if m4a[at + 4:at + 8] == b"moov":
            assert at + size == len(m4a), "the movie box does not come last"
            return m4a[:at] + struct.pack(">I", size + len(udta)) + m4a[at + 4:] + udta
        at += size


def ape(count):
    items = b"".join(struct.pack("<II", 1, 0) + key(i).encode() + b"\0x" for i in range(count))
    frame = lambda flags: b"APETAGEX" + struct.pack("<IIII", 2000, len(items) + 32, count, flags) + bytes(8)
    return frame(0xA0000000) + items + frame(0x80000000)


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    ffmpeg, out = sys.argv[1], sys.argv[2]
    counts = [int(c) for c in sys.argv[3:]] or [20000, 40000, 80000, 160000]
    os.makedirs(out, exist_ok=True)
    bases = {}
    for ext, options in (("flac", ["-c:a", "flac"]), ("ogg", ["-c:a", "libvorbis"]), ("mp3", ["-c:a", "libmp3lame"]),
                         ("aac", ["-c:a", "aac", "-f", "adts"]), ("wav", ["-c:a", "pcm_s16le"]),
                         ("opus", ["-c:a", "libopus"]), ("spx", ["-c:a", "libspeex"]), ("oga", ["-c:a", "flac", "-f", "ogg"]),
                         ("aiff", ["-c:a", "pcm_s16be"]), ("caf", ["-c:a", "pcm_s16le"]), ("m4a", ["-c:a", "aac"])):
        bases[ext] = tone(ffmpeg, os.path.join(out, "base." + ext), *options)
    # A second Vorbis link of another serial number.
    link = ogg_replacing_header(bases["ogg"], b"\x03vorbis" + vorbis_comments(1) + b"\x01", 0x5eed)
    files = {"mka_plain.mka": matroska(b""),  # the Matroska clip without a list
             "chained_plain.ogg": bases["ogg"] + link,
             "flac_pictures_2000.flac": flac_with_pictures(bases["flac"], 2000, 1000),
             "mka_attachment_40MB.mka": mka_attachment(40000000),
             "ogg_comments_16MiB.ogg": ogg_with_comments(bases["ogg"], 1150000)}
    for n in counts:
        comments = vorbis_comments(n)
        files["flac_comments_%d.flac" % n] = flac_with_comments(bases["flac"], n)
        files["ogg_comments_%d.ogg" % n] = ogg_with_comments(bases["ogg"], n)
        files["opus_comments_%d.opus" % n] = ogg_replacing_header(bases["opus"], b"OpusTags" + comments)
        files["speex_comments_%d.spx" % n] = ogg_replacing_header(bases["spx"], comments)
        files["flac_comments_%d.oga" % n] = ogg_replacing_header(bases["oga"], bytes([0x84]) + len(comments).to_bytes(3, "big") + comments)
        files["chained_comments_%d.ogg" % n] = bases["ogg"] + ogg_replacing_header(
            bases["ogg"], b"\x03vorbis" + comments + b"\x01", 0x5eed)
        files["mka_tags_%d.mka" % n] = mka_tags(n)
        files["mka_chapters_%d.mka" % n] = mka_chapters(n)
        tag = id3(n)
        for ext in ("mp3", "flac", "ogg", "aac", "wav"):
            files["id3_%d.%s" % (n, ext)] = tag + bases[ext]
        files["wav_list_%d.wav" % n] = riff_appending(bases["wav"], info_list(n))
        files["wav_cue_%d.wav" % n] = riff_appending(bases["wav"], cue_chunk(n))
        files["wav_id3_%d.wav" % n] = riff_appending(bases["wav"], id3_chunk(tag))
        files["aiff_id3_%d.aiff" % n] = aiff_with_id3(bases["aiff"], tag)
        files["caf_info_%d.caf" % n] = caf_with_info(bases["caf"], n)
        files["m4a_items_%d.m4a" % n] = m4a_with_items(bases["m4a"], n)
        if n <= 65536:
            files["ape_%d.aac" % n] = bases["aac"] + ape(n)
            files["ape_%d.mp3" % n] = bases["mp3"] + ape(n)
    for name, data in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
        print("%s: %d bytes" % (name, len(data)))


if __name__ == "__main__":
    main()
