/*
 * Tests a path's native string for a NUL character, and builds the error given for such a path.
 */
#include "platform/nul_in_path.hpp"

namespace tessalin::platform {

bool holds_nul(const std::filesystem::path& path) {
    return path.native().find(std::filesystem::path::value_type{}) != std::filesystem::path::string_type::npos;
}

IoError path_holds_nul() { return IoError::custom(IoError::Kind::Other, "path contains a NUL character"); }

}  // namespace tessalin::platform
