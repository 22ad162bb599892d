#pragma once

// The base of every module of the model tree, and the initial values of its parameters.
//
// Parameters of linear, convolution and embedding layers are created uninitialised: most of
// them receive a checkpoint tensor, so drawing their initial values up front would only cost
// memory and time. Each module keeps, per parameter, the initializer that gives it its value
// when no checkpoint supplies one; `initialize_unloaded_parameters` draws those afterwards.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <torch/nn/module.h>

#include "error/voxcpm_error.hpp"
#include "tensor/compute_device.hpp"
#include "weights/parameter_sink.hpp"

namespace tessalin {

// The initial value of one parameter.
struct ParameterInitializer {
    enum class Kind {
        KaimingUniform,  // uniform in [-bound, bound], bound = 1/sqrt(fan_in) (gain 1/sqrt(3))
        Normal,          // normal with the given mean and standard deviation
        Ones,            // all ones
    };

    Kind kind = Kind::Ones;
    std::uint64_t fan_in = 0;  // KaimingUniform
    double mean = 0.0;         // Normal
    double std_dev = 1.0;      // Normal

    static ParameterInitializer kaiming_uniform(std::uint64_t fan_in) { return {Kind::KaimingUniform, fan_in, 0.0, 1.0}; }
    static ParameterInitializer normal(double mean, double std_dev) { return {Kind::Normal, 0, mean, std_dev}; }
    static ParameterInitializer ones() { return {Kind::Ones, 0, 0.0, 1.0}; }

    // The uniform bound of KaimingUniform; 0 for an empty fan-in.
    double uniform_bound() const;
    // Writes the initial values into `value` (in place, without recording gradients).
    void draw(torch::Tensor& value) const;
    // A short description, e.g. "kaiming_uniform(fan_in=32)", "normal(0, 1)", "ones".
    std::string describe() const;
};

class TreeModule : public torch::nn::Module {
public:
    // `type_name` is the module's type as the tensor-name walk reports it ("Linear",
    // "MiniCpmAttention", ...).
    explicit TreeModule(std::string type_name) : torch::nn::Module(std::move(type_name)) {}

    // The container type under which the walk enters this module's fields, e.g. "Struct:Linear".
    std::string container_type() const { return "Struct:" + name(); }

    struct ParameterRecord {
        std::string name;  // local name of the parameter in this module
        ParameterInitializer initializer;
        bool initialized = false;  // the initial value has been written
        // On the meta device, a random initial value drawn when the parameter was made (in the
        // order the CPU's tree draws it), kept on the host until it goes to the device.
        torch::Tensor drawn{};
    };
    // Every parameter this module registered itself, in registration order.
    const std::vector<ParameterRecord>& parameter_records() const { return records_; }

    // Draws the initial value of every own parameter that is still uninitialised and whose
    // local name passes `wanted`.
    void initialize_own_parameters(const std::function<bool(const std::string& local_name)>& wanted);

    // On the meta device: hands the initial value of every own parameter whose local name
    // passes `wanted` to the sink, each made on the host (drawn now in registration order when
    // it is still uninitialised, as initialize_own_parameters would draw it) and released once
    // the sink has it; the parameters `wanted` rejects let go of a value drawn for them.
    Result<void> hand_own_parameters(const std::function<bool(const std::string& local_name)>& wanted,
                                     ParameterSink& sink);
    // On the meta device: hands the module's constant tables (none by default) to the sink.
    virtual Result<void> hand_constants(ParameterSink& sink) const;

protected:
    // An uninitialised parameter of the device's element type; `initializer` is drawn later.
    torch::Tensor add_deferred_parameter(const std::string& name, std::vector<std::int64_t> shape,
                                         const ComputeDevice& device, ParameterInitializer initializer);
    // A parameter of the device's element type drawn from `initializer` now.
    torch::Tensor add_initialized_parameter(const std::string& name, std::vector<std::int64_t> shape,
                                            const ComputeDevice& device, ParameterInitializer initializer);

private:
    std::vector<ParameterRecord> records_;
};

// Draws the initializer of every still uninitialised parameter under `root` whose full name
// (the path of registered names from `root`, joined by ".") `is_loaded` rejects.
void initialize_unloaded_parameters(torch::nn::Module& root,
                                    const std::function<bool(const std::string& full_name)>& is_loaded);

// For a tree on the meta device: hands what initialize_unloaded_parameters would draw to the
// sink instead, in the same order and with the same values (each parameter on the host only
// while the sink takes it), with the initial values drawn when the tree was made and the
// modules' constant tables. The sink's error ends the walk.
Result<void> hand_unloaded_values(torch::nn::Module& root, const std::function<bool(const std::string& full_name)>& is_loaded,
                                  ParameterSink& sink);

// The bytes of a host tensor (contiguous, of the element type the sink expects) as a byte source.
ByteSource host_tensor_bytes(const torch::Tensor& value);

// Every parameter under `root` with its full name, shape and initializer, in visit order.
struct ParameterListing {
    std::string name;
    std::vector<std::int64_t> shape;
    ParameterInitializer initializer;
};
std::vector<ParameterListing> list_parameters(const torch::nn::Module& root);

// A size of the configuration as a tensor dimension; callers have checked the range.
inline std::int64_t dim(std::uint64_t size) { return static_cast<std::int64_t>(size); }

}  // namespace tessalin
