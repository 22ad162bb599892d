#include "kernels/panel_gemm.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <ATen/Parallel.h>

#include "kernels/fused_rows.hpp"
#include "kernels/panel_gemm_body.hpp"
#include "kernels/row_matmul_packed.hpp"
#include "parallel/parallel_loop.hpp"
#include "parallel/spin_wait.hpp"
#include "tensor/library_parallel_for.hpp"

namespace tessalin::kernels {

namespace {

// A share's rows of one block of k, in f32, stay in the core's second-level cache beside the
// panel slices streaming past them.
constexpr std::int64_t kBlockBytes = 192 * 1024;
constexpr std::int64_t kMinBlock = 256;
// The most row tiles and panels of one share: its sums (96 x 256 f32) stay in cache too.
constexpr std::int64_t kMaxShareTiles = 16;
constexpr std::int64_t kMaxSharePanels = 16;
// Shares per thread to aim for: enough that the threads which run share out the work of one the
// scheduler holds back, and that the last ones end together.
constexpr std::int64_t kSharesPerThread = 8;
// A share should do at least this many multiply-adds, or claiming it costs more than it saves.
constexpr std::int64_t kMinShareMacs = 256 * 1024;
// How long a share spins on the row preparations before it gives the processor up (and then again
// between looks): a preparation takes microseconds, so only a preempted one keeps it waiting.
constexpr auto kPrepareWaitSpin = std::chrono::microseconds(50);

// A thread's buffers, kept between products: fresh memory costs a page fault per page on first
// touch.
struct GemmScratch {
    std::vector<float> rows;             // a share's rows of one block, widened
    std::vector<std::uint32_t> panel;    // one panel slice packed from a plain matrix
    std::vector<float> acc;              // a share's sums
};

GemmScratch& gemm_scratch() {
    thread_local GemmScratch scratch;
    return scratch;
}

template <typename T>
T* sized(std::vector<T>& buffer, std::int64_t elements) {
    if (static_cast<std::int64_t>(buffer.size()) < elements) buffer.resize(static_cast<std::size_t>(elements));
    return buffer.data();
}

// How the product is cut up.
struct Plan {
    std::int64_t kp = 0;            // k as the panels hold it (even in bfloat16)
    std::int64_t block = 0;         // k per block (even)
    std::int64_t share_rows = 0;    // rows of a share, whole tiles but the last share's
    std::int64_t share_panels = 0;  // panels of a share
    std::int64_t row_shares = 0;
    std::int64_t panel_shares = 0;
};

Plan plan_for(const PanelGemmArgs& g, std::int64_t threads) {
    Plan plan;
    plan.kp = panel_inner_size(g.type, g.k);
    const std::int64_t tiles = (g.m + kGemmTileRows - 1) / kGemmTileRows;
    const std::int64_t panels = panel_count(g.n);
    const std::int64_t wanted = std::max<std::int64_t>(1, threads * kSharesPerThread);
    // The widest shares that still make the shares wanted: panels first, then fewer row tiles.
    std::int64_t share_tiles = std::min(tiles, kMaxShareTiles);
    std::int64_t row_shares = (tiles + share_tiles - 1) / share_tiles;
    std::int64_t share_panels = std::clamp<std::int64_t>(panels * row_shares / wanted, 1, kMaxSharePanels);
    const auto macs = [&](std::int64_t t, std::int64_t p) { return t * kGemmTileRows * p * kPanelOutputs * plan.kp; };
    while (share_panels == 1 && share_tiles > 1 && row_shares * panels < wanted &&
           macs(share_tiles / 2, 1) >= kMinShareMacs) {
        share_tiles = (share_tiles + 1) / 2;
        row_shares = (tiles + share_tiles - 1) / share_tiles;
    }
    // Tiles shared out evenly over the row shares.
    share_tiles = (tiles + row_shares - 1) / row_shares;
    while (share_panels > 1 && macs(share_tiles, share_panels) > 4 * kMinShareMacs &&
           row_shares * ((panels + share_panels - 1) / share_panels) < wanted)
        --share_panels;
    plan.share_rows = std::min(g.m, share_tiles * kGemmTileRows);
    plan.row_shares = (g.m + plan.share_rows - 1) / plan.share_rows;
    plan.share_panels = share_panels;
    plan.panel_shares = (panels + share_panels - 1) / share_panels;
    const std::int64_t fitting = kBlockBytes / (4 * plan.share_rows) / 16 * 16;
    plan.block = std::min(plan.kp, std::max(kMinBlock, fitting));
    return plan;
}

// Where the rows come from: f32 rows read in place; rows made ready once in f32 for all the
// threads (widened, gated, normalised, or with a zero past an odd k); or, for bfloat16 rows too
// many to hold twice over in f32, rows each share widens for itself block by block.
enum class Rows { InPlace, Prepared, Widened };

// The most elements of rows made ready once (16 MiB in f32): a language model's prompt, not an
// audio clip's activations.
constexpr std::int64_t kPreparedLimit = std::int64_t{4} << 20;

Rows rows_mode(const PanelGemmArgs& g, std::int64_t kp) {
    if (g.row_source != RowSource::Rows) return Rows::Prepared;
    // A bfloat16 pair's odd k past an odd k is read from the rows too: it must be zero.
    if (g.a_type == ElementType::Float32 && (g.type == ElementType::Float32 || g.k == kp)) return Rows::InPlace;
    return g.a_type == ElementType::BFloat16 && g.m * kp > kPreparedLimit ? Rows::Widened : Rows::Prepared;
}

// Rows first..last-1 of `a` as f32 rows of kp elements at `out` (zero past k): widened, gated or
// normalised, each through the element type as the separate step would round it.
void prepare_rows(const PanelGemmArgs& g, std::int64_t kp, std::int64_t first, std::int64_t last, float* out) {
    const bool bf16 = g.a_type == ElementType::BFloat16;
    std::vector<std::uint16_t> rounded;
    std::vector<float> widened;
    if (bf16 && g.row_source != RowSource::Rows) rounded.resize(static_cast<std::size_t>(g.k));
    if (bf16 && g.row_source == RowSource::Normed) widened.resize(static_cast<std::size_t>(g.k));
    for (std::int64_t r = first; r < last; ++r) {
        float* row = out + r * kp;
        if (bf16) {
            const auto& loops = fused_row_loops_bf16();
            const auto* in = static_cast<const std::uint16_t*>(g.a) + r * g.lda;
            switch (g.row_source) {
                case RowSource::Rows:
                    loops.widen(in, row, g.k);
                    break;
                case RowSource::Gated:
                    loops.silu_mul(in, in + g.k, rounded.data(), g.k);
                    loops.widen(rounded.data(), row, g.k);
                    break;
                case RowSource::Normed:
                    loops.widen(in, widened.data(), g.k);
                    loops.normalise(widened.data(), g.gain, g.k, g.eps, rounded.data());
                    loops.widen(rounded.data(), row, g.k);
                    break;
            }
        } else {
            const auto& loops = fused_row_loops_f32();
            const auto* in = static_cast<const float*>(g.a) + r * g.lda;
            switch (g.row_source) {
                case RowSource::Rows:
                    std::memcpy(row, in, static_cast<std::size_t>(g.k) * sizeof(float));
                    break;
                case RowSource::Gated:
                    loops.silu_mul(in, in + g.k, row, g.k);
                    break;
                case RowSource::Normed:
                    loops.normalise(in, g.gain, g.k, g.eps, row);
                    break;
            }
        }
        std::fill(row + g.k, row + kp, 0.0f);
    }
}

struct Product {
    const PanelGemmArgs& g;
    const Plan& plan;
    KernelIsa isa;
    Rows rows;
    const float* prepared = nullptr;  // [m, kp] when rows are Prepared
    std::int64_t prepare_chunks = 0;
    std::atomic<std::int64_t> prepared_chunks{0};

