#include "audio/wav_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>

#ifndef _WIN32
#include <csignal>
#include <sys/resource.h>
#endif

namespace tessalin {
namespace {

class WavWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::path(SONAREL_BINARY_DIR) / "test-data" /
               ("wav-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    static std::vector<std::uint8_t> read(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    std::vector<std::filesystem::path> entries() const {
        return {std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()};
    }

    std::filesystem::path dir_;
};

std::vector<std::uint8_t> header_bytes(std::uint32_t riff, std::uint32_t rate, std::uint32_t data) {
    auto u32 = [](std::uint32_t v) {
        return std::vector<std::uint8_t>{std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
    };
    std::vector<std::uint8_t> h = {'R', 'I', 'F', 'F'};
    auto add = [&](const std::vector<std::uint8_t>& b) { h.insert(h.end(), b.begin(), b.end()); };
    add(u32(riff));
    add({'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0});
    add(u32(rate));
    add(u32(rate * 2));
    add({2, 0, 16, 0, 'd', 'a', 't', 'a'});
    add(u32(data));
    return h;
}

TEST_F(WavWriterTest, WritesHeaderAndSamplesByteForByte) {
    const std::filesystem::path path = dir_ / "three.wav";
    ASSERT_TRUE(write_wav(path, std::vector<float>{1.0f, -1.0f, 0.5f}, 44100));
    std::vector<std::uint8_t> expected = header_bytes(42, 44100, 6);
    expected.insert(expected.end(), {0xFF, 0x7F, 0x01, 0x80, 0xFF, 0x3F});
    EXPECT_EQ(read(path), expected);

    ASSERT_TRUE(write_wav(dir_ / "empty.wav", {}, 16000));
    EXPECT_EQ(read(dir_ / "empty.wav"), header_bytes(36, 16000, 0));
}

TEST_F(WavWriterTest, ConvertsByClampingScalingAndTruncating) {
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        float in;
        std::int16_t out;
    } cases[] = {
        {1.0f, 32767},   {-1.0f, -32767},  {2.5f, 32767},   {-7.0f, -32767}, {0.5f, 16383},
        {-0.5f, -16383}, {0.25f, 8191},    {0.99999f, 32766}, {0.00003f, 0},  {0.000031f, 1},
        {std::nanf(""), 0}, {-std::nanf(""), 0}, {inf, 32767}, {-inf, -32767}, {-0.0f, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(wav_sample_value(c.in), c.out) << c.in;
}

TEST_F(WavWriterTest, ReplacesAnExistingLongerFileWhole) {
    const std::filesystem::path path = dir_ / "out.wav";
    ASSERT_TRUE(write_wav(path, std::vector<float>(5000, 0.1f), 16000));
    ASSERT_TRUE(write_wav(path, std::vector<float>{0.25f}, 8000));
    std::vector<std::uint8_t> expected = header_bytes(38, 8000, 2);
    expected.insert(expected.end(), {0xFF, 0x1F});
    EXPECT_EQ(read(path), expected);
    EXPECT_EQ(entries().size(), 1u);  // no temporary file left beside it
}

TEST_F(WavWriterTest, UnopenablePathsAreIoErrorsAndCreateNothing) {
    for (const std::filesystem::path& path : {dir_ / "missing" / "x.wav", dir_}) {
        SCOPED_TRACE(path.string());
        auto result = write_wav(path, std::vector<float>{0.0f}, 16000);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), VoxCpmError::Kind::Io);
        EXPECT_TRUE(result.error().message().starts_with("I/O error: ")) << result.error().message();
    }
    EXPECT_TRUE(entries().empty());
}

TEST_F(WavWriterTest, RatesOutsideTheFormatAreRefused) {
    for (std::uint32_t rate : {0u, 0x80000000u}) {
        auto result = write_wav(dir_ / "x.wav", std::vector<float>{0.0f}, rate);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), VoxCpmError::Kind::Wav);
    }
    EXPECT_TRUE(entries().empty());
}

#ifndef _WIN32
TEST_F(WavWriterTest, FailedWriteKeepsThePreviousFile) {
    const std::filesystem::path path = dir_ / "keep.wav";
    ASSERT_TRUE(write_wav(path, std::vector<float>{0.5f}, 16000));
    const std::vector<std::uint8_t> before = read(path);

    // Limit the size of files this process may write, so that the write fails part way.
    rlimit old_limit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old_limit;
    small.rlim_cur = 20000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    auto result = write_wav(path, std::vector<float>(100000, 0.5f), 16000);
    setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), VoxCpmError::Kind::Wav);
    EXPECT_EQ(result.error().message(), "WAV error: File too large (os error 27)");
    EXPECT_EQ(read(path), before);
    EXPECT_EQ(entries().size(), 1u);
}
#endif

}  // namespace
}  // namespace tessalin
