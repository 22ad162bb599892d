/*
 * Keeps the per-parameter bookkeeping of the model tree. Each TreeModule registers its parameters
 * through add_deferred_parameter or add_initialized_parameter and keeps a record per parameter
 * with its initializer, whether it has been written and, on the meta device, a host value drawn in
 * advance. The free functions walk the module tree depth-first, each module before its children in
 * registration order, and build dotted full names from the registered names.
 * initialize_unloaded_parameters fills values in place, hand_unloaded_values streams host values
 * to a ParameterSink instead, and list_parameters reports names, shapes and initializers. Modules
 * that are not TreeModules contribute nothing themselves, but their children are still visited.
 */
#include "minicpm4/tree_module.hpp"

#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <torch/nn/module.h>

#include "tensor/weight_storage.hpp"

namespace tessalin {

double ParameterInitializer::uniform_bound() const {
    // For example, fan_in 64 gives a bound of 0.125. A fan_in of 0 yields 0, so KaimingUniform
    // then fills with zeros instead of dividing by zero.
    return fan_in == 0 ? 0.0 : 1.0 / std::sqrt(static_cast<double>(fan_in));
}

void ParameterInitializer::draw(torch::Tensor& value) const {
    // Keeps the in-place fills below out of autograd recording.
    torch::NoGradGuard no_grad;
    switch (kind) {
        case Kind::KaimingUniform: {
            const double bound = uniform_bound();
            value.uniform_(-bound, bound);
            break;
        }
        case Kind::Normal:
            value.normal_(mean, std_dev);
            break;
        case Kind::Ones:
            value.fill_(1.0);
            break;
    }
}

std::string ParameterInitializer::describe() const {
    switch (kind) {
        case Kind::KaimingUniform:
            return fmt::format("kaiming_uniform(fan_in={})", fan_in);
        case Kind::Normal:
            return fmt::format("normal({}, {})", mean, std_dev);
        case Kind::Ones:
            break;
    }
    return "ones";
}

torch::Tensor TreeModule::add_deferred_parameter(const std::string& name, std::vector<std::int64_t> shape,
                                                 const ComputeDevice& device, ParameterInitializer initializer) {
    // The tensor is left unfilled and its record is marked uninitialized, so a later initialize or
    // hand walk supplies it unless the checkpoint does.
    auto value = empty_weight_tensor(shape, torch::TensorOptions().device(device.device).dtype(device.dtype));
    records_.push_back({name, initializer, false});
    return register_parameter(name, std::move(value), /*requires_grad=*/false);
}

torch::Tensor TreeModule::add_initialized_parameter(const std::string& name, std::vector<std::int64_t> shape,
                                                    const ComputeDevice& device, ParameterInitializer initializer) {
    auto value = empty_weight_tensor(shape, torch::TensorOptions().device(device.device).dtype(device.dtype));
    // There are three cases. On a real device the value is drawn in place at once. On meta with
    // Ones nothing random is needed, so only the record is kept. On meta with a random initializer
    // a host tensor is drawn now, which keeps the random stream in step with a non-meta build.
    // Both meta cases mark the record initialized, so initialize_own_parameters skips them;
    // hand_own_parameters does not look at the flag.
    if (!device.device.is_meta()) {
        initializer.draw(value);
        records_.push_back({name, initializer, true});
    } else if (initializer.kind == ParameterInitializer::Kind::Ones) {
        records_.push_back({name, initializer, true});  // made when it goes to the device
    } else {
        // Drawn now, as the CPU's tree draws it, so that every later draw takes the same numbers.
        torch::Tensor drawn = torch::empty(shape, torch::TensorOptions().dtype(device.dtype));
        initializer.draw(drawn);
        records_.push_back({name, initializer, true, std::move(drawn)});
    }
    return register_parameter(name, std::move(value), /*requires_grad=*/false);
}

void TreeModule::initialize_own_parameters(const std::function<bool(const std::string&)>& wanted) {
    // Records are visited in registration order, which fixes the order of random draws. Lookup is
    // by local name among this module's own parameters only. A record whose parameter is not found
    // is skipped and stays uninitialized.
    auto own = named_parameters(/*recurse=*/false);
    for (auto& record : records_) {
        if (record.initialized || !wanted(record.name)) continue;
        torch::Tensor* value = own.find(record.name);
        if (value == nullptr) continue;
        record.initializer.draw(*value);
        record.initialized = true;
    }
}

Result<void> TreeModule::hand_own_parameters(const std::function<bool(const std::string&)>& wanted,
                                             ParameterSink& sink) {
    auto own = named_parameters(/*recurse=*/false);
    for (auto& record : records_) {
        // The record's held value is taken before the wanted test, so even a rejected parameter
        // gives up its pre-drawn tensor. The explicit reset makes sure the record no longer refers
        // to the host memory.
        torch::Tensor drawn = std::move(record.drawn);
        record.drawn = torch::Tensor();
        if (!wanted(record.name)) continue;
        const torch::Tensor* param = own.find(record.name);
        if (param == nullptr) continue;
        // With no pre-drawn value (Ones on meta, or a deferred parameter), the value is drawn here
        // in the parameter's shape and element type, on the host.
        if (!drawn.defined()) {
            drawn = torch::empty(param->sizes(), torch::TensorOptions().dtype(param->scalar_type()));
            record.initializer.draw(drawn);
        }
        // The sink reads through host_tensor_bytes while drawn is alive, and drawn is freed when
        // the iteration ends. A sink error returns at once, so later records keep their pre-drawn
        // tensors.
        if (auto taken = sink.take(*param, host_tensor_bytes(drawn)); !taken) return taken;
        record.initialized = true;
    }
    return {};
}

Result<void> TreeModule::hand_constants(ParameterSink&) const { return {}; }

// The size is element count times element size; for example, 4096 float32 elements give 16384
// bytes. The reader captures only the raw data pointer, so the tensor must outlive every read the
// sink makes.
ByteSource host_tensor_bytes(const torch::Tensor& value) {
    const auto* data = static_cast<const std::byte*>(value.data_ptr());
    const std::size_t size = static_cast<std::size_t>(value.numel()) * value.element_size();
    return ByteSource{size, [data](std::size_t offset, std::span<std::byte> out) -> Result<void> {
                          std::memcpy(out.data(), data + offset, out.size());
                          return {};
                      }};
}

namespace {

std::string join_name(const std::string& prefix, const std::string& name) {
    // The root uses an empty prefix, so its own parameters keep bare names such as "weight", while
    // a child's become "a.weight".
    return prefix.empty() ? name : prefix + "." + name;
}

void initialize_below(torch::nn::Module& module, const std::string& prefix,
                      const std::function<bool(const std::string&)>& is_loaded) {
    // The wanted filter turns each local name into a full name before asking is_loaded, and
    // inverts the answer so that only unloaded parameters are drawn.
    if (auto* tree_module = dynamic_cast<TreeModule*>(&module)) {
        tree_module->initialize_own_parameters(
            [&](const std::string& local_name) { return !is_loaded(join_name(prefix, local_name)); });
    }
    for (auto& child : module.named_children()) {
        initialize_below(*child.value(), join_name(prefix, child.key()), is_loaded);
    }
}

Result<void> hand_below(torch::nn::Module& module, const std::string& prefix,
                        const std::function<bool(const std::string&)>& is_loaded, ParameterSink& sink) {
    if (auto* tree_module = dynamic_cast<TreeModule*>(&module)) {
        auto own = tree_module->hand_own_parameters(
            [&](const std::string& local_name) { return !is_loaded(join_name(prefix, local_name)); }, sink);
        if (!own) return own;
        // Constants are handed after the module's own parameters and before any child, which keeps
        // the sink's order fixed. The first error stops the whole walk.
        if (auto constants = tree_module->hand_constants(sink); !constants) return constants;
    }
    for (auto& child : module.named_children()) {
        if (auto below = hand_below(*child.value(), join_name(prefix, child.key()), is_loaded, sink); !below)
            return below;
    }
    return {};
}

void list_below(const torch::nn::Module& module, const std::string& prefix, std::vector<ParameterListing>& out) {
    const auto* tree_module = dynamic_cast<const TreeModule*>(&module);
    for (const auto& parameter : module.named_parameters(/*recurse=*/false)) {
        ParameterListing entry{join_name(prefix, parameter.key()), parameter.value().sizes().vec(), {}};
        if (tree_module != nullptr) {
            for (const auto& record : tree_module->parameter_records()) {
                // A parameter with no matching record, such as one registered by a module that is
                // not a TreeModule, is listed with the default initializer, which is ones.
                if (record.name == parameter.key()) entry.initializer = record.initializer;
            }
        }
        out.push_back(std::move(entry));
    }
    for (const auto& child : module.named_children()) {
        list_below(*child.value(), join_name(prefix, child.key()), out);
    }
}

}  // namespace

void initialize_unloaded_parameters(torch::nn::Module& root,
                                    const std::function<bool(const std::string&)>& is_loaded) {
    initialize_below(root, "", is_loaded);
}

Result<void> hand_unloaded_values(torch::nn::Module& root, const std::function<bool(const std::string&)>& is_loaded,
                                  ParameterSink& sink) {
    return hand_below(root, "", is_loaded, sink);
}

std::vector<ParameterListing> list_parameters(const torch::nn::Module& root) {
    std::vector<ParameterListing> out;
    list_below(root, "", out);
    return out;
}

}  // namespace tessalin