    void block(const GemmBlock& block) const {
        if (isa == KernelIsa::Avx2)
            gemm_block_avx2(block);
        else
            gemm_block_plain(block);
    }
    void store(const GemmStore& store) const {
        if (isa == KernelIsa::Avx2)
            gemm_store_avx2(store);
        else
            gemm_store_plain(store);
    }
    void pack(const PanelSlice& slice) const {
        if (isa == KernelIsa::Avx2)
            pack_panel_slice_avx2(slice);
        else
            pack_panel_slice_plain(slice);
    }

    void prepare(std::int64_t chunk, float* out) {
        const std::int64_t per_chunk = (g.m + prepare_chunks - 1) / prepare_chunks;
        const std::int64_t first = chunk * per_chunk;
        if (first < g.m) prepare_rows(g, plan.kp, first, std::min(g.m, first + per_chunk), out);
        prepared_chunks.fetch_add(1, std::memory_order_release);
    }

    void wait_for_rows() const {
        if (rows != Rows::Prepared) return;
        const auto all = [&] { return prepared_chunks.load(std::memory_order_acquire) == prepare_chunks; };
        while (!parallel::spin_until(all, kPrepareWaitSpin)) std::this_thread::yield();
    }

    // One share: row share rs, panel share ps, every block of k.
    void share(std::int64_t index) const {
        const std::int64_t rs = index / plan.panel_shares;
        const std::int64_t ps = index % plan.panel_shares;
        const std::int64_t r0 = rs * plan.share_rows;
        const std::int64_t count_rows = std::min(plan.share_rows, g.m - r0);
        const std::int64_t p0 = ps * plan.share_panels;
        const std::int64_t panels = std::min(plan.share_panels, panel_count(g.n) - p0);
        const bool bf16 = g.type == ElementType::BFloat16;
        const std::int64_t element = element_bytes(g.type);
        GemmScratch& scratch = gemm_scratch();
        float* acc = sized(scratch.acc, panels * gemm_acc_rows(count_rows) * kPanelOutputs);
        const std::int64_t panel_size = panel_elements(g.type, g.k);
        for (std::int64_t k0 = 0; k0 < plan.kp; k0 += plan.block) {
            const std::int64_t kc = std::min(plan.block, plan.kp - k0);
            GemmBlock block;
            block.rows = count_rows;
            block.steps = bf16 ? kc / 2 : kc;
            block.bf16 = bf16;
            block.acc = acc;
            block.resume = k0 > 0;
            switch (rows) {
                case Rows::InPlace:
                    block.a = static_cast<const float*>(g.a) + r0 * g.lda + k0;
                    block.lda = g.lda;
                    break;
                case Rows::Prepared:
                    block.a = prepared + r0 * plan.kp + k0;
                    block.lda = plan.kp;
                    break;
                case Rows::Widened: {
                    float* widened = sized(scratch.rows, count_rows * kc);
                    const std::int64_t real = std::max<std::int64_t>(0, std::min(kc, g.k - k0));
                    const auto* source = static_cast<const std::uint16_t*>(g.a) + r0 * g.lda + k0;
                    for (std::int64_t r = 0; r < count_rows; ++r) {
                        fused_row_loops_bf16().widen(source + r * g.lda, widened + r * kc, real);
                        std::fill(widened + r * kc + real, widened + (r + 1) * kc, 0.0f);
                    }
                    block.a = widened;
                    block.lda = kc;
                    break;
                }
            }
            if (g.panels != nullptr) {
                block.panels = static_cast<const unsigned char*>(g.panels) + (p0 * panel_size + k0 * kPanelOutputs) * element;
                block.panel_stride = panel_size;
                block.panel_count = panels;
                this->block(block);
                continue;
            }
            // Each panel's slice packed from the matrix just before its tiles run.
            void* slice = sized(scratch.panel, kc * kPanelOutputs * element / 4);
            for (std::int64_t p = 0; p < panels; ++p) {
                const std::int64_t first_output = (p0 + p) * kPanelOutputs;
                PanelSlice packing;
                packing.type = g.type;
                packing.b = static_cast<const unsigned char*>(g.b) +
                            (g.b_transposed ? first_output * g.ldb + k0 : k0 * g.ldb + first_output) * element;
                packing.ldb = g.ldb;
                packing.transposed = g.b_transposed;
                packing.count = std::min(kPanelOutputs, g.n - first_output);
                packing.kc = kc;
                packing.k_left = g.k - k0;
                packing.out = slice;
                pack(packing);
                GemmBlock one = block;
                one.panels = slice;
                one.panel_stride = kc * kPanelOutputs;
                one.panel_count = 1;
                one.acc = acc + p * gemm_acc_rows(count_rows) * kPanelOutputs;
                this->block(one);
            }
        }
        GemmStore store;
        store.acc = acc;
        store.rows = count_rows;
        store.panel_count = panels;
        store.outputs = std::min(panels * kPanelOutputs, g.n - p0 * kPanelOutputs);
        store.type = g.type;
        store.bias = g.bias != nullptr ? static_cast<const unsigned char*>(g.bias) + p0 * kPanelOutputs * element : nullptr;
        store.c = static_cast<unsigned char*>(g.c) + (r0 * g.ldc + p0 * kPanelOutputs) * element;
        store.ldc = g.ldc;
        if (g.residual != nullptr) {
            store.residual = static_cast<const unsigned char*>(g.residual) + (r0 * g.ldr + p0 * kPanelOutputs) * element;
            store.ldr = g.ldr;
            store.scaled = g.scaled;
            store.scale = g.scale;
            store.residual_in_f32 = g.residual_in_f32;
        }
        this->store(store);
    }
};

std::int64_t library_threads() { return std::max(1, at::get_num_threads()); }

}  // namespace

bool panel_gemm_runs_on(KernelIsa isa) { return isa == KernelIsa::Avx2 && isa_supported(isa); }

PanelGemmArgs matrix_product(ElementType type, const void* a, std::int64_t lda, const void* b, std::int64_t ldb,
                             bool b_transposed, void* c, std::int64_t ldc, std::int64_t m, std::int64_t n,
                             std::int64_t k) {
    PanelGemmArgs args;
    args.type = type;
    args.a = a;
    args.a_type = type;
    args.lda = lda;
    args.b = b;
    args.ldb = ldb;
    args.b_transposed = b_transposed;
    args.c = c;
    args.ldc = ldc;
    args.m = m;
    args.n = n;
    args.k = k;
    return args;
}

void panel_gemm(const PanelGemmArgs& g, KernelIsa isa, ProductThreads threads) {
    if (g.m <= 0 || g.n <= 0) return;
    const std::int64_t team = threads == ProductThreads::Compute
                                  ? static_cast<std::int64_t>(parallel::available_threads())
                                  : library_threads();
    const Plan plan = plan_for(g, team);
    Product product{g, plan, isa, rows_mode(g, plan.kp)};
    // The rows made ready are the caller's: kept between its products, as the threads' buffers are.
    // (A thread-local buffer: the chunks below reach it through this pointer, not by its name.)
    thread_local std::vector<float> caller_rows;
    float* prepared = nullptr;
    if (product.rows == Rows::Prepared) {
        prepared = sized(caller_rows, g.m * plan.kp);
        product.prepared = prepared;
        product.prepare_chunks = std::min(g.m, 2 * team);
    }
    const std::int64_t shares = plan.row_shares * plan.panel_shares;
    const std::int64_t chunks = product.prepare_chunks + shares;
    // Chunks are claimed in order, so every preparation is under way before a share waits on it.
    const auto run = [&](std::int64_t chunk) {
        if (chunk < product.prepare_chunks) {
            product.prepare(chunk, prepared);
            return;
        }
        product.wait_for_rows();
        product.share(chunk - product.prepare_chunks);
    };
    if (threads == ProductThreads::Compute) {
        parallel::run_chunks(chunks, static_cast<std::size_t>(team), run);
        return;
    }
    // The library's loops split their range statically: each of its threads claims chunks itself.
    std::atomic<std::int64_t> next{0};
    library_parallel_for(0, std::min(team, chunks), 1, [&](std::int64_t first, std::int64_t last) {
        for (std::int64_t i = first; i < last; ++i)
            for (std::int64_t chunk; (chunk = next.fetch_add(1, std::memory_order_relaxed)) < chunks;) run(chunk);
    });
}

}  // namespace tessalin::kernels
