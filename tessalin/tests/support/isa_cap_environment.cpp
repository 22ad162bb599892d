// Linked into the test binaries that run the model's operations: reads the SONAREL_MAX_CPU_ISA
// cap before the first case, so that the tensor library's own operations in the tests (the plain
// oracles among them) run under it too, and fails the run on a value the cap does not know.

#include <gtest/gtest.h>

#include "kernels/isa_cap.hpp"
#include "kernels/library_isa_cap.hpp"

namespace {

class IsaCapEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        const auto& cap = tessalin::kernels::process_isa_cap();
        ASSERT_TRUE(cap.setting.has_value()) << cap.setting.error().message();
        tessalin::kernels::apply_isa_cap_to_libraries();
        if (cap.effective < tessalin::kernels::machine_isa())
            std::printf("note: running as a processor with %s\n",
                        std::string(tessalin::kernels::isa_name(cap.effective)).c_str());
    }
};

[[maybe_unused]] ::testing::Environment* const registered =
    ::testing::AddGlobalTestEnvironment(new IsaCapEnvironment);

}  // namespace
