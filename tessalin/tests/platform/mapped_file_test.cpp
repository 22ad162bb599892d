#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/mapped_file.hpp"
#include "platform/temp_dir.hpp"

namespace tessalin::platform {
namespace {

// Ranges of the view read from the file give the view's bytes; ranges outside it are refused.
TEST(MappedFile, ReadsRangesOfItsViewFromTheFile) {
    auto dir = TempDirectory::create(*user_temp_dir(), "mapped-");
    ASSERT_TRUE(dir);
    const auto path = dir->path() / "data.bin";
    std::string text;
    for (int i = 0; i < 70000; ++i) text += static_cast<char>('a' + i % 26);
    std::ofstream(path, std::ios::binary) << text;
    auto file = MappedFile::open(path);
    ASSERT_TRUE(file);
    const std::span<const std::byte> all = file->bytes();
    ASSERT_EQ(all.size(), text.size());

    struct Case {
        std::size_t offset;
        std::size_t length;
    };
    for (const Case c : {Case{0, text.size()}, Case{1, 4095}, Case{65535, 4465}, Case{69999, 1}, Case{5, 0}}) {
        std::vector<std::byte> out(c.length, std::byte{0});
        ASSERT_TRUE(file->read_range(all.subspan(c.offset, c.length), out)) << c.offset;
        EXPECT_TRUE(std::equal(out.begin(), out.end(), all.begin() + static_cast<std::ptrdiff_t>(c.offset))) << c.offset;
    }

    std::vector<std::byte> out(16);
    const std::vector<std::byte> elsewhere(16);
    EXPECT_FALSE(file->read_range(elsewhere, out));                 // not a part of the view
    EXPECT_FALSE(file->read_range(all.subspan(all.size() - 8), out));  // output of another length
    std::vector<std::byte> past(all.size() + 1);
    EXPECT_FALSE(file->read_range({all.data(), all.size() + 1}, past));  // runs past the end
}

}  // namespace
}  // namespace tessalin::platform
