#!/usr/bin/python3
"""Writes the checkpoint reader fixtures into the given directory.

PyTorch archives come from torch.save itself; recompressed, ZIP64 and hand-built variants are
rewritten here entry by entry. Safetensors files are written byte by byte with struct/json.
expected.json lists, per archive, every tensor's dtype, shape and contiguous little-endian bytes.
"""
import collections
import io
import json
import os
import struct
import subprocess
import sys
import zipfile
import zlib

import torch

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
expected = {}


def path(name):
    return os.path.join(out, name)


DTYPE_NAMES = {torch.float32: "F32", torch.bfloat16: "BF16", torch.float16: "F16", torch.int64: "I64",
               torch.bool: "BOOL", torch.float64: "F64", torch.int32: "I32", torch.uint8: "U8"}


def tensor_bytes(t):
    t = t.detach().contiguous()
    if t.dtype in (torch.bfloat16, torch.float16):
        return t.view(torch.int16).numpy().tobytes()
    return t.numpy().tobytes()


def record(file, tensors):
    expected[file] = {k: {"dtype": DTYPE_NAMES[t.dtype], "shape": list(t.shape), "hex": tensor_bytes(t).hex()}
                      for k, t in tensors.items()}


# ---- genuine torch.save archives ---------------------------------------------------------------
torch.manual_seed(7)
base = torch.arange(10, dtype=torch.float32) * 0.5
matrix = torch.randn(3, 4)
basic = collections.OrderedDict()
basic["f32"] = torch.randn(3, 4)
basic["bf16"] = torch.randn(5).to(torch.bfloat16)
basic["f16"] = torch.randn(2, 2).to(torch.float16)
basic["i64"] = torch.tensor([1, -2, 1 << 40], dtype=torch.int64)
basic["shared.a"] = base[2:6]
basic["shared.b"] = base[5:]
basic["view.t"] = matrix.t()
basic["view.step"] = matrix[:, ::2]
basic["scalar"] = torch.tensor(3.25)
basic["empty"] = torch.zeros(0, 3)
basic["flags"] = torch.tensor([True, False, True])
basic["param"] = torch.nn.Parameter(torch.randn(2, 3))
torch.save(basic, path("basic.pth"))
record("basic.pth", basic)

nested_inner = collections.OrderedDict(
    [("module.layer.weight", torch.randn(2, 2)), ("plain.bias", torch.randn(2))])
torch.save({"model_state_dict": nested_inner, "epoch": 3, "note": "text",
            "optimizer": {"state": {0: {"step": 4}}, "lr": 0.1}}, path("nested.pth"))
record("nested.pth", {"model_state_dict.module.layer.weight": nested_inner["module.layer.weight"],
                      "model_state_dict.plain.bias": nested_inner["plain.bias"]})

module_dict = collections.OrderedDict([("module.a", torch.randn(3)), ("module.state_dict.b", torch.randn(2))])
torch.save(module_dict, path("module.pth"))
record("module.pth", module_dict)

torch.save(collections.OrderedDict(), path("no_tensors.pth"))
record("no_tensors.pth", {})

torch.save(basic, path("legacy.pth"), _use_new_zipfile_serialization=False)


# ---- rewritten archives ------------------------------------------------------------------------
def write_zip(target, entries, method=0, zip64=False):
    """Writes (name, data) entries with the given method (0 stored, 8 deflate, 93 zstd)."""
    blob = io.BytesIO()
    central = []
    for name, data in entries:
        if method == 0:
            packed = data
        elif method == 8:
            c = zlib.compressobj(9, zlib.DEFLATED, -15)
            packed = c.compress(data) + c.flush()
        else:
            packed = subprocess.run(["zstd", "-q", "-c", "-19"], input=data, stdout=subprocess.PIPE,
                                    check=True).stdout
        offset = blob.tell()
        crc = zlib.crc32(data)
        name_bytes = name.encode()
        if zip64:
            extra = struct.pack("<HHQQ", 1, 16, len(data), len(packed))
            blob.write(struct.pack("<IHHHHHIIIHH", 0x04034b50, 45, 0, method, 0, 0, crc, 0xffffffff, 0xffffffff,
                                   len(name_bytes), len(extra)) + name_bytes + extra)
        else:
            blob.write(struct.pack("<IHHHHHIIIHH", 0x04034b50, 20, 0, method, 0, 0, crc, len(packed), len(data),
                                   len(name_bytes), 0) + name_bytes)
        blob.write(packed)
        central.append((name_bytes, method, crc, len(packed), len(data), offset))
    cd_start = blob.tell()
    for name_bytes, m, crc, csize, usize, offset in central:
        if zip64:
            extra = struct.pack("<HHQQQ", 1, 24, usize, csize, offset)
            blob.write(struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, 45, 45, 0, m, 0, 0, crc, 0xffffffff,
                                   0xffffffff, len(name_bytes), len(extra), 0, 0, 0, 0, 0xffffffff)
                       + name_bytes + extra)
        else:
            blob.write(struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, 20, 20, 0, m, 0, 0, crc, csize, usize,
                                   len(name_bytes), 0, 0, 0, 0, 0, offset) + name_bytes)
    cd_size = blob.tell() - cd_start
    count = len(central)
    if zip64:
        eocd64 = blob.tell()
        blob.write(struct.pack("<IQHHIIQQQQ", 0x06064b50, 44, 45, 45, 0, 0, count, count, cd_size, cd_start))
        blob.write(struct.pack("<IIQI", 0x07064b50, 0, eocd64, 1))
        blob.write(struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, 0xffff, 0xffff, 0xffffffff, 0xffffffff, 0))
    else:
        blob.write(struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, count, count, cd_size, cd_start, 0))
    with open(target, "wb") as f:
        f.write(blob.getvalue())


