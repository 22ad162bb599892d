// What a process leaves behind when a signal that ends it comes (SIGINT, SIGTERM, SIGHUP, SIGQUIT,
// SIGUSR1, the real-time signals, ...): a probe program registers files, folders and a child, and
// is signalled.

#include <gtest/gtest.h>

#ifndef _WIN32
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/ending_signals.hpp"
#include "support/child_process.hpp"

namespace tessalin::platform {
namespace {

namespace fs = std::filesystem;
using tessalin::testing::process_exists;
using tessalin::testing::ChildOptions;
using tessalin::testing::ChildRun;
using tessalin::testing::StartedChild;
using tessalin::testing::wait_until;

class InterruptCleanupTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::path(SONAREL_BINARY_DIR) / "test-data" /
               ("interrupt-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The probe with `entries`, once it has registered them.
    std::unique_ptr<StartedChild> start_probe(const std::vector<std::string>& entries, const fs::path& ready) const {
        std::vector<std::string> arguments = {ready.string()};
        arguments.insert(arguments.end(), entries.begin(), entries.end());
        auto probe = std::make_unique<StartedChild>(INTERRUPT_PROBE, ChildOptions{.arguments = arguments});
        EXPECT_TRUE(wait_until([&] { return fs::exists(ready); })) << "the probe never became ready";
        return probe;
    }

    fs::path dir_;
};

TEST_F(InterruptCleanupTest, TheRegisteredNamesGoNewestFirstAndTheStatusNamesTheSignal) {
    // Every signal whose default action would end the probe with its names left behind.
    for (int signal : ending_signals()) {
        SCOPED_TRACE(::strsignal(signal));
        const fs::path folder = dir_ / "work", inner = folder / "take.wav.part", outer = dir_ / "y.wav.tmp";
        const fs::path kept = dir_ / "released.tmp", ready = dir_ / "ready";
        // The folder is registered before the file in it, so it is empty by its turn.
        auto probe = start_probe({"file=" + outer.string(), "folder=" + folder.string(), "file=" + inner.string(),
                                  "released=" + kept.string()},
                                 ready);
        ASSERT_TRUE(fs::exists(inner));
        probe->signal(signal);
        const ChildRun run = probe->finish();
        ASSERT_EQ(run.signal, signal) << run.err;
        EXPECT_FALSE(fs::exists(outer));
        EXPECT_FALSE(fs::exists(folder));
        EXPECT_TRUE(fs::exists(kept));  // given back before the signal
        fs::remove(kept);
        fs::remove(ready);
    }
}

TEST_F(InterruptCleanupTest, AFaultEndsTheProcessWhereItStands) {
    // A process that faulted cannot be trusted to clean up: it ends by the signal's default
    // action, and its names stay.
    for (int signal : {SIGILL, SIGABRT}) {
        SCOPED_TRACE(::strsignal(signal));
        const fs::path file = dir_ / "y.wav.tmp", ready = dir_ / "ready";
        auto probe = start_probe({"file=" + file.string()}, ready);
        probe->signal(signal);
        const ChildRun run = probe->finish();
        ASSERT_EQ(run.signal, signal) << run.err;
        EXPECT_TRUE(fs::exists(file));
        fs::remove(file);
        fs::remove(ready);
    }
}

TEST_F(InterruptCleanupTest, ASignalTheProcessStartedWithIgnoredStaysIgnored) {
    // A shell's background jobs start programs with SIGINT ignored, nohup with SIGHUP; ignoring
    // them must go on once names are registered, while the other signals still clean up.
    const struct {
        const char* trap;  // the shell's name of the ignored signal
        int ignored, ending;
    } cases[] = {{"TERM", SIGTERM, SIGINT}, {"HUP", SIGHUP, SIGQUIT}, {"USR1", SIGUSR1, SIGUSR2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trap);
        const fs::path file = dir_ / "y.wav.tmp", ready = dir_ / "ready";
        fs::remove(ready);
        StartedChild probe("/bin/sh", ChildOptions{.arguments = {"-c", std::string("trap '' ") + c.trap + "; exec \"$0\" \"$@\"",
                                                                 INTERRUPT_PROBE, ready.string(), "file=" + file.string()}});
        ASSERT_TRUE(wait_until([&] { return fs::exists(ready); }));
        probe.signal(c.ignored);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(process_exists(probe.pid()));
        EXPECT_TRUE(fs::exists(file));

        probe.signal(c.ending);
        const ChildRun run = probe.finish();
        ASSERT_EQ(run.signal, c.ending) << run.err;
        EXPECT_FALSE(fs::exists(file));
    }
}

TEST_F(InterruptCleanupTest, ARunningChildIsEndedBeforeTheNamesGo) {
    // A child still writing the registered file would create it again after it was removed.
    const fs::path file = dir_ / "out.part", pid_file = dir_ / "child.pid";
    const fs::path script = dir_ / "writer.sh";
    std::ofstream(script) << "#!/bin/sh\n"
                          << "echo $$ > '" << dir_.string() << "/pid.tmp' && mv '" << dir_.string() << "/pid.tmp' '"
                          << pid_file.string() << "'\n"
                          // Ends by itself after a few seconds should the test fail.
                          << "for i in $(seq 500); do echo more >> '" << file.string() << "'; sleep 0.01; done\n";
    fs::permissions(script, fs::perms::owner_all);
    StartedChild probe(INTERRUPT_PROBE,
                       ChildOptions{.arguments = {(dir_ / "unused").string(), "file=" + file.string(), "run=" + script.string()}});
    ASSERT_TRUE(wait_until([&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; }));
    pid_t child = 0;
    std::ifstream(pid_file) >> child;
    ASSERT_TRUE(process_exists(child));

    probe.signal(SIGTERM);
    const ChildRun run = probe.finish();
    ASSERT_EQ(run.signal, SIGTERM) << run.err;
    EXPECT_FALSE(process_exists(child));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a child left running would write again
    EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace tessalin::platform
#endif
