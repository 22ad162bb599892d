#pragma once

// The Vulkan API's types and constants, without its function prototypes: every function is
// reached through the loader opened at run time (see loader.hpp), never linked.

#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES
#endif
#include <vulkan/vulkan.h>