def entries_of(source):
    with zipfile.ZipFile(source) as z:
        return [(i.filename, z.read(i.filename)) for i in z.infolist()]


basic_entries = entries_of(path("basic.pth"))
with zipfile.ZipFile(path("basic.pth")) as src, zipfile.ZipFile(path("deflate.pth"), "w", zipfile.ZIP_DEFLATED) as dst:
    for info in src.infolist():
        dst.writestr(info.filename, src.read(info.filename))
write_zip(path("zstd.pth"), basic_entries, method=93)
write_zip(path("zip64.pth"), basic_entries, zip64=True)
for name in ("deflate.pth", "zstd.pth", "zip64.pth"):
    expected[name] = expected["basic.pth"]

# A storage entry missing from the archive.
write_zip(path("missing_storage.pth"), [e for e in basic_entries if not e[0].endswith("/data/0")])
# A truncated archive: the end of central directory is gone.
with open(path("basic.pth"), "rb") as f:
    whole = f.read()
with open(path("truncated.pth"), "wb") as f:
    f.write(whole[: len(whole) // 2])
# A deflated entry whose directory claims more bytes than the stream holds.
deflated = entries_of(path("deflate.pth"))


# ---- hand-built pickles ------------------------------------------------------------------------
class Storage:
    def __init__(self, cls, key, numel):
        self.cls, self.key, self.numel = cls, key, numel


class View:
    def __init__(self, storage, offset, size, stride):
        self.args = (storage, offset, tuple(size), tuple(stride), False, collections.OrderedDict())

    def __reduce__(self):
        return (torch._utils._rebuild_tensor_v2, self.args)


class Opaque:
    """Stands for any object of a library the reader does not know."""

    def __reduce__(self):
        return (collections.namedtuple, ("Point", "x y"))


class CraftPickler(torch.serialization.pickle.Pickler):
    def persistent_id(self, obj):
        if isinstance(obj, Storage):
            return ("storage", obj.cls, obj.key, "cpu", obj.numel)
        return None


def craft(name, state, storages, archive="archive"):
    buffer = io.BytesIO()
    CraftPickler(buffer, protocol=2).dump(state)
    entries = [(archive + "/data.pkl", buffer.getvalue())]
    entries += [(archive + "/data/" + k, v) for k, v in storages.items()]
    entries.append((archive + "/version", b"3\n"))
    write_zip(path(name), entries)


floats = struct.pack("<6f", *[float(i) for i in range(6)])
f32 = Storage(torch.FloatStorage, "0", 6)
craft("out_of_bounds.pth", collections.OrderedDict(w=View(f32, 4, [2, 2], [2, 1])), {"0": floats})
craft("short_storage.pth", collections.OrderedDict(w=View(Storage(torch.FloatStorage, "0", 8), 0, [2], [1])),
      {"0": floats})
craft("quantized.pth", collections.OrderedDict(q=View(Storage(torch.QInt8Storage, "0", 4), 0, [4], [1])),
      {"0": b"\x01\x02\x03\x04"})
craft("opaque.pth", {"config": Opaque(), "w": View(f32, 1, [2], [2]), "count": 1 << 70},
      {"0": floats})
expected["opaque.pth"] = {"w": {"dtype": "F32", "shape": [2], "hex": struct.pack("<2f", 1.0, 3.0).hex()}}
keys = collections.OrderedDict()
for key in ["model_state_dict.module.x", "module.state_dict.y", "state_dict", "State_dict.z", "w",
            "state_dict.w"]:
    keys[key] = View(f32, 0, [1], [1])
craft("prefixes.pth", keys, {"0": floats})

# ---- safetensors -------------------------------------------------------------------------------


def safetensors(name, header, data=b"", pad=0, raw_header=None):
    text = raw_header if raw_header is not None else json.dumps(header).encode() + b" " * pad
    with open(path(name), "wb") as f:
        f.write(struct.pack("<Q", len(text)) + text + data)


def raw(name, content):
    with open(path(name), "wb") as f:
        f.write(content)


raw("st_empty.safetensors", b"")
raw("st_seven.safetensors", b"\x02\x00\x00\x00\x00\x00\x00")
raw("st_too_large.safetensors", struct.pack("<Q", 100000001) + b"{}")
raw("st_at_limit.safetensors", struct.pack("<Q", 100000000) + b"{}")
raw("st_past_end.safetensors", struct.pack("<Q", 3) + b"{}")
safetensors("st_bad_utf8.safetensors", None, raw_header=b'{"\xff":1}')
safetensors("st_trailing.safetensors", None, raw_header=b"{} x")
safetensors("st_not_object.safetensors", None, raw_header=b"[]")
safetensors("st_bad_dtype.safetensors", {"a": {"dtype": "F33", "shape": [1], "data_offsets": [0, 4]}}, b"\0" * 4)
safetensors("st_missing_field.safetensors", {"a": {"dtype": "F32", "shape": [1]}}, b"\0" * 4)
safetensors("st_duplicate_field.safetensors", None, b"\0" * 4,
            raw_header=b'{"a":{"dtype":"F32","dtype":"F32","shape":[1],"data_offsets":[0,4]}}')
safetensors("st_duplicate_name.safetensors", None, b"\0" * 8,
            raw_header=b'{"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},'
                       b'"a":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}}')
safetensors("st_three_offsets.safetensors", {"a": {"dtype": "F32", "shape": [1], "data_offsets": [0, 4, 8]}},
            b"\0" * 4)
safetensors("st_gap.safetensors", {"a": {"dtype": "F32", "shape": [1], "data_offsets": [0, 4]},
                                   "b": {"dtype": "F32", "shape": [1], "data_offsets": [8, 12]}}, b"\0" * 12)
safetensors("st_overlap.safetensors", {"a": {"dtype": "F32", "shape": [2], "data_offsets": [0, 8]},
                                       "b": {"dtype": "F32", "shape": [1], "data_offsets": [4, 8]}}, b"\0" * 8)
safetensors("st_reversed.safetensors", {"a": {"dtype": "F32", "shape": [1], "data_offsets": [4, 0]}}, b"\0" * 4)
safetensors("st_count_overflow.safetensors",
            {"a": {"dtype": "U8", "shape": [1 << 32, 1 << 32, 2], "data_offsets": [0, 4]}}, b"\0" * 4)
safetensors("st_bytes_overflow.safetensors",
            {"a": {"dtype": "F32", "shape": [1 << 62], "data_offsets": [0, 4]}}, b"\0" * 4)
safetensors("st_wrong_size.safetensors", {"a": {"dtype": "F32", "shape": [2], "data_offsets": [0, 4]}}, b"\0" * 4)
safetensors("st_leftover.safetensors", {"a": {"dtype": "F32", "shape": [1], "data_offsets": [0, 4]}}, b"\0" * 6)
safetensors("st_short_data.safetensors", {"a": {"dtype": "F32", "shape": [2], "data_offsets": [0, 8]}}, b"\0" * 4)

# Valid files.
safetensors("st_smallest.safetensors", {})
values = struct.pack("<3f", 1.5, -2.0, 0.25)
safetensors("st_values.safetensors",
            {"__metadata__": {"format": "pt"},
             "late": {"dtype": "F32", "shape": [], "data_offsets": [12, 16]},
             "early": ["F32", [3], [0, 12]],
             "empty_a": {"dtype": "F16", "shape": [0, 4], "data_offsets": [16, 16]},
             "empty_b": {"dtype": "BF16", "shape": [2, 0], "data_offsets": [16, 16]},
             "flags": {"dtype": "BOOL", "shape": [2], "data_offsets": [16, 18], "extra": [1, {"x": None}]},
             "e5m2": {"dtype": "F8_E5M2", "shape": [1], "data_offsets": [18, 19]},
             "e4m3": {"dtype": "F8_E4M3", "shape": [1], "data_offsets": [19, 20]}},
            values + struct.pack("<f", 7.0) + b"\x01\x00\x3c\x38", pad=5)

with open(path("expected.json"), "w") as f:
    json.dump(expected, f, indent=1, sort_keys=True)
