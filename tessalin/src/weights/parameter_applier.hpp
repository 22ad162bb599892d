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

namespace tessalin {

// The container type pushed for an element of a list.
inline constexpr std::string_view kListElementContainer = "Vec";

// Applies one file's tensors to the parameters of a module tree as a walk presents them by
// name. Lives for one walk: create it over the tensors, enter/leave fields, map each
// parameter, then finish() for the report.
class ParameterApplier {
public:
    ParameterApplier(std::vector<LazyTensor> tensors, TorchLayoutAdapter adapter);

    void enter(std::string segment, std::string container_type);
    void leave(std::string_view container_type);

    // One parameter under the current name: a tensor of that name (after the adapter) whose
    // shape fits is copied into it in place (identity kept, converted to its dtype, on its
    // device); otherwise it is left as it is and the report says why. An I/O error while the
    // tensor's bytes are produced or copied is no entry of the report but the read failure
    // below: the file can no longer be read, and from then on no parameter gets anything.
    void map_param(torch::Tensor& param);

    // The first I/O error of a tensor's bytes (its file could not be read, e.g. because it
    // shrank during the load), or none. The caller fails the whole file with it.
    const std::optional<VoxCpmError>& read_failure() const { return read_failure_; }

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

    TorchLayoutAdapter adapter_;
    std::unordered_map<std::string, LazyTensor> tensors_;
    std::vector<std::string> segments_;
    std::vector<std::string> containers_;
    std::vector<MissingParam> visited_;
    std::unordered_set<std::string> visited_names_;  // tensor names some parameter asked for
    LoadReport report_;
    std::optional<VoxCpmError> read_failure_;
};

}  // namespace tessalin
