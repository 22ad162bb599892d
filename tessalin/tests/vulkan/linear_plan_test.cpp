// The choice of kernel and shapes for a linear product: within what any device it may meet
// allows (limits the software device here does not reach), and the switch between the kernels
// where the rows stop being few.

#include "vulkan/kernels/linear_plan.hpp"

#include <bit>

#include <gtest/gtest.h>

namespace tessalin::vulkan {
namespace {

// The least a Vulkan device may offer, and llvmpipe's and a large GPU's limits.
DeviceLimits limits_of(std::uint32_t invocations, std::uint32_t shared_bytes, std::uint32_t subgroup) {
    DeviceLimits limits;
    limits.max_storage_buffer_range = 1u << 27;
    limits.max_memory_allocation_size = 1u << 30;
    limits.min_storage_buffer_offset_alignment = 16;
    limits.max_workgroup_invocations = invocations;
    limits.max_workgroup_size = {invocations, invocations, 64};
    limits.max_workgroup_count = {65535, 65535, 65535};
    limits.max_shared_memory_bytes = shared_bytes;
    limits.max_push_constant_bytes = 128;
    limits.subgroup_size = subgroup;
    return limits;
}

TEST(LinearPlan, FitsEveryDeviceAndCoversItsRowsInOneOrder) {
    const DeviceLimits devices[] = {limits_of(128, 16384, 4), limits_of(1024, 32768, 8), limits_of(1024, 49152, 32),
                                    limits_of(1024, 65536, 64)};
    const std::uint32_t rows_list[] = {1, 2, 3, 7, 8, 9, 16, 17, 22, 33, 64, 65, 300, 4000};
    const std::uint32_t inner_list[] = {1, 7, 64, 1000, 1024, 4096, 16384};
    for (const DeviceLimits& limits : devices)
        for (ElementType type : {ElementType::F16, ElementType::F32})
            for (std::uint32_t rows : rows_list)
                for (std::uint32_t in : inner_list) {
                    SCOPED_TRACE(::testing::Message() << "invocations " << limits.max_workgroup_invocations
                                                    << ", shared " << limits.max_shared_memory_bytes << ", rows "
                                                    << rows << ", in " << in << ", f16 " << (type == ElementType::F16));
                    const LinearPlan plan = plan_linear(limits, rows, in, 1024, type);
                    EXPECT_EQ(plan.vector_loads, in % (type == ElementType::F16 ? 8 : 4) == 0);
                    if (rows <= kRowsKernelMaxRows) {
                        ASSERT_EQ(plan.kernel, LinearPlan::Kernel::Rows);
                        const RowsKernelShape& s = plan.rows;
                        EXPECT_LE(s.workgroup, limits.max_workgroup_invocations);
                        EXPECT_EQ(s.workgroup % s.team, 0u);
                        EXPECT_EQ(std::popcount(s.team), 1);
                        EXPECT_GE(s.rows_cap, rows);
                        // A tile holds whole runs of the team's chunks (so that a lane's order is
                        // the same whatever the tile), the final tree's partial sums, and the
                        // norm's; all of it within shared memory.
                        const std::uint32_t chunk = plan.vector_loads ? (type == ElementType::F16 ? 8 : 4) : 1;
                        EXPECT_EQ(s.tile_k % (s.team * chunk), 0u);
                        EXPECT_GE(s.tile_k, s.workgroup * s.outputs);
                        EXPECT_GE(s.tile_k, 32u);
                        EXPECT_LE((s.rows_cap * s.tile_k + s.rows_cap) * 4, limits.max_shared_memory_bytes);
                    } else {
                        ASSERT_EQ(plan.kernel, LinearPlan::Kernel::Tiles);
                        const TilesKernelShape& s = plan.tiles;
                        EXPECT_LE(s.workgroup(), limits.max_workgroup_invocations);
                        EXPECT_EQ(s.tile_rows % s.thread_rows, 0u);
                        EXPECT_EQ(s.tile_outputs % s.thread_outputs, 0u);
                        EXPECT_EQ(s.tile_k % 8, 0u);
                        // Each invocation stages a few inputs per tile (each a copy of the transforms).
                        EXPECT_TRUE(s.tile_k == 16 || s.tile_rows * s.tile_k <= 4 * s.workgroup());
                        EXPECT_GE(s.shared_floats, s.tile_k * (s.tile_rows + 1 + s.tile_outputs + 1));
                        EXPECT_GE(s.shared_floats, s.tile_rows * 32);
                        EXPECT_LE((s.shared_floats + s.tile_rows) * 4, limits.max_shared_memory_bytes);
                    }
                }
}

}  // namespace
}  // namespace tessalin::vulkan
