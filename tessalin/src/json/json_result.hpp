#pragma once

#include <expected>

#include "error/json_error.hpp"

namespace tessalin {

// The outcome of a strict JSON read.
template <class T>
using JsonResult = std::expected<T, JsonError>;

}  // namespace tessalin
