#include "audio/wav_writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>

#ifndef _WIN32
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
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

TEST_F(WavWriterTest, APathHoldingNulIsRefusedAndNoOtherFileIsWritten) {
    // The system would take the name up to the NUL, and write "a" instead.
    const std::filesystem::path path = dir_ / std::string("a\0b.wav", 7);
    for (bool a_exists : {false, true}) {
        SCOPED_TRACE(a_exists);
        if (a_exists) std::ofstream(dir_ / "a") << "keep me";
        auto result = write_wav(path, std::vector<float>{0.5f}, 16000);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), VoxCpmError::Kind::Io);
        EXPECT_EQ(result.error().message(), "I/O error: path contains a NUL character");
        EXPECT_EQ(entries().size(), a_exists ? 1u : 0u);
        if (a_exists) {
            EXPECT_EQ(read(dir_ / "a"), (std::vector<std::uint8_t>{'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
        }
    }
}

TEST_F(WavWriterTest, AFileNameOfTheLongestLengthIsWrittenAndReplaced) {
    // The temporary file beside it has a short name of its own, which fits wherever this does.
    const std::filesystem::path path = dir_ / (std::string(251, 'n') + ".wav");
    ASSERT_EQ(path.filename().native().size(), 255u);
    for (std::uint32_t rate : {16000u, 8000u}) {  // created, then replaced
        SCOPED_TRACE(rate);
        const auto result = write_wav(path, std::vector<float>{0.25f}, rate);
        ASSERT_TRUE(result) << result.error().message();
        std::vector<std::uint8_t> expected = header_bytes(38, rate, 2);
        expected.insert(expected.end(), {0xFF, 0x1F});
        EXPECT_EQ(read(path), expected);
        EXPECT_EQ(entries(), std::vector<std::filesystem::path>{path});
    }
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
namespace fs = std::filesystem;

// The permission bits, as a number that prints readably.
unsigned permissions_of(const fs::path& path) {
    return static_cast<unsigned>(fs::status(path).permissions());
}

TEST_F(WavWriterTest, AReplacedFileKeepsItsPermissionsAndLinksStayLinks) {
    const std::vector<float> samples = {0.25f};
    const mode_t mask = ::umask(0);
    ::umask(mask);
    const unsigned created = 0666 & ~mask;  // a new file's bits
    std::vector<std::uint8_t> expected = header_bytes(38, 8000, 2);
    expected.insert(expected.end(), {0xFF, 0x1F});
    const struct {
        const char* name;
        fs::path (*make)(const fs::path& dir);  // gives the path to write
        fs::path written;                       // where the samples end up, relative to dir
        unsigned mode;                          // of the written file afterwards
    } cases[] = {
        {"a private file stays private",
         [](const fs::path& dir) {
             std::ofstream(dir / "private.wav") << "old content";
             fs::permissions(dir / "private.wav", fs::perms(0600));
             return dir / "private.wav";
         },
         "private.wav", 0600},
        {"a group-writable file stays group-writable",
         [](const fs::path& dir) {
             std::ofstream(dir / "shared.wav") << "old content";
             fs::permissions(dir / "shared.wav", fs::perms(0664));
             return dir / "shared.wav";
         },
         "shared.wav", 0664},
        {"a link to a file: the file is replaced, the link stays",
         [](const fs::path& dir) {
             fs::create_directories(dir / "takes");
             std::ofstream(dir / "takes" / "take1.wav") << "old content";
             fs::permissions(dir / "takes" / "take1.wav", fs::perms(0640));
             fs::create_symlink("takes/take1.wav", dir / "latest.wav");
             return dir / "latest.wav";
         },
         "takes/take1.wav", 0640},
        {"a link to nothing yet: the file is created where it points",
         [](const fs::path& dir) {
             fs::create_symlink("later.wav", dir / "dangling.wav");
             return dir / "dangling.wav";
         },
         "later.wav", created},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        const fs::path path = c.make(dir_);
        const bool was_link = fs::is_symlink(path);
        const auto result = write_wav(path, samples, 8000);
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(read(dir_ / c.written), expected);
        EXPECT_EQ(fs::is_symlink(path), was_link);
        EXPECT_EQ(permissions_of(dir_ / c.written), c.mode);
    }
}

// What a refused write must leave as it was.
struct Snapshot {
    std::vector<std::uint8_t> bytes;
    unsigned mode;
    std::vector<fs::path> entries;
    bool operator==(const Snapshot&) const = default;
};

TEST_F(WavWriterTest, FilesTheUserMayNotWriteAreRefusedAndKeptWhole) {
    // Also when the test runs as the superuser, whom the system lets write anything: the
    // file's own bits say who may write it, and moving a new file into its place must not
    // get round them.
    const bool privileged = ::geteuid() == 0;
    const struct {
        const char* name;
        bool needs_privilege;  // giving a file to another user takes the superuser
        fs::path (*make)(const fs::path& dir);
    } cases[] = {
        {"a read-only file", false,
         [](const fs::path& dir) {
             std::ofstream(dir / "final.wav") << "keep me";
             fs::permissions(dir / "final.wav", fs::perms(0444));
             return dir / "final.wav";
         }},
        {"a read-only file behind a link", false,
         [](const fs::path& dir) {
             std::ofstream(dir / "final.wav") << "keep me";
             fs::permissions(dir / "final.wav", fs::perms(0444));
             fs::create_symlink("final.wav", dir / "link.wav");
             return dir / "link.wav";
         }},
        {"another user's file that only its owner may write", true,
         [](const fs::path& dir) {
             std::ofstream(dir / "theirs.wav") << "keep me";
             fs::permissions(dir / "theirs.wav", fs::perms(0644));
             EXPECT_EQ(::chown((dir / "theirs.wav").c_str(), 65534, 65534), 0);
             return dir / "theirs.wav";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_privilege && !privileged) continue;  // cannot be set up
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        const fs::path path = c.make(dir_);
        auto snapshot = [&] {
            std::vector<fs::path> listing = entries();
            std::sort(listing.begin(), listing.end());
            return Snapshot{read(path), permissions_of(path), std::move(listing)};
        };
        const Snapshot before = snapshot();
        const auto result = write_wav(path, std::vector<float>(100, 0.5f), 16000);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), VoxCpmError::Kind::Io);
        EXPECT_EQ(result.error().message(), "I/O error: Permission denied (os error 13)");
        EXPECT_TRUE(snapshot() == before);
    }
}

TEST_F(WavWriterTest, AReplacedFileKeepsAnotherUsersOwnership) {
    const fs::path path = dir_ / "theirs.wav";
    std::ofstream(path) << "old content";
    fs::permissions(path, fs::perms(0666));
    if (::chown(path.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "only the superuser can give a file to another user";
    ASSERT_TRUE(write_wav(path, std::vector<float>{0.5f}, 16000));
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 65534u);
    EXPECT_EQ(info.st_gid, 65534u);
    EXPECT_EQ(info.st_mode & 07777, 0666u);
    EXPECT_EQ(read(path).size(), 46u);
}

TEST_F(WavWriterTest, LinksAreJudgedAlongThePathAsTheSystemResolvesIt) {
    // A sticky folder anyone may write, holding another user's links to a file and to a folder
    // of the process's own: however the path reaches such a link (through a folder's link, up
    // from a folder beside it, from a link of the process's own), or uses it as a folder, it is
    // not followed, for the superuser too; a link of the process's own there is. A loop of links
    // is an error, as the system makes it.
    const fs::path shared = dir_ / "shared";
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms(01777));
    fs::create_directories(dir_ / "home");
    std::ofstream(dir_ / "home" / "notes.txt") << "my notes";
    fs::create_symlink(dir_ / "home" / "notes.txt", shared / "theirs.wav");
    if (::lchown((shared / "theirs.wav").c_str(), 65534, 65534) != 0)
        GTEST_SKIP() << "only the superuser can give a link to another user";
    fs::create_symlink(dir_ / "home", shared / "their-folder");
    ASSERT_EQ(::lchown((shared / "their-folder").c_str(), 65534, 65534), 0);
    fs::create_symlink("../home/mine.wav", shared / "mine.wav");
    fs::create_symlink("shared", dir_ / "through-folder");
    fs::create_directories(dir_ / "beside");
    fs::create_symlink("../shared/theirs.wav", shared / "to-theirs.wav");
    fs::create_symlink("loop-b.wav", dir_ / "loop-a.wav");
    fs::create_symlink("loop-a.wav", dir_ / "loop-b.wav");
    const struct {
        fs::path path;
        const char* refusal;  // none: written
    } cases[] = {
        {shared / "theirs.wav", "I/O error: Permission denied (os error 13)"},
        {dir_ / "through-folder" / "theirs.wav", "I/O error: Permission denied (os error 13)"},
        {dir_ / "beside" / ".." / "shared" / "theirs.wav", "I/O error: Permission denied (os error 13)"},
        {shared / "to-theirs.wav", "I/O error: Permission denied (os error 13)"},
        {shared / "their-folder" / "speech.wav", "I/O error: Permission denied (os error 13)"},
        {dir_ / "loop-a.wav", "I/O error: Too many levels of symbolic links (os error 40)"},
        {dir_ / "through-folder" / "mine.wav", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        const auto result = write_wav(c.path, std::vector<float>{0.5f}, 16000);
        if (c.refusal == nullptr) {
            ASSERT_TRUE(result) << result.error().message();
            EXPECT_EQ(read(dir_ / "home" / "mine.wav").size(), 46u);
            continue;
        }
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), c.refusal);
    }
    EXPECT_EQ(read(dir_ / "home" / "notes.txt"), (std::vector<std::uint8_t>{'m', 'y', ' ', 'n', 'o', 't', 'e', 's'}));
    EXPECT_TRUE(fs::is_empty(dir_ / "beside"));
    EXPECT_FALSE(fs::exists(dir_ / "home" / "speech.wav"));
}

