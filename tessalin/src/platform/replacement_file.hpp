#pragma once

#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "error/io_error.hpp"
#include "platform/c_file.hpp"
#include "platform/descriptor.hpp"
#include "platform/existing_file.hpp"
#include "platform/folder_handle.hpp"
#include "platform/interrupt_cleanup.hpp"

namespace tessalin::platform {

// A new file that takes the place of `target_name` in `folder` once it is complete, so that a
// failed or interrupted write leaves whatever was there untouched. It is created beside the
// target, in the same folder (a rename cannot cross file systems), under a short name of its own,
// "<prefix><8 random hex digits><suffix>", so that it fits wherever the target's name fits; it is
// made, flushed, moved and removed through its own handle to the folder, whatever the folder's path.
// It takes over the permission bits (and, where the process may set them, the owner and group)
// of the file it replaces before anything is written to it. Unless committed, it is removed
// when its owner ends, and also when an interrupt (InterruptCleanup) ends the process, whenever
// that comes: the file and its registration are made together, under a hold (HeldInterrupts).
class ReplacementFile {
public:
    // Creates the file, open for writing in binary mode; `old` is the regular file now at the
    // target, if any. In a folder whose names cannot be renamed or removed (append-only) nothing
    // is created: EPERM.
    static std::expected<ReplacementFile, IoError> create(const FolderHandle& folder,
                                                          const std::filesystem::path& target_name,
                                                          std::string_view prefix, const std::filesystem::path& suffix,
                                                          const std::optional<ExistingFile>& old);

    ReplacementFile(ReplacementFile&& other) noexcept
        : folder_(std::move(other.folder_)),
          name_(std::move(other.name_)),
          target_name_(std::move(other.target_name_)),
          file_(std::move(other.file_)),
#ifndef _WIN32
          flush_handle_(std::move(other.flush_handle_)),
#endif
          cleanup_(std::move(other.cleanup_)) {
        other.name_.clear();
    }
    ReplacementFile& operator=(ReplacementFile&&) = delete;
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;
    ~ReplacementFile();

    // The folder it is in, and its own name there (empty once committed).
    const FolderHandle& folder() const { return folder_; }
    const std::filesystem::path& name() const { return name_; }
    // The open stream; null once closed.
    std::FILE* stream() const { return file_.get(); }
    // Closes the stream (another program may then write the file by name); false when closing
    // reported an error (errno set).
    bool close() { return file_.close(); }
    // Flushes the file's contents to the disk, whoever wrote them (another program writing it by
    // name included), once the stream is closed: a write that the system had only accepted
    // fails here at the latest, as when the disk filled up meanwhile. It needs no permission
    // on the file beyond the one it was created with, so a file its user may not read is
    // flushed as well.
    std::expected<void, IoError> flush_to_disk() const;
    // Closes the stream and moves the file over the target; on failure the file is removed as
    // its owner ends.
    std::expected<void, IoError> commit();

private:
    ReplacementFile(FolderHandle folder, std::filesystem::path name, std::filesystem::path target_name, CFile file,
                    InterruptCleanup cleanup)
        : folder_(std::move(folder)),
          name_(std::move(name)),
          target_name_(std::move(target_name)),
          file_(std::move(file)),
          cleanup_(std::move(cleanup)) {}

    // Keeps a second handle to the file as created, which lasts when the stream is closed.
    std::expected<void, IoError> keep_flush_handle();

    FolderHandle folder_;         // outlives the registration below, which removes the file from it
    std::filesystem::path name_;  // empty once committed (or moved from)
    std::filesystem::path target_name_;
    CFile file_;
#ifndef _WIN32
    Descriptor flush_handle_;  // the file as created, open for writing
#endif
    InterruptCleanup cleanup_;
};

}  // namespace tessalin::platform
