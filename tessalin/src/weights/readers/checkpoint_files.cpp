/*
 * Loads one checkpoint file into the model in two progress stages. First the format's reader turns
 * the file into raw tensors. Then apply_raw_tensors prepares them, wraps them as lazy tensors that
 * report over [mid, top], and walks the model with them. The two loaders differ only in their
 * reader. A reader, preparation or wrapping error returns before the model is touched.
 */
#include "weights/readers/checkpoint_files.hpp"

#include "error/guard.hpp"
#include "voxcpm2/model/voxcpm2_model.hpp"
#include "weights/lazy_tensor.hpp"
#include "weights/model_walk.hpp"
#include "weights/readers/pytorch_reader.hpp"
#include "weights/readers/safetensors_reader.hpp"

namespace tessalin {

Result<LoadReport> apply_raw_tensors(VoxCpm2Model& model, std::vector<RawTensor> tensors,
                                     const std::optional<std::string>& prefix, const KeyRemap& remap,
                                     const SharedProgress& progress, float lo, float hi, WeightTarget target) {
    // A sink takes bytes in the parameter's element type, so with a sink every float is prepared
    // to the target type (Every); without one the Compact choice is used.
    auto prepared = prepare_tensors(std::move(tensors), prefix, remap, target.type,
                                    target.sink ? TargetFloats::Every : TargetFloats::Compact);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    auto lazy = lazy_tensors_of_file(std::move(*prepared), progress, lo, hi);
    if (!lazy) return std::unexpected(std::move(lazy.error()));
    // An exception thrown during the walk becomes its error through guard_library_call instead of
    // leaving the loader.
    return guard_library_call("applying checkpoint tensors", [&]() -> Result<LoadReport> {
        return map_voxcpm2_model(model, std::move(*lazy), target.sink);
    });
}

Result<LoadReport> load_safetensors_file(VoxCpm2Model& model, const std::filesystem::path& path,
                                         const std::optional<std::string>& prefix, const KeyRemap& remap,
                                         const SharedProgress& progress, float lo, float hi, WeightTarget target) {
    // The reader gets the split range itself, while applying reports from range.mid to range.top.
    const auto range = ReadingProgress::of_range(lo, hi);
    auto records = map_safetensors_records(path, progress.get(), range);
    if (!records) return std::unexpected(std::move(records.error()));
    return apply_raw_tensors(model, std::move(*records), prefix, remap, progress, range.mid, range.top, target);
}

Result<LoadReport> load_pytorch_file(VoxCpm2Model& model, const std::filesystem::path& path,
                                     const std::optional<std::string>& prefix, const KeyRemap& remap,
                                     const SharedProgress& progress, float lo, float hi, WeightTarget target) {
    const auto range = ReadingProgress::of_range(lo, hi);
    auto records = read_pytorch_records(path, progress.get(), range);
    if (!records) return std::unexpected(std::move(records.error()));
    return apply_raw_tensors(model, std::move(*records), prefix, remap, progress, range.mid, range.top, target);
}

}  // namespace tessalin