#ifdef __linux__
// A chain of folders below `base`, each made from a handle to the one before it, so that its
// spelled-out path may be as long as the test needs, past what the system takes in one path.
class DeepFolders {
public:
    DeepFolders(const fs::path& base, const std::vector<std::string>& names) {
        int fd = ::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        for (const std::string& name : names) {
            EXPECT_EQ(::mkdirat(fd, name.c_str(), 0755), 0) << std::strerror(errno);
            folders_.push_back(fd);
            fd = ::openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        }
        folders_.push_back(fd);
        names_ = names;
    }
    DeepFolders(const DeepFolders&) = delete;
    DeepFolders& operator=(const DeepFolders&) = delete;
    // Everything in the chain goes, deepest first (no path to it need fit).
    ~DeepFolders() {
        for (std::size_t i = folders_.size(); i-- > 0;) {
            if (i + 1 < folders_.size()) ::unlinkat(folders_[i], names_[i].c_str(), AT_REMOVEDIR);
            else remove_entries(folders_[i]);
            ::close(folders_[i]);
        }
    }
    // A handle to the folder `depth` names below the base (0: the base itself), and to the deepest.
    int folder(std::size_t depth) const { return folders_.at(depth); }
    int deepest() const { return folders_.back(); }
    // The names in the deepest folder.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        DIR* listing = ::fdopendir(::openat(deepest(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        while (const dirent* entry = ::readdir(listing)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.push_back(entry->d_name);
        }
        ::closedir(listing);
        std::sort(names.begin(), names.end());
        return names;
    }
    static std::string joined(const std::vector<std::string>& names) {
        std::string text;
        for (const std::string& name : names) text += (text.empty() ? "" : "/") + name;
        return text;
    }

