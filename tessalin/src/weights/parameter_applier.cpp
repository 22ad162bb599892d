/*
 * Applies tensors to module parameters by a dotted name built from the segments the walk has
 * entered. When that name has no tensor, an alternative name for the last segment, supplied by the
 * adapter for the nearest struct, is tried. Each mapped parameter is recorded as visited, and its
 * tensor is adapted, produced, shape-checked, then copied in place or handed to the sink, and
 * released once applied. An I/O error or a sink error becomes the single failure_ that stops all
 * later applying; every other problem is a report entry. finish() derives the missing parameters
 * and unused tensors from what was visited.
 */
#include "weights/parameter_applier.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "error/guard.hpp"
#include "weights/torch_tensor_data.hpp"

namespace tessalin {

namespace {

// Joins with '.', so {"layers","0","weight"} gives "layers.0.weight" and an empty list gives an
// empty string.
std::string join(const std::vector<std::string>& parts) {
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) joined += '.';
        joined += parts[i];
    }
    return joined;
}

std::vector<std::uint64_t> shape_of(const torch::Tensor& t) {
    std::vector<std::uint64_t> shape;
    for (const auto size : t.sizes()) shape.push_back(static_cast<std::uint64_t>(size));
    return shape;
}

}  // namespace

ParameterApplier::ParameterApplier(std::vector<LazyTensor> tensors, TorchLayoutAdapter adapter, ParameterSink* sink)
    : adapter_(adapter), sink_(sink) {
    tensors_.reserve(tensors.size());
    for (LazyTensor& t : tensors) {
        std::string name = t.name();
        tensors_.insert_or_assign(std::move(name), std::move(t));  // the later of two namesakes wins
    }
}

void ParameterApplier::enter(std::string segment, std::string container_type) {
    segments_.push_back(std::move(segment));
    containers_.push_back(std::move(container_type));
}

void ParameterApplier::leave(std::string_view) {
    // Leaving with nothing entered does nothing; the container type passed in is not checked
    // against the one that was pushed.
    if (segments_.empty()) return;
    segments_.pop_back();
    containers_.pop_back();
}

std::string ParameterApplier::current_name() const { return join(segments_); }

std::string ParameterApplier::current_container_path() const { return join(containers_); }

LazyTensor* ParameterApplier::find_tensor(std::string& name) {
    if (auto it = tensors_.find(name); it != tensors_.end()) return &it->second;
    if (segments_.empty()) return nullptr;
    // Searches innermost first: with containers {"Struct:A","Vec","Struct:B"} the container found
    // is "Struct:B".
    const auto container = std::find_if(containers_.rbegin(), containers_.rend(),
                                        [](const std::string& c) { return c.starts_with("Struct:"); });
    if (container == containers_.rend()) return nullptr;
    const auto alternative = adapter_.alternative_param_name(segments_.back(), *container);
    if (!alternative) return nullptr;
    // Only the last segment is replaced. On a match, `name` is rewritten so that map_param records
    // the alternative as the tensor that was asked for.
    std::vector<std::string> alt_segments = segments_;
    alt_segments.back() = *alternative;
    std::string alt_name = join(alt_segments);
    if (auto it = tensors_.find(alt_name); it != tensors_.end()) {
        name = std::move(alt_name);
        return &it->second;
    }
    return nullptr;
}

