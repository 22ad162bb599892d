#pragma once

// The fixture of the tests that record into a stream of the binary's shared test device.

#include <memory>

#include <gtest/gtest.h>

#include "vulkan/runtime/command_stream.hpp"
#include "vulkan/runtime/device.hpp"
#include "vulkan/support/vulkan_harness.hpp"

namespace tessalin::vulkan::testing {

class StreamTest : public ::testing::Test {
protected:
    std::shared_ptr<Device> device_ = test_device();
    std::unique_ptr<CommandStream> stream_ = make_stream(device_);
};

}  // namespace tessalin::vulkan::testing
