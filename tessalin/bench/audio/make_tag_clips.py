#!/usr/bin/env python3
"""Writes one-second clips whose headers hold long tag lists, for clip_limit_bench: FFmpeg stores
each list in one step that no read callback interrupts, each tag after a search through those
before it.

usage: make_tag_clips.py <ffmpeg> <output folder> [count...]

For each count N (default 20000 40000 80000 160000) it writes:
  flac_comments_N.flac     a FLAC comment block of N comments
  ogg_comments_N.ogg       an Ogg Vorbis comment header of N comments
  mka_tags_N.mka           Matroska Tags of N simple tags
  mka_chapters_N.mka       Matroska Chapters of N chapters, their UIDs decreasing
  id3_N.{mp3,flac,ogg,aac,wav}  an ID3v2 tag of N TXXX frames with distinct descriptions before
                           the clip (only while the tag fits the first MiB, which FFmpeg reads
                           whole to recognize the file)
and the clips they are made from (base.*, mka_plain.mka). Then, one file per run:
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
    comments = b"".join(struct.pack("<I", len(c)) + c for c in (("%s=x" % key(i)).encode() for i in range(count)))
    body = struct.pack("<I", 7) + b"crafted" + struct.pack("<I", count) + comments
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


def ogg_with_comments(base, count):
    pages = list(ogg_pages(base))
    serial = struct.unpack("<I", pages[0][14:18])[0]
    # The comment and setup headers: the packets of the pages after the first, up to the page
    # that ends the setup header (the header pages' granule positions are 0).
    packets, current, rest = [], b"", 1
    for rest, page in enumerate(pages[1:], start=1):
        segments = page[26]
        table = page[27:27 + segments]
        at = 27 + segments
        for lace in table:
            current += page[at:at + lace]
            at += lace
            if lace < 255:
                packets.append(current)
                current = b""
        if len(packets) == 2 and not current:
            rest += 1
            break
    setup = packets[1]
    comments = b"".join(struct.pack("<I", len(c)) + c for c in (("%s=x" % key(i)).encode() for i in range(count)))
    comment = b"\x03vorbis" + struct.pack("<I", 7) + b"crafted" + struct.pack("<I", count) + comments + b"\x01"
    out, sequence = [pages[0]], 1
    # Both packets laced over pages of at most 255 segments, the last page ending with the setup.
    lacing = []
    for packet in (comment, setup):
        lacing += [255] * (len(packet) // 255) + [len(packet) % 255]
    payload = comment + setup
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
        page[18:22] = struct.pack("<I", sequence)
        page[22:26] = b"\0\0\0\0"
        page[22:26] = struct.pack("<I", ogg_crc(page))
        out.append(bytes(page))
        sequence += 1
    return b"".join(out)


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
    frames = b""
    for i in range(count):
        body = b"\x00" + key(i).encode() + b"\x00x"
        frames += b"TXXX" + syncsafe(len(body)) + b"\x00\x00" + body
    return b"ID3\x04\x00\x00" + syncsafe(len(frames)) + frames


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    ffmpeg, out = sys.argv[1], sys.argv[2]
    counts = [int(c) for c in sys.argv[3:]] or [20000, 40000, 80000, 160000]
    os.makedirs(out, exist_ok=True)
    bases = {}
    for ext, options in (("flac", ["-c:a", "flac"]), ("ogg", ["-c:a", "libvorbis"]), ("mp3", ["-c:a", "libmp3lame"]),
                         ("aac", ["-c:a", "aac", "-f", "adts"]), ("wav", ["-c:a", "pcm_s16le"])):
        bases[ext] = tone(ffmpeg, os.path.join(out, "base." + ext), *options)
    files = {"mka_plain.mka": matroska(b"")}  # the Matroska clip without a list
    for n in counts:
        files["flac_comments_%d.flac" % n] = flac_with_comments(bases["flac"], n)
        files["ogg_comments_%d.ogg" % n] = ogg_with_comments(bases["ogg"], n)
        files["mka_tags_%d.mka" % n] = mka_tags(n)
        files["mka_chapters_%d.mka" % n] = mka_chapters(n)
        tag = id3(n)
        if len(tag) <= 1 << 20:
            for ext in ("mp3", "flac", "ogg", "aac", "wav"):
                files["id3_%d.%s" % (n, ext)] = tag + bases[ext]
    for name, data in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
        print("%s: %d bytes" % (name, len(data)))


if __name__ == "__main__":
    main()
