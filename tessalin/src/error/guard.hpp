#pragma once

#include <exception>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "error/voxcpm_error.hpp"

namespace tessalin {

// The first line of an exception message (libtorch appends a backtrace after it).
std::string first_line(const char* text);

// Runs `body` (which returns a Result<T>) and turns any exception that escapes it
// (libtorch's c10::Error, nlohmann's exceptions, std::bad_alloc, ...) into an error
// value, so that nothing leaves the library as a crash. `what` names the operation.
template <class Body>
auto guard_library_call(const char* what, Body&& body) -> std::invoke_result_t<Body> {
    try {
        return std::forward<Body>(body)();
    } catch (const std::bad_alloc&) {
        return std::unexpected(VoxCpmError::other(std::string(what) + ": out of memory"));
    } catch (const std::exception& e) {
        return std::unexpected(VoxCpmError::other(std::string(what) + ": " + first_line(e.what())));
    } catch (...) {
        return std::unexpected(VoxCpmError::other(std::string(what) + ": unknown failure"));
    }
}

}  // namespace tessalin
