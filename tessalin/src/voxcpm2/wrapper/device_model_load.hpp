#pragma once

// The seam through which a model is loaded onto a device that keeps its weights in its own
// memory (a Vulkan device): the tree is built on the meta device (shapes and element types
// only), the device's load takes every parameter and constant table as the checkpoint walk
// makes it (a ParameterSink), and once all are in it gives the backend that runs the model.

#include <functional>
#include <memory>

#include "error/voxcpm_error.hpp"
#include "tensor/compute_device.hpp"
#include "voxcpm2/wrapper/model_backend.hpp"
#include "weights/parameter_sink.hpp"

namespace tessalin {

class VoxCpm2Model;

// One load onto a device. Dropping it before finish() releases everything it holds on the
// device: a load that fails keeps nothing.
class DeviceModelLoad : public ParameterSink {
public:
    // Once every parameter and table of the tree has been taken: the backend that runs the
    // model on the device, reading the tree (kept alive by it) for shapes and constants.
    virtual Result<std::unique_ptr<ModelBackend>> finish(std::shared_ptr<const VoxCpm2Model> tree) = 0;
};

// Starts the load of `tree` (on the meta device) onto a device in `device`'s element type, e.g.
// by reserving the device memory of every parameter; fails when the device cannot hold it.
using DeviceModelFactory =
    std::function<Result<std::unique_ptr<DeviceModelLoad>>(const VoxCpm2Model& tree, const ComputeDevice& device)>;

}  // namespace tessalin
