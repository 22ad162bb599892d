/*
 * Checks that a command stream captures only the dispatches recorded between `start_capture` and
 * `take_capture`, and that `DispatchReplay` built from such a capture reruns them on its own
 * copies of whatever they write. Each test records small axpy dispatches through the harness. It
 * works out the expected values with a host axpy applied in the same order, then compares them
 * exactly with device readback. The replay is created right after `take_capture`, with the
 * captured work still recorded, and only then recorded or timed. The last test checks how a timing
 * source is chosen, the dispatch counters, and the exact texts of refused requests.
 */
#include "vulkan/runtime/dispatch_replay.hpp"

#include <cmath>
#include <cstring>
#include <optional>

#include <gtest/gtest.h>

#include "vulkan/support/axpy.hpp"
#include "vulkan/support/buffers.hpp"
#include "vulkan/support/vulkan_harness.hpp"

namespace tessalin::vulkan {
namespace {

using testing::allocate_or_fail;
using testing::device_buffer_of;
using testing::ramp;
using testing::read_values;
using testing::record_axpy;

// Takes `y` by value and returns y + alpha * x element by element; `x` must be at least as long as
// `y`. The tests compare with `EXPECT_EQ`, so they count on the device yielding the same f32
// values.
std::vector<float> axpy_on_host(std::vector<float> y, const std::vector<float>& x, float alpha) {
    for (std::size_t i = 0; i < y.size(); ++i) y[i] += alpha * x[i];
    return y;
}

// Two views match only if buffer, offset and size all match, however each view was obtained.
bool same_view(const BufferView& a, const BufferView& b) {
    return a.buffer == b.buffer && a.offset == b.offset && a.size == b.size;
}

TEST(CommandStream, CapturesTheDispatchesItRunsUntilTheCaptureIsTaken) {
    auto device = testing::test_device();
    auto stream = testing::make_stream(device);
    const std::uint32_t count = 300;
    const std::vector<float> x = ramp(count, 1.0f), y = ramp(count, 0.5f);
    DeviceBuffer xb = device_buffer_of<float>(*stream, x);
    DeviceBuffer yb = device_buffer_of<float>(*stream, y);
    // Floats are 4 bytes, so 300 floats make views of 1200 bytes.
    const BufferView xv = xb.view().slice(0, count * 4), yv = yb.view().slice(0, count * 4);

    // This runs but must not appear in the capture, since capturing has not started.
    record_axpy(*stream, xv, yv, count, 1.0f);  // before the capture
    stream->start_capture();
    record_axpy(*stream, xv, yv, count, 2.0f);
    // Swaps the roles of x and y over the first 64 elements only, which fit in one workgroup
    // (checked below).
    record_axpy(*stream, yv, xv, 64, -1.0f);
    const std::vector<CapturedDispatch> captured = stream->take_capture();
    record_axpy(*stream, xv, yv, count, 4.0f);  // after it
    // Once taken, capturing is off: the later dispatch is not collected and a second take is
    // empty.
    EXPECT_TRUE(stream->take_capture().empty());

    ASSERT_EQ(captured.size(), 2u);
    EXPECT_EQ(captured[0].pipeline, &testing::axpy(*device));
    ASSERT_EQ(captured[0].bindings.size(), 2u);
    EXPECT_TRUE(same_view(captured[0].bindings[0].view, xv));
    EXPECT_EQ(captured[0].bindings[0].access, Access::Read);
    EXPECT_TRUE(same_view(captured[0].bindings[1].view, yv));
    // Bindings keep the kernel's order: the input is read only and the output is read and written.
    EXPECT_EQ(captured[0].bindings[1].access, Access::ReadWrite);
    testing::AxpyPush push{};
    ASSERT_EQ(captured[0].push.size(), sizeof push);
    // Push constants come back as raw bytes; the size must match `AxpyPush` before the bytes are
    // copied into it.
    std::memcpy(&push, captured[0].push.data(), sizeof push);
    EXPECT_EQ(push.count, count);
    EXPECT_EQ(push.alpha, 2.0f);
    EXPECT_EQ(captured[0].groups.x, testing::axpy_groups(count).x);
    EXPECT_EQ(captured[1].groups.x, 1u);
    EXPECT_TRUE(same_view(captured[1].bindings[1].view, xv));

    // The captured dispatches ran as recorded.
    std::vector<float> hx = x, hy = y;
    // Capturing does not stop execution, so the host repeats all four dispatches, the uncaptured
    // ones included, in recorded order.
    hy = axpy_on_host(hy, hx, 1.0f);
    hy = axpy_on_host(hy, hx, 2.0f);
    // The third dispatch updates only x[0..64), using y after the first two dispatches.
    for (std::uint32_t i = 0; i < 64; ++i) hx[i] += -1.0f * hy[i];
    hy = axpy_on_host(hy, hx, 4.0f);
    EXPECT_EQ(read_values<float>(*stream, yv, count), hy);
    EXPECT_EQ(read_values<float>(*stream, xv, count), hx);
}

TEST(DispatchReplay, RunsOnCopiesOfWhatTheDispatchesWriteAndLeavesTheOriginalsAlone) {
    auto device = testing::test_device();
    auto stream = testing::make_stream(device);
    const std::uint32_t count = 200;
    const std::vector<float> w = ramp(count, 3.0f);
    std::vector<float> x = ramp(count, 1.0f), y = ramp(count, 0.25f);
    DeviceBuffer wb = device_buffer_of<float>(*stream, w);  // only read, as the weights are
    DeviceBuffer xb = device_buffer_of<float>(*stream, x);
    DeviceBuffer yb = device_buffer_of<float>(*stream, y);
    const BufferView wv = wb.view().slice(0, count * 4), xv = xb.view().slice(0, count * 4),
                     yv = yb.view().slice(0, count * 4);
    record_axpy(*stream, wv, yv, count, 1.0f);
    stream->start_capture();
    record_axpy(*stream, xv, yv, count, 2.0f);
    record_axpy(*stream, yv, xv, count, -1.0f);
    record_axpy(*stream, wv, yv, count, 0.5f);
    // Made with the work still recorded: its copies come after it.
    auto replay = DispatchReplay::create(*stream, stream->take_capture());
    ASSERT_TRUE(replay.has_value()) << replay.error().message();
    y = axpy_on_host(y, w, 1.0f);
    y = axpy_on_host(y, x, 2.0f);
    x = axpy_on_host(x, y, -1.0f);
    y = axpy_on_host(y, w, 0.5f);

    ASSERT_EQ(replay->size(), 3u);
    // x is read by the first and written by the second: both name the replay's copy of it.
    const BufferView own_x = replay->dispatch(1).bindings[1].view, own_y = replay->dispatch(0).bindings[1].view;
    EXPECT_TRUE(same_view(replay->dispatch(0).bindings[0].view, own_x));
    EXPECT_TRUE(same_view(replay->dispatch(2).bindings[1].view, own_y));
    EXPECT_FALSE(own_x.overlaps(xv) || own_y.overlaps(yv) || own_x.overlaps(own_y));
    // w is only read, so it keeps its original view and gets no copy.
    EXPECT_TRUE(same_view(replay->dispatch(2).bindings[0].view, wv));
    // Two copies of 200 floats: 2 * 800 = 1600 bytes.
    EXPECT_EQ(replay->own_bytes(), 2u * count * 4);

    replay->record(0);
    // The copies hold the values after the captured run, so one replay of dispatch 0 on them
    // yields final y + 2 * final x, while the original y stays untouched.
    EXPECT_EQ(read_values<float>(*stream, own_y, count), axpy_on_host(y, x, 2.0f));
    EXPECT_EQ(read_values<float>(*stream, own_x, count), x);
    EXPECT_EQ(read_values<float>(*stream, yv, count), y);

    // The runs need the buffers the dispatches wrote no more.
    xb = DeviceBuffer();
    yb = DeviceBuffer();
    for (std::size_t i = 0; i < replay->size(); ++i) {
        auto timed = replay->time(i, 3);
        EXPECT_TRUE(timed.has_value()) << timed.error().message();
    }
}

TEST(DispatchReplay, BindingsThatOverlapShareOneCopyAtTheirOwnOffsets) {
    auto device = testing::test_device();
    auto stream = testing::make_stream(device);
    const std::vector<float> w = ramp(256, 2.0f);
    std::vector<float> b = ramp(1024, 1.0f), c = ramp(512, 0.5f);
    DeviceBuffer wb = device_buffer_of<float>(*stream, w);
    DeviceBuffer bb = device_buffer_of<float>(*stream, b);
    DeviceBuffer cb = device_buffer_of<float>(*stream, c);
    // The first writes floats [0, 256) of b; the second reads [128, 640) of b, at byte 512.
    const BufferView written = bb.view().slice(0, 1024), read = bb.view().slice(512, 2048);
    stream->start_capture();
    // Reads 256 floats of w and writes the first 256 floats of b.
    record_axpy(*stream, wb.view().slice(0, 1024), written, 256, 1.0f);
    record_axpy(*stream, read, cb.view().slice(0, 2048), 512, 1.0f);
    auto replay = DispatchReplay::create(*stream, stream->take_capture());
    ASSERT_TRUE(replay.has_value()) << replay.error().message();
    // The captured work has already run once at capture time, so the host applies it once here.
    for (std::size_t i = 0; i < 256; ++i) b[i] += w[i];
    for (std::size_t i = 0; i < 512; ++i) c[i] += b[128 + i];

    const BufferView own_written = replay->dispatch(0).bindings[1].view, own_read = replay->dispatch(1).bindings[0].view;
    EXPECT_EQ(own_read.buffer, own_written.buffer);
    // Both bindings fall in one copy of b covering the union of bytes [0, 1024) and [512, 2560);
    // the read sits 512 bytes further in, as it does in b.
    EXPECT_EQ(own_read.offset, own_written.offset + 512);
    // 2560 bytes for the copy of b and 2048 for c's copy, which dispatch 1 writes; w is only read.
    EXPECT_EQ(replay->own_bytes(), 2560u + 2048u);

    replay->record(0);
    replay->record(1);
    // The replay applies both dispatches again to the copies, so the host repeats them once more.
    for (std::size_t i = 0; i < 256; ++i) b[i] += w[i];
    for (std::size_t i = 0; i < 512; ++i) c[i] += b[128 + i];
    EXPECT_EQ(read_values<float>(*stream, replay->dispatch(1).bindings[1].view, 512), c);
}

TEST(DispatchReplay, TimesADispatchByTimestampsOrByTheHostClock) {
    auto device = testing::test_device();
    ASSERT_TRUE(device->limits().timestamps);  // llvmpipe's queue has them
    auto stream = testing::make_stream(device);
    const std::uint32_t count = 4096;
    DeviceBuffer x = device_buffer_of<float>(*stream, ramp(count, 1.0f));
    DeviceBuffer y = device_buffer_of<float>(*stream, ramp(count, 1.0f));
    stream->start_capture();
    record_axpy(*stream, x.view(), y.view(), count, 1.0f);
    auto replay = DispatchReplay::create(*stream, stream->take_capture());
    ASSERT_TRUE(replay.has_value()) << replay.error().message();

    // Leaving the source unset picks timestamps on this device. An explicit host clock is
    // honoured. 600 repeats still uses timestamps.
    const struct {
        std::optional<TimingSource> asked;
        std::uint32_t repeats;
        TimingSource used;
    } cases[] = {
        {std::nullopt, 20, TimingSource::Timestamps},
        {TimingSource::Timestamps, 20, TimingSource::Timestamps},
        {TimingSource::HostClock, 20, TimingSource::HostClock},
        {TimingSource::Timestamps, 600, TimingSource::Timestamps},  // more runs than a batch times
    };
    for (const auto& c : cases) {
        const StreamCounters before = stream->counters();
        auto timed = replay->time(0, c.repeats, c.asked);
        ASSERT_TRUE(timed.has_value()) << timed.error().message();
        EXPECT_EQ(timed->source, c.used) << c.repeats;
        EXPECT_TRUE(std::isfinite(timed->nanoseconds) && timed->nanoseconds > 0.0) << timed->nanoseconds;
        // Each `time` call issues one dispatch more than its repeats.
        EXPECT_EQ(stream->counters().dispatches, before.dispatches + c.repeats + 1);
    }
    // Timing is switched off again after every call.
    EXPECT_FALSE(stream->timing());

    // An index past the single dispatch and a run count of zero are both refused with these exact
    // texts.
    const struct {
        std::size_t index;
        std::uint32_t repeats;
        const char* message;
    } refused[] = {
        {1, 5, "no captured dispatch 1 to time; the replay holds 1"},
        {0, 0, "a captured dispatch is timed over at least one run"},
    };
    for (const auto& r : refused) {
        auto timed = replay->time(r.index, r.repeats);
        ASSERT_FALSE(timed.has_value()) << r.message;
        EXPECT_EQ(timed.error().text(), r.message);
    }
}

}  // namespace
}  // namespace tessalin::vulkan