private:
    void remove_entries(int folder) const {
        for (const std::string& name : entries()) ::unlinkat(folder, name.c_str(), 0);
    }
    std::vector<int> folders_;
    std::vector<std::string> names_;
};

TEST_F(WavWriterTest, PathsAreWalkedFolderByFolderWhereverTheSystemOpensThem) {
    // Spelled out without its links, a path that the system opens can be far longer than the
    // longest path it takes, and a new file beside a target can make the target's path too
    // long; the write must land where the system's own open would, and leave the links as links.
    const std::string level(250, 'd');
    {
        // A chain of twenty 250-character folders, reached by a link to its tenth and one there
        // to its twentieth, where a link leads to a file near the start.
        std::vector<std::string> names = {"chain"};
        names.insert(names.end(), 20, level);
        const DeepFolders chain(dir_, names);
        const std::vector<std::string> ten(10, level);
        fs::create_symlink("chain/" + DeepFolders::joined(ten), dir_ / "d1");
        ASSERT_EQ(::symlinkat(DeepFolders::joined(ten).c_str(), chain.folder(11), "d2"), 0);
        ASSERT_EQ(::symlinkat((dir_ / "take.wav").c_str(), chain.deepest(), "x.wav"), 0);
        std::ofstream(dir_ / "take.wav") << "old take";
        const fs::path path = dir_ / "d1" / "d2" / "x.wav";
        const auto written = write_wav(path, std::vector<float>{0.5f}, 16000);
        ASSERT_TRUE(written) << written.error().message();
        EXPECT_EQ(read(dir_ / "take.wav").size(), 46u);
        EXPECT_TRUE(fs::is_symlink(path));
        EXPECT_EQ(chain.entries(), std::vector<std::string>{"x.wav"});
    }
    {
        // A new name at a path of 4,090 characters: the file beside it, under a name longer
        // than the target's, would spell a path past 4,095.
        std::vector<std::string> names;
        std::size_t length = dir_.native().size();
        const std::string file = "new.wav";
        while (length + 1 + level.size() + 1 + file.size() + 10 < 4090) {
            names.push_back(level);
            length += 1 + level.size();
        }
        names.push_back(std::string(4090 - length - 2 - file.size(), 'e'));
        const DeepFolders chain(dir_, names);
        const fs::path path = dir_ / DeepFolders::joined(names) / file;
        ASSERT_EQ(path.native().size(), 4090u);
        for (std::uint32_t rate : {16000u, 8000u}) {  // created, then replaced
            const auto written = write_wav(path, std::vector<float>{0.5f}, rate);
            ASSERT_TRUE(written) << written.error().message();
            EXPECT_EQ(chain.entries(), std::vector<std::string>{file});
            EXPECT_EQ(read(path).size(), 46u);
        }
        // One character more is past what the system takes in a path, and refused as it is.
        const auto refused = write_wav(dir_ / DeepFolders::joined(names) / ("x" + file + std::string(5, 'x')),
                                       std::vector<float>{0.5f}, 16000);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), "I/O error: File name too long (os error 36)");
    }
}

