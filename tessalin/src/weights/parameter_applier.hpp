#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <torch/types.h>

#include "error/voxcpm_error.hpp"
#include "weights/lazy_tensor.hpp"
#include "weights/load_report.hpp"
#include "weights/parameter_sink.hpp"

namespace tessalin {

// The container type pushed for an element of a list.
inline constexpr std::string_view kListElementContainer = "Vec";

// Applies one file's tensors to the parameters of a module tree as a walk presents them by
// name. Lives for one walk: create it over the tensors, enter/leave fields, map each
// parameter, then finish() for the report. With a sink (a tree on the meta device) every
// parameter's data go to the sink instead of into the parameter.
class ParameterApplier {
public:
    ParameterApplier(std::vector<LazyTensor> tensors, TorchLayoutAdapter adapter, ParameterSink* sink = nullptr);

    void enter(std::string segment, std::string container_type);
    void leave(std::string_view container_type);

    // One parameter under the current name: a tensor of that name (after the adapter) whose
    // shape fits is copied into it in place (identity kept, converted to its dtype, on its
    // device), or, with a sink, handed to the sink when its data have the parameter's element
    // type (the preparation gave every float the sink's type); otherwise it is left as it is
    // and the report says why. An I/O error while the tensor's bytes are produced or copied, and
    // any error of the sink, is no entry of the report but the failure below: the file can no
    // longer be read or the device take no more, and from then on no parameter gets anything.
    void map_param(torch::Tensor& param);

    // The first error that ended the walk's applying: an I/O error of a tensor's bytes (its
    // file could not be read, e.g. because it shrank during the load) or the sink's, or none.
    // The caller fails the whole file with it.
    const std::optional<VoxCpmError>& failure() const { return failure_; }

    LoadReport finish();

    // The current tensor name and container path.
    std::string current_name() const;
    std::string current_container_path() const;

    // RAII enter/leave.
    class Scope {
    public:
        Scope(ParameterApplier& applier, std::string segment, std::string container_type)
            : applier_(applier), container_(container_type) {
            applier_.enter(std::move(segment), std::move(container_type));
        }
        ~Scope() { applier_.leave(container_); }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        ParameterApplier& applier_;
        std::string container_;
    };

private:
    LazyTensor* find_tensor(std::string& name);
    // Hands the data to the sink; false with the report's entry when they do not suit the
    // parameter, or with the failure when the sink fails.
    bool hand_to_sink(const torch::Tensor& param, const std::string& name, const TensorData& data);

    TorchLayoutAdapter adapter_;
    ParameterSink* sink_ = nullptr;
    std::unordered_map<std::string, LazyTensor> tensors_;
    std::vector<std::string> segments_;
    std::vector<std::string> containers_;
    std::vector<MissingParam> visited_;
    std::unordered_set<std::string> visited_names_;  // tensor names some parameter asked for
    LoadReport report_;
    std::optional<VoxCpmError> failure_;
};

}  // namespace tessalin
