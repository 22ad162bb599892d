/*
 * Runs CommandStream on a test device and checks two things: the results of recorded dispatches,
 * fills, updates, copies and read-backs, and the counters that record the barriers, submissions
 * and waits the recording cost. Expected values come from the same arithmetic done on the host.
 * Buffers go up and come back through the test support helpers on the same stream. A recording
 * failure is held on the stream and surfaces at the next submit or wait, and the stream then goes
 * on with a new batch. When timing is switched on, the stream gathers one timing per dispatch
 * until the timings are taken.
 */
#include "vulkan/runtime/command_stream.hpp"

#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "vulkan/runtime/descriptor_cache.hpp"
#include "vulkan/support/axpy.hpp"
#include "vulkan/support/buffers.hpp"
#include "vulkan/support/vulkan_harness.hpp"

namespace tessalin::vulkan {
namespace {

using testing::allocate_or_fail;
using testing::axpy;
using testing::AxpyPush;
using testing::device_buffer_of;
using testing::ramp;
using testing::read_values;

// Every dispatch here sizes its grid through the axpy support helper, so the group count for a
// given element count is worked out in one place.
Groups groups_for(std::uint32_t count) { return testing::axpy_groups(count); }


// y += 2x; x += -1y; ... alternately: each dispatch reads what the one before wrote and writes
// what it read.
void record_chain(CommandStream& stream, const Pipeline& pipeline, BufferView x, BufferView y, std::uint32_t count,
                  int links) {
    // Both buffers are bound on every link, the source as Read and the target as ReadWrite. These
    // access flags are what let the stream see that each link depends on the one before it.
    for (int link = 0; link < links; ++link) {
        const bool into_y = link % 2 == 0;
        const AxpyPush push{count, into_y ? 2.0f : -1.0f};
        stream.dispatch(pipeline, {{into_y ? x : y, Access::Read}, {into_y ? y : x, Access::ReadWrite}}, push,
                        groups_for(count));
    }
}

// Applies the same links to each element on the host, in the same order, so the vectors end up as
// the expected device contents. Both chains start at link 0, so repeated record_chain calls with
// an even link count stay in step with one long host chain.
void host_chain(std::vector<float>& x, std::vector<float>& y, int links) {
    for (int link = 0; link < links; ++link)
        for (std::size_t i = 0; i < x.size(); ++i) {
            if (link % 2 == 0) y[i] += 2.0f * x[i];
            else x[i] += -1.0f * y[i];
        }
}

TEST(CommandStream, AChainOfDependentDispatchesGetsItsBarriers) {
    auto device = testing::test_device();
    auto stream = testing::make_stream(device);
    const std::uint32_t count = 1000;
    std::vector<float> x = ramp(count, 1.0f), y = ramp(count, 0.5f);
    DeviceBuffer x_buffer = device_buffer_of<float>(*stream, x);
    DeviceBuffer y_buffer = device_buffer_of<float>(*stream, y);
    // Each view covers exactly count floats (1000 × 4 = 4000 bytes), which is the extent that was
    // uploaded and is read back.
    const BufferView xv = x_buffer.view().slice(0, count * 4), yv = y_buffer.view().slice(0, count * 4);
    record_chain(*stream, axpy(*device), xv, yv, count, 6);
    host_chain(x, y, 6);
    EXPECT_EQ(read_values<float>(*stream, yv, count), y);
    EXPECT_EQ(read_values<float>(*stream, xv, count), x);

    const StreamCounters& counters = stream->counters();
    EXPECT_EQ(counters.dispatches, 6u);
    // One before each link (the first comes after the updates), one before the read-back of x
    // (the last link wrote it; y was last written before the last link's barrier), and the barrier
    // to the host that ends each of the two batches.
    EXPECT_EQ(counters.barriers, 6u + 1u + 2u);
    EXPECT_EQ(counters.submissions, 2u);
    EXPECT_EQ(counters.waits, 2u);
    // Two buffers of 1000 floats go up and come back: 2 × 1000 × 4 = 8000 bytes each way.
    EXPECT_EQ(counters.bytes_uploaded, 2u * count * 4);
    EXPECT_EQ(counters.bytes_read_back, 2u * count * 4);
}

TEST(CommandStream, IndependentDispatchesRunWithoutBarriers) {
    auto device = testing::test_device();
    auto stream = testing::make_stream(device);
    const std::uint32_t count = 256;
    const std::vector<float> x = ramp(count, 1.0f);
    DeviceBuffer x_buffer = device_buffer_of<float>(*stream, x);
    std::vector<DeviceBuffer> outputs;
    for (int i = 0; i < 4; ++i) {
        // The expected 3·x below holds only if each output starts at zero. That depends on fill,
        // called here without a value.
        outputs.push_back(allocate_or_fail(*device, count * 4, MemoryKind::Device));
        stream->fill(outputs.back().view());
    }
    // All four dispatches read the same x and each writes only its own output, so none depends on
    // another.
    for (const DeviceBuffer& out : outputs)
        stream->dispatch(axpy(*device), {{x_buffer.view(), Access::Read}, {out.view(), Access::ReadWrite}},
                         AxpyPush{count, 3.0f}, groups_for(count));
    // The barrier count is read right after this submit, before any read-back records barriers of
    // its own.
    ASSERT_TRUE(stream->submit().has_value());
    // One barrier orders the update and the fills before the four; none stands between them.
    EXPECT_EQ(stream->counters().barriers, 1u);
    std::vector<float> expected(count);
    for (std::uint32_t i = 0; i < count; ++i) expected[i] = 3.0f * x[i];
    for (const DeviceBuffer& out : outputs) EXPECT_EQ(read_values<float>(*stream, out.view(), count), expected);
}

TEST(CommandStream, UpdatesFillsAndCopies) {
    auto device = testing::test_device();
    auto stream = testing::make_stream(device);
    DeviceBuffer a = allocate_or_fail(*device, 64, MemoryKind::Device);
    DeviceBuffer b = allocate_or_fail(*device, 64, MemoryKind::Device);
    // With every byte 0x01, each word of a is 0x01010101, which is easy to tell apart from b's
    // 0xffffffff after the copy.
    stream->fill(a.view(), 0x01010101u);
    const std::uint32_t words[] = {7, 8, 9, 10};
    // The 16 bytes at offset 16 are a's words 4 to 7, which become 7, 8, 9 and 10.
    stream->update(a.view().slice(16, 16), std::as_bytes(std::span(words)));
    stream->fill(b.view(), 0xffffffffu);
    // The source is 24 bytes at offset 12 (a's words 3 to 8) and the destination is 60 bytes at
    // offset 4. In the expected b, only those 24 bytes arrive, in words 1 to 6, and words 0 and 7
    // to 15 keep 0xffffffff.
    stream->copy(a.view().slice(12, 24), b.view().slice(4, 60));
    const std::vector<std::uint32_t> got = read_values<std::uint32_t>(*stream, b.view(), 16);
    const std::vector<std::uint32_t> want = {0xffffffffu, 0x01010101u, 7,          8,          9,          10,
                                             0x01010101u, 0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu,
                                             0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu};
    EXPECT_EQ(got, want);
}

TEST(CommandStream, ManySubmitsWithoutWaitsRecycleTheBatches) {
    auto device = testing::test_device();
    auto stream = testing::make_stream(device);
    const std::uint32_t count = 128;
    std::vector<float> x = ramp(count, 1.0f), y(count, 0.0f);
    DeviceBuffer x_buffer = device_buffer_of<float>(*stream, x);
    DeviceBuffer y_buffer = device_buffer_of<float>(*stream, y);
    const int submits = 60;
    for (int i = 0; i < submits; ++i) {
        // Two links per submit keep the alternation across submits, so 60 submits apply 120 links,
        // as host_chain does below.
        record_chain(*stream, axpy(*device), x_buffer.view(), y_buffer.view(), count, 2);
        ASSERT_TRUE(stream->submit().has_value());
    }
    host_chain(x, y, 2 * submits);
    EXPECT_EQ(read_values<float>(*stream, y_buffer.view(), count), y);
    // The 60 submits plus one more for the read-back give 61.
    EXPECT_EQ(stream->counters().submissions, submits + 1u);
    // The host blocks only when every batch of the ring is in flight, and once at the end.
    EXPECT_LE(stream->counters().waits, submits + 2u - 8u);
    // The last submission number equals the count of 61, so submissions are numbered from 1
    // upward, one per submission.
    EXPECT_EQ(stream->last_submission(), submits + 1u);
}

TEST(CommandStream, DescriptorSetsAreReusedAndGoWithTheirBuffers) {
    // The exact descriptor counts below need a device whose cache holds only this test's sets.
    auto device = testing::make_test_device({});
    ASSERT_NE(device, nullptr);
    auto stream = testing::make_stream(device);
    const std::uint32_t count = 64;
    {
        DeviceBuffer x = device_buffer_of<float>(*stream, ramp(count, 1.0f));
        DeviceBuffer y = device_buffer_of<float>(*stream, ramp(count, 1.0f));
        record_chain(*stream, axpy(*device), x.view(), y.view(), count, 4);
        ASSERT_TRUE(stream->wait().has_value());
        // The links bind in two ways, x read with y written and y read with x written, which gives
        // two sets.
        EXPECT_EQ(device->descriptors().size(), 2u);
        record_chain(*stream, axpy(*device), x.view(), y.view(), count, 4);
        ASSERT_TRUE(stream->wait().has_value());
        // Recording the same chain again finds both sets and adds none.
        EXPECT_EQ(device->descriptors().size(), 2u);
    }
    // Once x and y leave the scope, the sets that named them are gone too.
    EXPECT_EQ(device->descriptors().size(), 0u);
}

TEST(CommandStream, RecordingFailuresAreKeptUntilTheNextSubmit) {
    // A 65536-byte cap lets the 131072-byte buffer below exceed the binding range. The next check
    // confirms that the cap reached the device limits.
    auto device = testing::make_test_device({.binding_range_cap = 65536});
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->limits().max_storage_buffer_range, 65536u);
    auto stream = testing::make_stream(device);
    const Pipeline& pipeline = axpy(*device);
    DeviceBuffer big = allocate_or_fail(*device, 2 * 65536, MemoryKind::Device);
    DeviceBuffer small = allocate_or_fail(*device, 256, MemoryKind::Device);
    const AxpyPush push{64, 1.0f};
    // Each case records one bad command and gives the exact text the submit must return for it.
    const struct {
        const char* what;
        std::function<void()> record;
        std::string message;
    } cases[] = {
        {"a binding past the binding range",
         [&] { stream->dispatch(pipeline, {{big.view(), Access::Read}, {small.view(), Access::ReadWrite}}, push, {1}); },
         "the dispatch of axpy binds 131072 bytes at binding 0; a binding holds 1 to 65536 bytes"},
        {"a binding off the offset alignment",
         [&] {
             // The message is built from the view's own offset plus 4, because the view need not
             // start at 0 in its allocation.
             stream->dispatch(pipeline, {{small.view(), Access::Read}, {small.view().slice(4, 64), Access::ReadWrite}},
                              push, {1});
         },
         "the dispatch of axpy binds offset " + std::to_string(small.view().offset + 4) + " at binding 1, not a multiple of " +
             std::to_string(device->limits().min_storage_buffer_offset_alignment)},
        {"too few bindings", [&] { stream->dispatch(pipeline, {{small.view(), Access::Read}}, push, {1}); },
         "the dispatch of axpy names 1 buffers and 8 bytes of push constants; its shader takes 2 and 8"},
        {"too many workgroups",
         [&] {
             // One workgroup past the device limit on axis 0.
             stream->dispatch(pipeline, {{small.view(), Access::Read}, {small.view(), Access::ReadWrite}}, push,
                              {device->limits().max_workgroup_count[0] + 1});
         },
         "the dispatch of axpy asks for " + std::to_string(device->limits().max_workgroup_count[0] + 1u) +
             " workgroups on axis 0; the Vulkan device allows " +
             std::to_string(device->limits().max_workgroup_count[0])},
        {"an update too large", [&] { stream->update(big.view(), std::vector<std::byte>(65540)); },
         "an update of 65540 bytes at offset " + std::to_string(big.view().offset) +
             " into 131072 bytes: at most 65536 bytes, a multiple of 4 at a multiple of 4"},
        {"a launcher's own failure", [&] { stream->fail(VoxCpmError::other("no pipeline for that")); },
         "no pipeline for that"},
    };
    // Each case records a bad command, then more work and a second failure, so the check shows
    // that the submit reports only the first failure.
    for (const auto& c : cases) {
        stream->fill(small.view(), 0);
        c.record();
        // What comes after the failure is dropped, and the first failure is the one returned.
        stream->fill(small.view(), 1);
        stream->fail(VoxCpmError::other("a later failure"));
        auto submitted = stream->submit();
        ASSERT_FALSE(submitted.has_value()) << c.what;
        EXPECT_EQ(submitted.error().text(), c.message) << c.what;
        // The stream goes on with a new batch.
        stream->fill(small.view(), 0x40000000u);
        // The check reads these bits back as 2.0f, which shows the new batch ran after the failed
        // one.
        EXPECT_EQ(read_values<float>(*stream, small.view(), 1), std::vector<float>{2.0f}) << c.what;
    }
}

TEST(CommandStream, AnEmptyBatchComesAfterWhatIsRecorded) {
    auto device = testing::test_device();
    auto stream = testing::make_stream(device);
    DeviceBuffer a = allocate_or_fail(*device, 64, MemoryKind::Device);
    DeviceBuffer host = allocate_or_fail(*device, 64, MemoryKind::Readback);
    // These bits are what the check below reads back as 1.0f.
    stream->fill(a.view(), 0x3f800000u);
    stream->read_back(a.view(), host.view());
    const StreamCounters before = stream->counters();
    // This call submits the recorded fill and read-back and then an empty batch, with one wait.
    // The counters below show two submissions and one wait.
    ASSERT_TRUE(stream->wait_for_empty_batch().has_value());
    // The host-visible copy is invalidated before memcpy reads the mapping, so the device's write
    // is seen.
    host.invalidate_for_host();
    float first = 0.0f;
    std::memcpy(&first, host.mapped(), 4);
    EXPECT_EQ(first, 1.0f);
    EXPECT_EQ(stream->counters().submissions, before.submissions + 2);
    EXPECT_EQ(stream->counters().waits, before.waits + 1);
    // A kept failure is returned, and the stream goes on.
    stream->fail(VoxCpmError::other("kept"));
    auto failed = stream->wait_for_empty_batch();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().text(), "kept");
    // Once the kept failure has been returned, the next call succeeds, so a failure is reported
    // only once.
    EXPECT_TRUE(stream->wait_for_empty_batch().has_value());
}