void ParameterApplier::map_param(torch::Tensor& param) {
    const std::string name = current_name();
    // Every parameter is recorded before the lookup, so that finish() lists it as missing unless
    // it ends up applied, in an error or skipped.
    visited_.push_back(MissingParam{name, current_container_path()});
    visited_names_.insert(name);

    std::string tensor_name = name;
    LazyTensor* found = find_tensor(tensor_name);
    // An undefined parameter returns here before the found tensor's name is marked, so that tensor
    // is listed unused unless its name equals the parameter's.
    if (found == nullptr || !param.defined()) return;
    visited_names_.insert(tensor_name);
    // The tensor is already marked as asked for, so after a failure the remaining tensors are not
    // listed unused, while their parameters still end up missing.
    if (failure_) return;  // the file can no longer be read, or the device take no more: nothing more is applied

    auto fail = [&](const VoxCpmError& error) {
        // Only Io errors end the applying; any other kind becomes a DataLoadFailed entry and the
        // walk goes on.
        if (error.kind() == VoxCpmError::Kind::Io) {
            failure_.emplace(error);
            return;
        }
        report_.errors.push_back(DataLoadFailed{name, "Failed to load tensor data: " + error.debug()});
    };
    // The producer is reset after a successful apply, so a second parameter that resolves to the
    // same tensor arrives here.
    if (!found->producer) {
        fail(VoxCpmError::other("tensor data already released"));
        return;
    }
    LazyTensor presented = *found;
    // The adapter sees the current container stack, so it can pick a layout according to the
    // enclosing types.
    presented.container_types = containers_;
    const LazyTensor adapted = adapter_.adapt(presented);
    auto data = guard_library_call("tensor data producer", [&] { return (*adapted.producer)(); });
    if (!data) {
        fail(data.error());
        return;
    }
    const std::vector<std::uint64_t> expected = shape_of(param);
    // The shape is compared after adaptation, size by size, against the parameter's sizes.
    if (data->shape != expected) {
        report_.errors.push_back(WrongShape{name, expected, data->shape});
        return;
    }
    if (sink_) {
        if (!hand_to_sink(param, name, *data)) return;
    } else {
        auto applied = guard_library_call("applying tensor data",
                                          [&]() -> Result<void> { return copy_into_parameter(param, *data); });
        if (!applied) {
            fail(applied.error());
            return;
        }
    }
    report_.applied.push_back(name);
    found->producer.reset();  // no host copy stays behind once the parameter holds the value
}

bool ParameterApplier::hand_to_sink(const torch::Tensor& param, const std::string& name, const TensorData& data) {
    // When the data do not fill the parameter, that is a report entry rather than a failure, and
    // the walk goes on.
    if (!fills_byte_for_byte(param, data)) {
        report_.errors.push_back(DataLoadFailed{
            name, fmt::format("Failed to load tensor data: {} bytes of {} do not fill a parameter of {} values of {}",
                              data.byte_length(), dtype_name(data.dtype), param.numel(),
                              c10::toString(param.scalar_type()))});
        return false;
    }
    // The write callback captures `data` by reference, so it is valid only while this map_param
    // call runs.
    const ByteSource bytes{static_cast<std::size_t>(param.numel()) * param.element_size(),
                           [&data](std::size_t offset, std::span<std::byte> out) { return data.write_range(offset, out); }};
    auto taken = guard_library_call("handing tensor data to the device", [&] { return sink_->take(param, bytes); });
    if (!taken) {
        failure_.emplace(std::move(taken).error());  // the source's read error, or the device's own
        return false;
    }
    return true;
}

LoadReport ParameterApplier::finish() {
    // A name that has an outcome (applied, an error or skipped) is settled; every other visited
    // name becomes missing.
    std::unordered_set<std::string> settled(report_.applied.begin(), report_.applied.end());
    for (const auto& e : report_.errors) settled.insert(error_name(e));
    for (const auto& name : report_.skipped) settled.insert(name);
    for (MissingParam& p : visited_)
        if (!settled.contains(p.name)) report_.missing.push_back(std::move(p));
    // Sort and unique drop duplicate entries left by a parameter that was visited more than once.
    std::sort(report_.missing.begin(), report_.missing.end());
    report_.missing.erase(std::unique(report_.missing.begin(), report_.missing.end()), report_.missing.end());
    // A tensor is unused when no parameter asked for it under either its own name or an
    // alternative name.
    for (const auto& [tensor_name, tensor] : tensors_)
        if (!visited_names_.contains(tensor_name)) report_.unused.push_back(tensor_name);
    std::sort(report_.unused.begin(), report_.unused.end());
    std::sort(report_.skipped.begin(), report_.skipped.end());
    // Clears the tensors and visits, so a second call would find nothing to report on.
    visited_.clear();
    tensors_.clear();
    return std::move(report_);
}

}  // namespace tessalin
