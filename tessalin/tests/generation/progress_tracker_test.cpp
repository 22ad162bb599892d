// Seconds of audio per generated step, and the cancel flag read through the poller.

#include <atomic>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "voxcpm2/wrapper/progress.hpp"
#include "voxcpm2/wrapper/progress_tracker.hpp"

namespace tessalin {
namespace {

struct Reports {
    std::vector<float> values;
    ProgressCallback callback() {
        return make_progress_callback([this](float seconds) { values.push_back(seconds); });
    }
};

TEST(ProgressTracker, ScaleIsSamplesPerStepOverTheEncoderRate) {
    Reports reports;
    const auto tracker = ProgressTracker::create(AudioVaeConfig{}, 4, reports.callback());  // 2, 5, 8, 8 at 16000
    ASSERT_TRUE(tracker.has_value());
    EXPECT_EQ(tracker->scale, 2560.0f / 16000.0f);
    EXPECT_EQ(tracker->counter, 0u);

    AudioVaeConfig no_rates;
    no_rates.encoder_rates.clear();
    no_rates.sample_rate = 8;
    EXPECT_EQ(ProgressTracker::create(no_rates, 2, reports.callback())->scale, 0.25f);
}

TEST(ProgressTracker, ReportsTheSecondsOfAllRunningSequences) {
    Reports reports;
    auto tracker = ProgressTracker::create(AudioVaeConfig{}, 4, reports.callback());
    ASSERT_TRUE(tracker.has_value());
    const float scale = 2560.0f / 16000.0f;

    for (int step = 0; step < 10; ++step) tracker->advance(1);
    ASSERT_EQ(reports.values.size(), 10u);
    for (int step = 1; step <= 10; ++step) EXPECT_EQ(reports.values[step - 1], static_cast<float>(step) * scale);
    EXPECT_FLOAT_EQ(reports.values.back(), 1.6f);

    // A second run of the same call keeps counting: a batch of three running sequences adds
    // 0.48 s per step, and fewer once some have stopped.
    reports.values.clear();
    auto batch = ProgressTracker::create(AudioVaeConfig{}, 4, reports.callback());
    batch->advance(3);
    batch->advance(3);
    batch->advance(1);
    EXPECT_EQ(batch->counter, 7u);
    ASSERT_EQ(reports.values.size(), 3u);
    EXPECT_FLOAT_EQ(reports.values[0], 0.48f);
    EXPECT_FLOAT_EQ(reports.values[1], 0.96f);
    EXPECT_FLOAT_EQ(reports.values[2], 1.12f);
}

TEST(ProgressTracker, NoCallbackMakesNoTracker) {
    EXPECT_FALSE(ProgressTracker::create(AudioVaeConfig{}, 4, nullptr).has_value());
}

TEST(CancelPoller, ReadsTheSharedFlagWithoutChangingIt) {
    EXPECT_FALSE(make_cancel_poller(nullptr));

    auto flag = std::make_shared<std::atomic<bool>>(false);
    const CancelPoller poller = make_cancel_poller(flag);
    ASSERT_TRUE(poller);
    EXPECT_EQ(flag.use_count(), 2);  // the poller holds its own reference
    EXPECT_FALSE(poller());
    flag->store(true);
    EXPECT_TRUE(poller());
    EXPECT_TRUE(poller());
    EXPECT_TRUE(flag->load());
}

}  // namespace
}  // namespace tessalin