TEST(CommandStream, TimesEachDispatchWhenAsked) {
    auto device = testing::test_device();
    auto stream = testing::make_stream(device);
    const std::uint32_t count = 4096;
    stream->set_timing(true);
    DeviceBuffer x = device_buffer_of<float>(*stream, ramp(count, 1.0f));
    DeviceBuffer y = device_buffer_of<float>(*stream, ramp(count, 1.0f));
    // Three timed links in a submitted batch plus two in a waited batch give the five timings
    // checked below.
    record_chain(*stream, axpy(*device), x.view(), y.view(), count, 3);
    ASSERT_TRUE(stream->submit().has_value());
    record_chain(*stream, axpy(*device), x.view(), y.view(), count, 2);
    ASSERT_TRUE(stream->wait().has_value());
    const auto timings = stream->take_timings();
    ASSERT_EQ(timings.size(), 5u);
    for (const DispatchTiming& timing : timings) {
        EXPECT_EQ(timing.name, "axpy");
        EXPECT_GE(timing.nanoseconds, 0.0);
    }
    // take_timings empties the list, so a second call straight away returns nothing.
    EXPECT_TRUE(stream->take_timings().empty());
    stream->set_timing(false);
    // With timing off, this link adds no timing.
    record_chain(*stream, axpy(*device), x.view(), y.view(), count, 1);
    ASSERT_TRUE(stream->wait().has_value());
    EXPECT_TRUE(stream->take_timings().empty());
}

}  // namespace
}  // namespace tessalin::vulkan
