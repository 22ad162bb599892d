#pragma once

#include "platform/folder_handle.hpp"

namespace tessalin::platform {

// Whether `folder` takes new names but lets none of its names be renamed or removed (the
// append-only attribute: `chattr +a` on Linux, the append flags of the BSDs and macOS), so that
// a file made there stays for good. False where the system or its file system has no such
// attribute, or it cannot be read.
bool is_append_only_folder(const FolderHandle& folder);

}  // namespace tessalin::platform
