#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "error/voxcpm_error.hpp"
#include "weights/deferred_bytes.hpp"
#include "weights/float16.hpp"
#include "weights/raw_tensor.hpp"

namespace tessalin {

// One tensor after weight preparation. Its bytes are in one of three forms: its own `data`, in
// place in a mapped file (`mapped` has pieces), or made when applied (`deferred` is present).
struct PreparedTensor {
    std::vector<std::uint64_t> shape;  // outermost first
    DtypeCode dtype = DtypeCode::F16;
    std::vector<std::byte> data;       // row-major, little-endian
    MappedBytes mapped{};              // the bytes in place instead of `data`, when it has pieces
    DeferredBytes deferred{};          // the bytes made on demand instead, when present

    std::size_t byte_length() const;
    // The bytes in a buffer of their own, whatever their form; an I/O error when they are in
    // a file that can no longer be read.
    Result<std::vector<std::byte>> bytes() const;
};

// Prepared tensors of one file by full tensor name (iteration order unspecified).
using PreparedTensors = std::unordered_map<std::string, PreparedTensor>;

// Optional key translation; an empty function means "no remap". Returning nothing drops
// the tensor.
using KeyRemap = std::function<std::optional<std::string>(std::string_view key)>;

// The final name of a checkpoint key: remap (when given), then the prefix put directly in
// front (when given). Nothing when the remap drops the key.
std::optional<std::string> full_tensor_name(const KeyRemap& remap, const std::optional<std::string>& prefix,
                                            std::string_view key);

// Values of a weight-norm half as 32-bit floats (F16, BF16 or F32; a partial trailing
// element is ignored); Unsupported for any other element type.
Result<std::vector<float>> decode_weight_norm_tensor(DtypeCode dtype, std::span<const std::byte> data);

// Which float tensors preparation brings to the target type. `Compact`: F32 and BF16 data for
// a 16-bit target (a BF16 tensor reaches a BF16 target unchanged), while an F32 target keeps
// every tensor's type, since the parameter applier widens 16-bit data exactly into a host
// parameter. `Every`: every F16, BF16 and F32 tensor ends in the target type, as a device that
// takes its parameters' bytes as they are needs them (F16 with round to nearest even, or F32).
enum class TargetFloats : std::uint8_t { Compact, Every };

// Turns the records of one checkpoint file into prepared tensors under their final names:
// folds weight-norm pairs (the folded weights in the target type), converts float tensors to
// `target` as `floats` says, fuses q/k/v into qkv_proj and gate/up into gate_up_proj. Every check is made here;
// the conversions, folds and fusions themselves are deferred (see DeferredBytes) and write each
// value once, straight into the parameter, when the tensor is applied. Bytes left in a mapped
// file stay there; a fused tensor whose parts all are is the list of their pieces. Consumes
// `tensors`; the first error ends the call and nothing is kept. The only bytes read here are the
// magnitude halves of weight-norm pairs (a failed read is an I/O error); the deferred writers
// fail with the I/O error of a file that can no longer be read when they run.
Result<PreparedTensors> prepare_tensors(std::vector<RawTensor> tensors, const std::optional<std::string>& prefix,
                                        const KeyRemap& remap, CompactFloat target = CompactFloat::F16,
                                        TargetFloats floats = TargetFloats::Compact);

}  // namespace tessalin
