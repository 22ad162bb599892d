// The key/value cache and the one-position decode step against the full causal pass.

#include <gtest/gtest.h>
#include <torch/types.h>

#include "forward_fixtures.hpp"

namespace tessalin {
namespace {

using forward_test::all_close;
using forward_test::f32_device;
using forward_test::make_stack;
using forward_test::random_tensor;
using forward_test::stack_config;

// Builds a cache shaped for the given stack: one key/value pair per hidden layer, the stack's
// key/value head count and head width, and float32 on the test device. EXPECT records a failed
// creation, since a helper that returns a value cannot use ASSERT.
KvCache cache_for(const MiniCpmModel& stack, std::int64_t batch, std::uint64_t capacity) {
    auto cache = KvCache::create(stack.config.num_hidden_layers, static_cast<std::uint64_t>(batch),
                                 stack.config.num_key_value_heads, capacity, stack.config.head_dim(), f32_device());
    EXPECT_TRUE(cache.has_value());
    return std::move(*cache);
}

TEST(KvCache, StartsEmptyAndCountsPositionsUpToItsCapacity) {
    // The arguments are 2 layers, batch 3, 2 heads, capacity 4 and head width 5. Capacity becomes
    // dimension 2 of every [3, 2, 4, 5] tensor, and the tensors start zeroed.
    auto cache = KvCache::create(2, 3, 2, 4, 5, f32_device());
    ASSERT_TRUE(cache);
    EXPECT_EQ(cache->len(), 0u);
    EXPECT_EQ(cache->capacity(), 4u);
    ASSERT_EQ(cache->layers().size(), 2u);
    for (const KvPair& pair : cache->layers()) {
        EXPECT_EQ(pair.k.sizes().vec(), (std::vector<std::int64_t>{3, 2, 4, 5}));
        EXPECT_EQ(pair.v.scalar_type(), torch::kFloat32);
        EXPECT_EQ(pair.k.count_nonzero().item<std::int64_t>(), 0);
    }

    // Both layers get two positions, keys of ones and values of twos, so a swapped copy would
    // show.
    std::vector<KvPair> kv(2, KvPair{torch::ones({3, 2, 2, 5}), torch::full({3, 2, 2, 5}, 2.0f)});
    ASSERT_TRUE(cache->prefill(kv));
    EXPECT_EQ(cache->len(), 2u);
    // Prefill copies the pairs into positions 0 and 1 along dimension 2 and leaves positions 2 and
    // 3 zero.
    EXPECT_TRUE(torch::equal(cache->layers()[1].k.narrow(2, 0, 2), kv[1].k));
    EXPECT_TRUE(torch::equal(cache->layers()[1].v.narrow(2, 0, 2), kv[1].v));
    EXPECT_EQ(cache->layers()[0].k.narrow(2, 2, 2).count_nonzero().item<std::int64_t>(), 0);
    // next_position hands out the slot at len and advances len: first 2, then 3. The third call
    // finds len equal to capacity 4, fails with an error and leaves len at 4.
    EXPECT_EQ(*cache->next_position(), 2u);
    EXPECT_EQ(*cache->next_position(), 3u);
    auto full = cache->next_position();
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().message(), "KV cache is full");
    EXPECT_EQ(cache->len(), 4u);

