// Mapping a file read-only: a regular file's bytes, and names that are no regular file refused
// at once (a pipe would otherwise hold the open until someone writes to it).

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "platform/mapped_file.hpp"
#include "platform/regular_file.hpp"

namespace tessalin::platform {
namespace {

namespace fs = std::filesystem;

class MappedFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() /
                  ("sonarel-mapped-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }
    fs::path folder_;
};

TEST_F(MappedFileTest, MapsARegularFileAndRefusesFoldersAndPipes) {
    const fs::path file = folder_ / "weights.bin";
    std::ofstream(file, std::ios::binary) << "tensor bytes";
    auto mapped = MappedFile::open(file);
    ASSERT_TRUE(mapped.has_value()) << mapped.error().message();
    ASSERT_EQ(mapped->size(), 12u);
    EXPECT_EQ(std::memcmp(mapped->bytes().data(), "tensor bytes", 12), 0);

    auto folder = MappedFile::open(folder_);
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error().os_error(), EISDIR);

#ifndef _WIN32
    const fs::path pipe = folder_ / "model.safetensors";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    fs::create_symlink(pipe, folder_ / "link.safetensors");
    for (const fs::path& name : {pipe, folder_ / "link.safetensors"}) {
        auto refused = MappedFile::open(name);  // returns at once: no writer is ever coming
        ASSERT_FALSE(refused.has_value()) << name;
        EXPECT_EQ(refused.error().message(), not_a_regular_file().message()) << name;
    }
#endif
}

}  // namespace
}  // namespace tessalin::platform
