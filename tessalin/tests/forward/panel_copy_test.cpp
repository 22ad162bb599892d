// Linear layers that keep a panel copy of their weights: a stack run on the copies gives the
// tensor library's result, and a weight loaded after the copy was made is the one used.

#include <gtest/gtest.h>
#include <torch/types.h>

#include "forward_fixtures.hpp"
#include "kernels/fast_path_switch.hpp"
#include "kernels/row_matmul_packed.hpp"
#include "minicpm4/layers.hpp"

namespace tessalin {
namespace {

using forward_test::all_close;
using forward_test::make_stack;
using forward_test::random_tensor;
using forward_test::stack_config;

// The copy's kernel needs AVX2; elsewhere nothing is kept and the plain paths run.
bool copies_kept(const Linear& layer) {
    const bool kernel = kernels::panel_kernel_supported(kernels::ElementType::Float32);
    EXPECT_EQ(layer.has_panel_copy(), kernel);
    if (!kernel) std::printf("note: no panel copies here, the plain path runs\n");
    return layer.has_panel_copy();
}

TEST(PanelCopy, StackOnTheCopiesMatchesTheTensorLibrary) {
    torch::manual_seed(17);
    auto stack = make_stack(stack_config({}));
    ASSERT_NE(stack, nullptr);
    keep_panel_copies(*stack, 1);  // the test stack's layers are all narrower than the default
    for (const auto& module : stack->modules())
        if (const auto* layer = dynamic_cast<const Linear*>(module.get())) copies_kept(*layer);
    const torch::Tensor x = random_tensor({2, 11, 16});  // a LocDiT pass: two guidance rows of 11 tokens
    const auto fast = stack->forward(x, false);
    ASSERT_TRUE(fast.has_value());
    kernels::PlainLibtorchScope plain;
    const auto oracle = stack->forward(x, false);
    ASSERT_TRUE(oracle.has_value());
    EXPECT_TRUE(all_close(fast->hidden, oracle->hidden));
}

TEST(PanelCopy, AWeightLoadedAfterTheCopyIsTheOneUsed) {
    torch::manual_seed(19);
    Linear layer(24, 40, true, forward_test::f32_device());
    initialize_unloaded_parameters(layer, [](const std::string&) { return false; });
    layer.keep_panel_copy(1);
    if (!copies_kept(layer)) return;
    {
        torch::NoGradGuard no_grad;
        layer.weight.copy_(torch::randn({40, 24}));  // as a checkpoint load writes it
    }
    const torch::Tensor x = random_tensor({22, 24});
    EXPECT_TRUE(all_close(layer.forward(x), torch::linear(x, layer.weight, layer.bias)));
    layer.keep_panel_copy(1);  // copied again after the load: the copy itself serves
    EXPECT_TRUE(all_close(layer.forward(x), torch::linear(x, layer.weight, layer.bias)));
}

TEST(PanelCopy, NarrowLayersKeepNone) {
    Linear narrow(24, Linear::kPanelCopyMinOutFeatures - 1, false, forward_test::f32_device());
    initialize_unloaded_parameters(narrow, [](const std::string&) { return false; });
    narrow.keep_panel_copy();
    EXPECT_FALSE(narrow.has_panel_copy());
}

}  // namespace
}  // namespace tessalin