TEST_F(WavWriterTest, ALinkOfProcThatStandsForAFileSinceDeletedWritesThatFile) {
    // /proc/self/fd/N of a file since deleted reads "…/gone.wav (deleted)": the system's own open
    // writes the open file, and so must the writer, never a file that bears the link's text.
    for (bool bystander : {false, true}) {
        SCOPED_TRACE(bystander ? "a file bears the link's text" : "no file bears it");
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        const fs::path gone = dir_ / "gone.wav", named_after = dir_ / "gone.wav (deleted)";
        std::ofstream(gone) << "the old take";
        const int held = ::open(gone.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        ASSERT_EQ(::unlink(gone.c_str()), 0);
        if (bystander) std::ofstream(named_after) << "a bystander";
        const fs::path link = "/proc/self/fd/" + std::to_string(held);
        const auto written = write_wav(link, std::vector<float>{0.5f}, 16000);
        EXPECT_TRUE(written) << written.error().message();
        EXPECT_EQ(read(link).size(), 46u);
        ::close(held);
        if (bystander) {
            EXPECT_EQ(entries(), std::vector<fs::path>{named_after});
            EXPECT_EQ(read(named_after).size(), std::string("a bystander").size());
        } else {
            EXPECT_TRUE(entries().empty());
        }
    }
}
#endif

TEST_F(WavWriterTest, DevicesAreWrittenInPlaceAndPipesAreRefused) {
    // A null device of the test's own where the system allows making one, so that a writer
    // that replaces devices cannot damage the machine's.
    fs::path device = dir_ / "null";
    if (::mknod(device.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0) device = "/dev/null";
    ASSERT_TRUE(fs::is_character_file(device));
    const auto written = write_wav(device, std::vector<float>(10000, 0.5f), 16000);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_TRUE(fs::is_character_file(device));

    // A pipe: writing to it could wait for a reader forever, and it cannot take the sizes
    // patched in at the end.
    const fs::path pipe = dir_ / "pipe.wav";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    fs::create_symlink("pipe.wav", dir_ / "link-to-pipe.wav");
    const std::vector<fs::path> before = entries();
    for (const fs::path& path : {pipe, dir_ / "link-to-pipe.wav"}) {
        SCOPED_TRACE(path.string());
        const auto result = write_wav(path, std::vector<float>{0.5f}, 16000);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), VoxCpmError::Kind::Io);
        EXPECT_EQ(result.error().message(), "I/O error: cannot write a WAV file to a pipe or socket");
        EXPECT_TRUE(fs::is_fifo(pipe));
        EXPECT_EQ(entries(), before);
    }
}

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
