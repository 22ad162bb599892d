#!/usr/bin/python3
"""Writes small model directories for the loader tests into the given directory.

Each directory holds config.json (a small model), tokenizer.json and some of the weight files,
written by torch.save and by a plain safetensors writer. values.json lists, per directory, the
source values of the tensors that should land in the model.
"""
import collections
import json
import os
import shutil
import struct
import sys

import torch

out = sys.argv[1]
shutil.rmtree(out, ignore_errors=True)
os.makedirs(out)

CONFIG = {
    "lm_config": {
        "bos_token_id": 1, "eos_token_id": 2, "hidden_size": 32, "intermediate_size": 48,
        "max_position_embeddings": 16, "num_attention_heads": 4, "num_hidden_layers": 2,
        "num_key_value_heads": 2, "rms_norm_eps": 1e-5,
        "rope_scaling": {"type": "longrope", "long_factor": [1.0, 1.5, 2.0, 2.5],
                         "short_factor": [1.0, 1.1, 1.2, 1.3], "original_max_position_embeddings": 16},
        "vocab_size": 10, "use_mup": True, "scale_emb": 12.0, "dim_model_base": 256.0, "scale_depth": 1.4,
        "rope_theta": 10000.0},
    "patch_size": 2, "feat_dim": 6, "residual_lm_num_layers": 1, "scalar_quantization_latent_dim": 5,
    "scalar_quantization_scale": 9,
    "encoder_config": {"hidden_dim": 16, "ffn_dim": 24, "num_heads": 2, "num_layers": 1, "kv_channels": 8},
    "dit_config": {"hidden_dim": 24, "ffn_dim": 40, "num_heads": 2, "num_layers": 1, "kv_channels": 8,
                   "cfm_config": {}},
    "audio_vae_config": {"encoder_dim": 4, "encoder_rates": [2, 3], "latent_dim": 6, "decoder_dim": 16,
                         "decoder_rates": [3, 2], "use_noise_block": True, "sr_bin_boundaries": [20000, 30000]},
    "max_length": 64,
}
TOKENIZER = {"version": "1.0", "truncation": None, "padding": None, "added_tokens": [], "normalizer": None,
             "pre_tokenizer": None, "post_processor": None, "decoder": None,
             "model": {"type": "BPE", "dropout": None, "unk_token": None, "fuse_unk": False, "byte_fallback": False,
                       "vocab": {"a": 0, "b": 1}, "merges": []}}
ST_NAMES = {torch.float32: "F32", torch.bfloat16: "BF16", torch.float16: "F16"}
values = {}


def write_safetensors(path, tensors):
    header, data = {}, b""
    for name, t in tensors.items():
        t = t.contiguous()
        raw = (t.view(torch.int16) if t.dtype in (torch.bfloat16, torch.float16) else t).numpy().tobytes()
        header[name] = {"dtype": ST_NAMES[t.dtype], "shape": list(t.shape), "data_offsets": [len(data), len(data) + len(raw)]}
        data += raw
    text = json.dumps(header).encode()
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)) + text + data)


def model_dir(name, files, expect=None, config=CONFIG, tokenizer=True):
    d = os.path.join(out, name)
    os.makedirs(d)
    if config is not None:
        with open(os.path.join(d, "config.json"), "w") as f:
            json.dump(config, f)
    if tokenizer:
        with open(os.path.join(d, "tokenizer.json"), "w") as f:
            json.dump(TOKENIZER, f)
    for file, content in files.items():
        target = os.path.join(d, file)
        if isinstance(content, bytes):
            with open(target, "wb") as f:
                f.write(content)
        elif file.endswith(".safetensors"):
            write_safetensors(target, content)
        else:
            torch.save(content, target)
    if expect is not None:
        values[name] = {k: t.float().flatten().tolist() for k, t in expect.items()}


torch.manual_seed(11)


def weights(scale):
    return collections.OrderedDict([
        ("stop_head.weight", torch.randn(2, 32) * scale),
        ("stop_proj.bias", (torch.randn(32) * scale).to(torch.bfloat16)),
        ("base_lm.norm.weight", (torch.randn(32) * scale).to(torch.float16)),
    ])


st, pth, pt = weights(1.0), weights(2.0), weights(3.0)
vae = collections.OrderedDict([("decoder.model.9.bias", torch.tensor([0.625]))])
expect_vae = {"audio_vae.decoder.last.conv.bias": vae["decoder.model.9.bias"]}

model_dir("all_three", {"model.safetensors": st, "model.pth": pth, "model.pt": pt}, st)
model_dir("pth_and_pt", {"model.pth": {"model_state_dict": pth, "epoch": 1}, "model.pt": pt}, pth)
model_dir("pt_only", {"model.pt": collections.OrderedDict((("module." + k), v) for k, v in pt.items())}, pt)
model_dir("with_vae", {"model.safetensors": st, "audiovae.safetensors": vae}, {**st, **expect_vae})
model_dir("with_vae_pth", {"model.safetensors": st, "audiovae.pth": vae}, {**st, **expect_vae})
model_dir("no_weights", {})
model_dir("no_config", {"model.safetensors": st}, config=None)
model_dir("no_tokenizer", {"model.safetensors": st}, tokenizer=False)
model_dir("bad_config", {"model.safetensors": st}, config={"lm_config": 3})
model_dir("bad_utf8_config", {"model.safetensors": st})
bad_utf8 = os.path.join(out, "bad_utf8_config")
with open(os.path.join(bad_utf8, "config.json"), "wb") as f:
    f.write(b'{"\xff": 1}')
model_dir("invalid_config", {"model.safetensors": st},
          config={**CONFIG, "dit_config": {**CONFIG["dit_config"], "num_heads": 0}})
model_dir("corrupt_vae", {"model.safetensors": st, "audiovae.safetensors": b"\x01\x00"})
model_dir("broken_safetensors_beside_pth", {"model.safetensors": b"\x00" * 4, "model.pth": pth})
model_dir("foreign_weights", {"model.safetensors": collections.OrderedDict(
    [("encoder.layer.0.weight", torch.randn(4, 4)), ("head.bias", torch.randn(4))])})
# A directory named model.safetensors counts as present and is read (and fails) first.
d = os.path.join(out, "directory_named_safetensors")
os.makedirs(d)
shutil.copy(os.path.join(out, "all_three", "config.json"), d)
shutil.copy(os.path.join(out, "all_three", "tokenizer.json"), d)
os.makedirs(os.path.join(d, "model.safetensors"))
torch.save(pth, os.path.join(d, "model.pth"))

with open(os.path.join(out, "values.json"), "w") as f:
    json.dump(values, f)