    // reset empties it for the next sequence; the tensors stay.
    const void* storage = cache->layers()[0].k.data_ptr();
    // Reset sets len to 0 and zeroes the contents in place, as the unchanged data pointer and the
    // zero count below show.
    cache->reset();
    EXPECT_EQ(cache->len(), 0u);
    EXPECT_EQ(cache->layers()[0].k.data_ptr(), storage);
    for (const KvPair& pair : cache->layers()) EXPECT_EQ(pair.v.count_nonzero().item<std::int64_t>(), 0);
}

// A store hands a kept cache out again only once nobody holds it, and then as a fresh one: every
// position ever filled zeroed, len 0. Another shape gets new tensors.
TEST(KvCacheStore, ReusesFreeCachesOfTheSameShapeAsFreshOnes) {
    c10::InferenceMode inference;  // the cache tensors are inference tensors
    KvCacheStore store;
    const void* first_storage = nullptr;
    {
        // The arguments are 2 layers, batch 1, 2 heads, capacity 6 and head width 3.
        auto cache = store.take(2, 1, 2, 6, 3, f32_device());
        ASSERT_TRUE(cache);
        first_storage = cache->layers()[1].v.data_ptr();
        ASSERT_TRUE(cache->prefill(std::vector<KvPair>(2, KvPair{torch::ones({1, 2, 3, 3}), torch::ones({1, 2, 3, 3})})));
        // The prefill fills positions 0 to 2, and these two steps fill positions 3 and 4 with
        // fives. Five positions are therefore nonzero before the cache is released.
        for (int i = 0; i < 2; ++i) {
            const auto position = static_cast<std::int64_t>(*cache->next_position());
            for (KvPair& pair : cache->layers()) {
                pair.k.narrow(2, position, 1).fill_(5.0f);
                pair.v.narrow(2, position, 1).fill_(5.0f);
            }
        }
        auto held = store.take(2, 1, 2, 6, 3, f32_device());  // the first one is still in use
        ASSERT_TRUE(held);
        // While the first cache is alive, a second take of the same shape must get its own
        // storage.
        EXPECT_NE(held->layers()[1].v.data_ptr(), first_storage);
    }
    const torch::Tensor view = [&] {
        auto again = store.take(2, 1, 2, 6, 3, f32_device());
        EXPECT_TRUE(again);
        EXPECT_EQ(again->len(), 0u);
        // Once the first cache left its scope, the store returns that same storage with all five
        // filled positions zeroed and len 0.
        EXPECT_EQ(again->layers()[1].v.data_ptr(), first_storage);
        for (const KvPair& pair : again->layers()) {
            EXPECT_EQ(pair.k.count_nonzero().item<std::int64_t>(), 0);
            EXPECT_EQ(pair.v.count_nonzero().item<std::int64_t>(), 0);
        }
        return again->layers()[0].k.narrow(2, 0, 1);  // a view keeps the memory in use
    }();
    // The view taken from the lambda's cache still holds its storage, so the store counts it as in
    // use and allocates anew.
    auto other = store.take(2, 1, 2, 6, 3, f32_device());
    ASSERT_TRUE(other);
    EXPECT_NE(other->layers()[0].k.data_ptr(), view.data_ptr());
    // Capacity 8 is another shape, so the store builds tensors 8 positions long instead of reusing
    // the capacity-6 ones.
    auto wider = store.take(2, 1, 2, 8, 3, f32_device());
    ASSERT_TRUE(wider);
    EXPECT_EQ(wider->capacity(), 8u);
    EXPECT_EQ(wider->layers()[0].k.size(2), 8);
}

TEST(KvCache, PrefillRefusesWhatDoesNotFit) {
    // The arguments are 2 layers, batch 1, 2 heads, capacity 4 and head width 3.
    auto cache = KvCache::create(2, 1, 2, 4, 3, f32_device());
    ASSERT_TRUE(cache);
    const KvPair fits{torch::ones({1, 2, 2, 3}), torch::ones({1, 2, 2, 3})};
    struct Case {
        const char* what;
        std::vector<KvPair> kv;
    };
    // Each case breaks one rule: the pair count must equal the layer count, the positions must not
    // exceed capacity 4, the batch must be 1, and the value width must be 3. A refused prefill
    // leaves len at 0.
    for (const Case& c : {Case{"no pairs", {}}, Case{"one pair for two layers", {fits}},
                          Case{"five positions", std::vector<KvPair>(2, {torch::ones({1, 2, 5, 3}), torch::ones({1, 2, 5, 3})})},
                          Case{"another batch", {fits, {torch::ones({2, 2, 2, 3}), torch::ones({2, 2, 2, 3})}}},
                          Case{"values of another width", {fits, {torch::ones({1, 2, 2, 3}), torch::ones({1, 2, 2, 1})}}}}) {
        EXPECT_FALSE(cache->prefill(c.kv).has_value()) << c.what;
        EXPECT_EQ(cache->len(), 0u) << c.what;
    }
    // A shorter second prefill zeroes what the first left beyond it.
    ASSERT_TRUE(cache->prefill(std::vector<KvPair>(2, {torch::ones({1, 2, 3, 3}), torch::ones({1, 2, 3, 3})})));
    // After three positions, a prefill of two must clear position 2. Position 3 was never filled,
    // and narrow(2, 2, 2) checks both.
    ASSERT_TRUE(cache->prefill(std::vector<KvPair>(2, fits)));
    EXPECT_EQ(cache->layers()[1].k.narrow(2, 2, 2).count_nonzero().item<std::int64_t>(), 0);
}

// Prefill with S positions, then steps at S, S+1, S+2: each equals the matching row of a causal
// pass over all of them.
TEST(DecodeStep, MatchesTheFullCausalPass) {
    // Each case runs with and without rotary embeddings, and with 2 key/value heads (fewer than
    // the 4 query heads) and with 4.
    for (bool rope : {true, false}) {
        for (std::uint64_t kv_heads : {2u, 4u}) {
            torch::manual_seed(7);
            auto stack = make_stack(stack_config({.heads = 4, .kv_heads = kv_heads, .layers = 2, .rope = rope}));
            ASSERT_TRUE(stack);
            const std::int64_t s = 4;
            // Two sequences of 7 positions of width 16. The causal pass over all 7 is the
            // reference.
            const torch::Tensor x = random_tensor({2, s + 3, 16});
            const torch::Tensor full = stack->forward(x, true)->hidden;
            // Capacity 10 leaves room for the 4 prefilled positions and the 3 steps.
            KvCache cache = cache_for(*stack, 2, 10);
            // The causal pass over the first 4 positions returns per-layer key/value pairs, and
            // prefill stores them.
            auto prefill = stack->forward(x.narrow(1, 0, s), true);
            ASSERT_TRUE(prefill);
            ASSERT_TRUE(cache.prefill(prefill->kv));
            for (std::int64_t p = s; p < s + 3; ++p) {
                auto position = cache.next_position();
                ASSERT_TRUE(position);
                ASSERT_EQ(*position, static_cast<std::uint64_t>(p));
                // Each step takes only the [2, 16] row at p, reads positions 0 to p-1 from the
                // cache and writes its own keys and values at p.
                auto step = stack->forward_step(x.select(1, p), *position, cache.layers());
                ASSERT_TRUE(step) << step.error().message();
                EXPECT_TRUE(all_close(*step, full.select(1, p), 1e-5, 1e-5))
                    << "rope " << rope << " kv heads " << kv_heads << " position " << p;
            }
        }
    }
}

// Row 1 is a prompt of 2 tokens right-padded to 5: with its padded positions masked, its step
// sees only its own 2 positions and the step token.
TEST(DecodeStep, PaddingMaskHidesExactlyThePaddedPositions) {
    torch::manual_seed(8);
    // Rotary embeddings are off so the step token, which sits at position 5 in the cache, can
    // match a pass where it sits at position 2.
    auto stack = make_stack(stack_config({.rope = false}));
    ASSERT_TRUE(stack);
    const std::int64_t s = 5;
    const torch::Tensor prompt = random_tensor({2, s, 16});
    const torch::Tensor token = random_tensor({2, 16});
    // The mask has one column per cache position (capacity 8), and true hides a position. Row 1
    // hides positions 2 to 4.
    torch::Tensor mask = torch::zeros({2, 8}, torch::kBool);
    mask[1].narrow(0, 2, s - 2).fill_(true);

    auto run = [&](const torch::Tensor& prompt_rows) {
        KvCache cache = cache_for(*stack, 2, 8);
        EXPECT_TRUE(cache.prefill(stack->forward(prompt_rows, true)->kv));
        // The step runs at position 5, so row 1 attends to positions 0, 1 and 5 only.
        auto step = stack->forward_step(token, *cache.next_position(), cache.layers(), mask);
        EXPECT_TRUE(step) << step.error().message();
        return *step;
    };
    const torch::Tensor masked = run(prompt);

    // The same row without padding: its two tokens, then the step token at position 2.
    const torch::Tensor unpadded = torch::cat({prompt[1].narrow(0, 0, 2), token[1].unsqueeze(0)}, 0).unsqueeze(0);
    // Row 1 is compared with the last row of a [1, 3, 16] causal pass over its two real tokens and
    // the step token.
    EXPECT_TRUE(all_close(masked[1], stack->forward(unpadded, true)->hidden[0][2], 1e-5, 1e-5));

    // Other padding values change nothing in row 1; row 0, unmasked, sees them.
    torch::Tensor other = prompt.clone();
    // Positions 2 to 4 of both rows shift by 3.
    other.narrow(1, 2, s - 2) += 3.0f;
    const torch::Tensor changed = run(other);
    EXPECT_TRUE(all_close(changed[1], masked[1]));
    // Row 0 has no masked positions, so the shifted values reach its output.
    EXPECT_FALSE(all_close(changed[0], masked[0]));
}

TEST(DecodeStep, RefusesBrokenPreconditionsBeforeWriting) {
    auto stack = make_stack(stack_config({}));  // 16 rotary positions
    ASSERT_TRUE(stack);
    KvCache cache = cache_for(*stack, 1, 20);
    // Capacity 20 is above the 16 rotary positions, so the two limits can be hit separately.
    KvCache other_batch = cache_for(*stack, 2, 20);
    const torch::Tensor x = random_tensor({1, 16});
    struct Case {
        const char* what;
        torch::Tensor x;
        std::uint64_t position;
        std::span<KvPair> layers;
        std::optional<torch::Tensor> mask;
        std::string message;
    };
    const std::string prefix = "MiniCPM4 decode step: ";
    for (const Case& c : {
             // Position 20 is also outside the rotary tables, yet it reports the capacity, so
             // capacity is checked first. The narrow mask at position 3 needs position + 1 = 4
             // columns. The float mask at position 0 is refused for its type alone, since it has 3
             // columns where 1 is needed.
             Case{"beyond the rotary tables", x, 16, cache.layers(), std::nullopt,
                  prefix + "position 16 is outside the rotary tables of 16 positions (max_position_embeddings)"},
             Case{"beyond the capacity", x, 20, cache.layers(), std::nullopt,
                  prefix + "position 20 is beyond the KV cache capacity of 20"},
             Case{"too few layers", x, 0, cache.layers().first(1), std::nullopt,
                  prefix + "1 cache layers for a stack of 2 layers"},
             Case{"another batch", x, 0, other_batch.layers(), std::nullopt,
                  prefix + "cache layer 0 must be [1, 2, capacity, 4], got [2, 2, 20, 4]"},
             Case{"narrow mask", x, 3, cache.layers(), torch::zeros({1, 3}, torch::kBool),
                  prefix + "the padding mask must be boolean with at least 1 rows and 4 columns, got [1, 3]"},
             Case{"float mask", x, 0, cache.layers(), torch::zeros({1, 3}),
                  prefix + "the padding mask must be boolean with at least 1 rows and 1 columns, got [1, 3]"},
             Case{"input of another width", random_tensor({1, 8}), 0, cache.layers(), std::nullopt,
                  prefix + "input must be [batch, 16], got [1, 8]"},
         }) {
        auto step = stack->forward_step(c.x, c.position, c.layers, c.mask);
        ASSERT_FALSE(step.has_value()) << c.what;
        EXPECT_EQ(step.error().message(), c.message) << c.what;
    }
    // No refused step wrote anything, so every check runs before the cache is touched.
    for (const KvPair& pair : cache.layers()) EXPECT_EQ(pair.k.count_nonzero().item<std::int64_t>(), 0);
    // Position 15 is the last rotary position and is accepted.
    EXPECT_TRUE(stack->forward_step(x, 15, cache.layers()).has_value());
}

}  // namespace
}  // namespace tessalin
