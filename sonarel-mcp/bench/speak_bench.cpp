// speak end to end on the realistic-size bf16 model folder that generation_bench writes under
// the temporary folder: the built sonarel-mcp as a child process (settings and voice library
// sandboxed in a temporary folder, zero start noise, VOXCPM_FORCE_LEN patches per generation),
// one `initialize`, then the same one-sentence `speak` twice: the first call includes the model
// load, the second is the steady state. Each call is timed from request to answer line. Prints
// both times, the seconds of audio (expected from the config, and read from each written WAV),
// the real-time factor (call time / audio seconds) beside the floor of the same run, and the core
// count and instruction set (SONAREL_MAX_CPU_ISA, when set, reaches the server too). The floor is
// the weight bytes one patch reads in the compute type x patches / the memory read bandwidth,
// plus the audio decoder's FLOPs / the f32 multiply-add peak (both measured here). At the end
// it prints the server's peak resident memory.
// With --dtype float32 (or bfloat16) the server computes in that type (SONAREL_DTYPE; the CPU's
// default, bfloat16, otherwise). With --clip S, a call clones the voice from an S-second clip at
// the encoder's rate written here (it derives the encoder's weights), then R plain and R cloned
// calls alternate (--repeat, 3 by default), and the difference of their medians, the time the
// clip adds, stands beside its own work floor: the FLOPs of encoding it and of the prefill's
// products over its positions / the f32 multiply-add peak.
// With --busy N, the steady-state call is repeated (--repeat R times, 3 by default) alternately on
// a quiet machine and with N other processes spinning, started and killed by the benchmark itself;
// it prints every call and the medians of both with their ratio. --patches P sets the patches per
// generation (50 by default; 375 make a minute of audio). Where the tests' fsync probe is built,
// it is preloaded into the server, and each call also prints how long flushing its WAV file to
// the disk took, beside the call.
// Usage: speak_bench [--busy N] [--repeat R] [--patches P] [--dtype float32|bfloat16] [--clip S]
//                    [model folder [path to sonarel-mcp]]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <initializer_list>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/wav_writer.hpp"
#include "config/config.hpp"
#include "kernels/isa_cap.hpp"
#include "kernels/kernel_isa.hpp"
#include "platform/cpu_features.hpp"
#include "platform/mapped_file.hpp"
#include "support/bench_support.hpp"
#include "support/multiply_add_peak.hpp"
#include "support/busy_processes.hpp"
#ifdef FSYNC_PROBE_LIBRARY
#include "support/fsync_probe_log.hpp"
#endif
#include "support/read_bandwidth.hpp"
#include "support/server_process.hpp"
#include "support/model_flops.hpp"
#include "support/settings_sandbox.hpp"
#include "support/wav_duration.hpp"
#include "voxcpm2/model/sampler_knobs.hpp"
#include "voxcpm2/model/time_schedule.hpp"
#include "weights/readers/safetensors_reader.hpp"

namespace {

namespace fs = std::filesystem;
using sonarel::mcp::bench::BusyProcesses;
using sonarel::mcp::bench::file_text;
using sonarel::mcp::bench::ServerProcess;
using Clock = std::chrono::steady_clock;

// The speak tool's flow-matching intervals per patch.
constexpr std::uint64_t kSolverSteps = 7;
const char* kText = "The quick brown fox jumps over the lazy dog, and then it runs far away into the hills.";

// What the config and the weight file say about one generated patch.
struct PatchFacts {
    double audio_seconds = 0.0;         // seconds of audio per patch
    std::uint64_t weight_bytes = 0;     // weight bytes one patch reads, as stored in the file
    std::uint64_t dit_evaluations = 0;  // LocDiT passes per patch
    double decode_flops = 0.0;          // the audio decoder's, per patch
    std::uint64_t dit_bytes = 0;        // the LocDiT passes' share of weight_bytes
    double dit_flops = 0.0;             // the LocDiT passes' products, per patch
    // The prefill's products per prompt position (both language models' layers) and per prompt
    // patch (the patch encoder over the patch and its summary token), in FLOPs.
    double prefill_flops_per_position = 0.0;
    double prefill_flops_per_patch = 0.0;
    std::uint64_t patch_size = 1;
    std::uint64_t hop = 1;  // encoder samples per latent frame
    tessalin::AudioVaeConfig vae;
};

bool starts_with_any(std::string_view name, std::initializer_list<std::string_view> prefixes) {
    for (std::string_view prefix : prefixes) {
        if (name.starts_with(prefix)) return true;
    }
    return false;
}

// A patch reads every weight except the audio VAE's and the token embedding (one row), and the
// LocDiT's own layers once per solver evaluation (the guided batch shares one pass).
std::optional<PatchFacts> patch_facts(const fs::path& folder) {
    auto config_bytes = tessalin::platform::read_whole_file(folder / "config.json");
    if (!config_bytes) {
        std::fprintf(stderr, "config.json: %s\n", config_bytes.error().message().c_str());
        return std::nullopt;
    }
    auto config = tessalin::VoxCpm2Config::from_json(
        std::string_view(reinterpret_cast<const char*>(config_bytes->data()), config_bytes->size()));
    if (!config) {
        std::fprintf(stderr, "config.json: %s\n", config.error().message().c_str());
        return std::nullopt;
    }
    const tessalin::AudioVaeConfig vae = config->effective_audio_vae_config();
    std::uint64_t hop = 1;
    for (std::uint64_t rate : vae.encoder_rates) hop *= rate;

    auto schedule = tessalin::time_schedule(tessalin::SamplerKnobs{}, kSolverSteps);
    if (!schedule) {
        std::fprintf(stderr, "%s\n", schedule.error().message().c_str());
        return std::nullopt;
    }
    PatchFacts facts;
    for (const tessalin::SolverInterval& interval : tessalin::solver_intervals(*schedule)) {
        facts.dit_evaluations += interval.evaluates ? 1 : 0;
    }
    facts.audio_seconds = static_cast<double>(hop * config->patch_size) / static_cast<double>(vae.sample_rate);
    facts.decode_flops = tessalin::bench::audio_vae_decode_flops(vae, static_cast<std::int64_t>(config->patch_size));
    facts.patch_size = config->patch_size;
    facts.hop = hop;
    facts.vae = vae;

    auto file = tessalin::platform::MappedFile::open(folder / "model.safetensors");
    if (!file) {
        std::fprintf(stderr, "model.safetensors: %s\n", file.error().message().c_str());
        return std::nullopt;
    }
    auto index = tessalin::read_safetensors_index(*file);
    if (!index) {
        std::fprintf(stderr, "model.safetensors: %s\n", index.error().message().c_str());
        return std::nullopt;
    }
    for (const tessalin::SafetensorsEntry& entry : index->entries) {
        const std::uint64_t bytes = entry.end - entry.begin;
        // Two FLOPs per weight and row.
        const double flops = 2.0 * static_cast<double>(bytes / tessalin::dtype_size(entry.dtype));
        if (starts_with_any(entry.name, {"base_lm.layers.", "residual_lm.layers."}))
            facts.prefill_flops_per_position += flops;
        if (starts_with_any(entry.name, {"feat_encoder."}))
            facts.prefill_flops_per_patch += flops * static_cast<double>(config->patch_size + 1);
        if (starts_with_any(entry.name, {"audio_vae.", "base_lm.embed_tokens."})) continue;
        const bool dit_pass = starts_with_any(entry.name, {"feat_decoder.estimator.decoder.", "feat_decoder.estimator.in_proj.",
                                                           "feat_decoder.estimator.out_proj.", "feat_decoder.estimator.time_mlp."});
        facts.weight_bytes += dit_pass ? facts.dit_evaluations * bytes : bytes;
        if (dit_pass) {
            // A pass runs both guidance halves over the two mu tokens, the time token, the
            // condition patch and the patch.
            const double rows = 2.0 * static_cast<double>(3 + 2 * config->patch_size);
            facts.dit_bytes += facts.dit_evaluations * bytes;
            facts.dit_flops += static_cast<double>(facts.dit_evaluations) * flops * rows;
        }
    }
    return facts;
}

struct CallResult {
    double seconds = 0.0;
    std::string text;  // the answer's text content
};

// One speak call, cloning the voice of `clip` when there is one: request -> the whole answer line;
// none (with the reason printed) on failure.
std::optional<CallResult> speak(ServerProcess& server, int id, const fs::path& output, const fs::path& clip) {
    nlohmann::json arguments = {{"text", kText}, {"output_path", output.string()}};
    if (!clip.empty()) arguments["reference_audio"] = clip.string();
    const nlohmann::json request = {
        {"jsonrpc", "2.0"},
        {"id", id},
        {"method", "tools/call"},
        {"params", {{"name", "speak"}, {"arguments", arguments}}}};
    const auto start = Clock::now();
    if (!server.send_line(request.dump())) return std::nullopt;
    const std::optional<std::string> line = server.read_line();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!line) {
        std::fprintf(stderr, "the server gave no answer to speak\n");
        return std::nullopt;
    }
    const auto answer = nlohmann::json::parse(*line, nullptr, /*allow_exceptions=*/false);
    const nlohmann::json* result = answer.is_object() && answer.contains("result") ? &answer["result"] : nullptr;
    if (result == nullptr || !result->contains("content") || result->value("isError", false)) {
        std::fprintf(stderr, "speak failed: %s\n", line->c_str());
        return std::nullopt;
    }
    return CallResult{seconds, (*result)["content"][0].value("text", "")};
}

struct Arguments {
    int busy = 0;          // other processes spinning during the busy calls; 0: no busy calls
    int repeat = 3;        // quiet/busy pairs
    int patches = 50;      // per generation
    std::string dtype;     // SONAREL_DTYPE for the server; empty: the default
    int clip_seconds = 0;  // 0: no clip calls
    std::vector<std::string> positional;
};

std::optional<Arguments> parse_arguments(int argc, char** argv) {
    Arguments arguments;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--dtype") {
            arguments.dtype = i + 1 < argc ? argv[i + 1] : "";
            if (arguments.dtype != "float32" && arguments.dtype != "bfloat16") {
                std::fprintf(stderr, "--dtype takes float32 or bfloat16\n");
                return std::nullopt;
            }
            ++i;
        } else if (argument == "--clip") {
            arguments.clip_seconds = i + 1 < argc ? std::atoi(argv[i + 1]) : 0;
            if (arguments.clip_seconds <= 0 || arguments.clip_seconds > 60) {
                std::fprintf(stderr, "--clip takes 1 to 60 seconds\n");
                return std::nullopt;
            }
            ++i;
        } else if (argument == "--busy" || argument == "--repeat" || argument == "--patches") {
            const int value = i + 1 < argc ? std::atoi(argv[i + 1]) : 0;
            if (value <= 0) {
                std::fprintf(stderr, "%s takes a positive count\n", argv[i]);
                return std::nullopt;
            }
            (argument == "--busy" ? arguments.busy : argument == "--repeat" ? arguments.repeat : arguments.patches) = value;
            ++i;
        } else {
            arguments.positional.emplace_back(argument);
        }
    }
    return arguments;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

int fail_with_log(const fs::path& stderr_path) {
    std::fprintf(stderr, "the server's standard error:\n%s", file_text(stderr_path).c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    tessalin::bench::apply_isa_cap();
    const std::optional<Arguments> arguments = parse_arguments(argc, argv);
    if (!arguments) return 2;
    const std::vector<std::string>& positional = arguments->positional;
    const int patches = arguments->patches;
    const fs::path folder =
        !positional.empty() ? fs::path(positional[0]) : fs::temp_directory_path() / "sonarel-bench" / "model-realistic-bf16-original";
    const fs::path server_program = positional.size() > 1 ? fs::path(positional[1]) : fs::path(SONAREL_MCP_BINARY);
    if (!fs::exists(folder / "model.safetensors")) {
        std::fprintf(stderr, "no model folder at %s: run build/bench/generation_bench once to write it\n", folder.c_str());
        return 1;
    }
    const std::optional<PatchFacts> facts = patch_facts(folder);
    if (!facts) return 1;

    auto sandbox = sonarel::mcp::bench::SettingsSandbox::create("sonarel-speak-bench-");
    if (!sandbox) {
        std::fprintf(stderr, "%s\n", sandbox.error().c_str());
        return 1;
    }
    std::vector<std::string>& environment = sandbox->environment;
    environment.insert(environment.end(),
                        {"SONAREL_MODEL_DIR=" + folder.string(), "VOXCPM_FORCE_LEN=" + std::to_string(patches),
                         "VOXCPM_Z_ZERO=1",
                         // The defaults: the plain schedule and solver, no profile.
                         "VOXCPM_SCHEDULE", "VOXCPM_SWAY", "VOXCPM_SOLVER", "VOXCPM_LOG_VNORM", "VOXCPM_PROFILE",
                         "VOXCPM_STOP_EVERY",
                         arguments->dtype.empty() ? std::string("SONAREL_DTYPE") : "SONAREL_DTYPE=" + arguments->dtype});
    const fs::path stderr_path = sandbox->path() / "stderr.txt";
    const fs::path flush_log = sandbox->path() / "flushes.log";
#ifdef FSYNC_PROBE_LIBRARY
    environment.insert(environment.end(), {std::string("LD_PRELOAD=") + FSYNC_PROBE_LIBRARY, "FSYNC_PROBE_LOG=" + flush_log.string()});
#endif
    fs::path clip;
    std::int64_t clip_samples = 0;
    if (arguments->clip_seconds > 0) {
        // A chord with a slow vibrato at the encoder's rate, whole hops long.
        const std::uint32_t rate = static_cast<std::uint32_t>(facts->vae.sample_rate);
        const auto hop = static_cast<std::int64_t>(facts->hop);
        clip_samples = (static_cast<std::int64_t>(arguments->clip_seconds) * rate + hop - 1) / hop * hop;
        std::vector<float> samples(static_cast<std::size_t>(clip_samples));
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const double t = static_cast<double>(i) / rate;
            samples[i] = static_cast<float>(0.3 * std::sin(2 * 3.14159265 * (220 + 5 * std::sin(6 * t)) * t) +
                                            0.2 * std::sin(2 * 3.14159265 * 330 * t));
        }
        clip = sandbox->path() / "clip.wav";
        if (auto written = tessalin::write_wav(clip, samples, rate); !written) {
            std::fprintf(stderr, "%s\n", written.error().message().c_str());
            return 1;
        }
    }

    // Measured before the server starts, so that the 1 GiB buffer is gone again.
    const double bandwidth = sonarel::mcp::bench::read_bandwidth();
    if (bandwidth <= 0.0) {
        std::fprintf(stderr, "the bandwidth pass read wrong values\n");
        return 1;
    }
    const double rate = tessalin::bench::multiply_add_peak();
    // Weights are read as the compute type holds them: a float32 server reads twice the bytes of
    // a bfloat16 file.
    const bool float32 = arguments->dtype == "float32";
    const double weight_bytes = static_cast<double>(facts->weight_bytes) * (float32 ? 2.0 : 1.0);
    const double expected_audio = facts->audio_seconds * patches;
    const double weight_floor = weight_bytes * patches / bandwidth;
    const double decode_floor = facts->decode_flops * patches / rate;
    const double floor_seconds = weight_floor + decode_floor;
    // Where the processor multiplies slower than the memory streams the LocDiT's weights, its
    // passes are bound by their products instead.
    const double dit_bytes = static_cast<double>(facts->dit_bytes) * (float32 ? 2.0 : 1.0);
    const double compute_aware_floor =
        floor_seconds + patches * std::max(0.0, facts->dit_flops / rate - dit_bytes / bandwidth);
    const tessalin::kernels::KernelIsa isa = tessalin::kernels::best_isa();
    const tessalin::kernels::KernelIsa machine = tessalin::kernels::machine_isa();
    std::printf("cores %u (%u usable by this process), instruction set %s%s, read bandwidth %.1f GB/s (sum over 1 GiB, "
                "one thread per core), f32 multiply-add peak %.0f GFLOP/s\n",
                std::thread::hardware_concurrency(), tessalin::platform::usable_core_count(),
                std::string(tessalin::kernels::isa_name(isa)).c_str(),
                isa == machine ? "" : (" (capped; processor " + std::string(tessalin::kernels::isa_name(machine)) + ")").c_str(),
                bandwidth / 1e9, rate / 1e9);
    std::printf("model %s in %s | %d patches x %.3f s = %.2f s of audio expected | %.3f GB of weights per patch "
                "(LocDiT x %llu) | decode %.1f GFLOP\n",
                folder.c_str(), float32 ? "float32" : arguments->dtype.empty() ? "the default type" : "bfloat16", patches,
                facts->audio_seconds, expected_audio, weight_bytes / 1e9,
                static_cast<unsigned long long>(facts->dit_evaluations), facts->decode_flops * patches / 1e9);
    std::printf("floor %.2f s = weights %.2f s + decode %.2f s | with the LocDiT's products (%.1f GFLOP a patch) at the "
                "f32 peak where they take longer than its weights: %.2f s\n",
                floor_seconds, weight_floor, decode_floor, facts->dit_flops / 1e9, compute_aware_floor);
    std::fflush(stdout);

    auto server = ServerProcess::start(server_program, environment, stderr_path);
    if (!server) {
        std::fprintf(stderr, "%s\n", server.error().c_str());
        return 1;
    }
    if (!server->initialize("speak_bench")) {
        std::fprintf(stderr, "the server did not answer initialize\n");
        return fail_with_log(stderr_path);
    }

    int next_id = 2;
    // One speak call, printed under `label`: its seconds, none (with the reason printed) on failure.
    const auto timed_call = [&](const char* label, const fs::path& reference) -> std::optional<double> {
        const int id = next_id++;
        const fs::path output = sandbox->path() / ("speech-" + std::to_string(id - 1) + ".wav");
        fs::remove(flush_log);
        const std::optional<CallResult> result = speak(*server, id, output, reference);
        if (!result) return std::nullopt;
        const auto wav = sonarel::mcp::bench::wav_duration(output);
        if (!wav) {
            std::fprintf(stderr, "%s is not a readable WAV file (answer: %s)\n", output.c_str(), result->text.c_str());
            return std::nullopt;
        }
        std::printf("%-17s %7.2f s | WAV %.2f s (%u Hz, %u ch, %u bit) | RTF %.3f | floor %.2f s, RTF %.3f | %.2fx floor, "
                    "%.2fx with the LocDiT's products\n",
                    label, result->seconds, wav->seconds, wav->sample_rate, wav->channels, wav->bits_per_sample,
                    result->seconds / wav->seconds, floor_seconds, floor_seconds / wav->seconds,
                    result->seconds / floor_seconds, result->seconds / compute_aware_floor);
#ifdef FSYNC_PROBE_LIBRARY
        using tessalin::testing::flushes_named, tessalin::testing::read_probe_log;
        if (const auto flushed = flushes_named(read_probe_log(flush_log), ".sonarel-"); flushed.bytes > 0) {
            std::printf("%-17s flush of the WAV file (%.2f MB) %.4f s = %.3f %% of the call\n", "", flushed.bytes / 1e6,
                        flushed.seconds, 100.0 * flushed.seconds / result->seconds);
        }
#endif
        std::fflush(stdout);
        return result->seconds;
    };
    if (!timed_call("load + first call", {})) return fail_with_log(stderr_path);
    std::optional<double> steady;
    if (arguments->busy == 0) {
        steady = timed_call("second call", {});
        if (!steady) return fail_with_log(stderr_path);
    } else {
        std::vector<double> quiet;
        std::vector<double> busy;
        const std::string busy_label = "busy (" + std::to_string(arguments->busy) + " spin)";
        for (int round = 0; round < arguments->repeat; ++round) {
            const std::optional<double> quiet_call = timed_call("quiet", {});
            if (!quiet_call) return fail_with_log(stderr_path);
            quiet.push_back(*quiet_call);
            std::optional<double> busy_call;
            {
                auto spinning = BusyProcesses::start(arguments->busy);
                if (!spinning) {
                    std::fprintf(stderr, "%s\n", spinning.error().c_str());
                    return 1;
                }
                // Long enough for the server to see the others' load before the call starts.
                std::this_thread::sleep_for(std::chrono::seconds(2));
                busy_call = timed_call(busy_label.c_str(), {});
            }
            if (!busy_call) return fail_with_log(stderr_path);
            busy.push_back(*busy_call);
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        const double quiet_median = median(quiet);
        const double busy_median = median(busy);
        steady = quiet_median;
        std::printf("median of %d: quiet %.2f s, with %d of %u cores spinning %.2f s: %.2fx quiet | floor %.2f s | cores %u\n",
                    arguments->repeat, quiet_median, arguments->busy, tessalin::platform::usable_core_count(), busy_median,
                    busy_median / quiet_median, floor_seconds, tessalin::platform::usable_core_count());
        std::fflush(stdout);
    }
    if (!clip.empty()) {
        if (!timed_call("clip, first call", clip)) return fail_with_log(stderr_path);
        // Plain and cloned calls alternately, their medians compared.
        std::vector<double> plain_calls, cloned_calls;
        for (int round = 0; round < arguments->repeat; ++round) {
            const std::optional<double> plain_call = timed_call("plain", {});
            const std::optional<double> cloned_call = timed_call("clip", clip);
            if (!plain_call || !cloned_call) return fail_with_log(stderr_path);
            plain_calls.push_back(*plain_call);
            cloned_calls.push_back(*cloned_call);
        }
        steady = median(plain_calls);
        const std::optional<double> cloned = median(cloned_calls);
        // The clip's patches join the prompt: each is a position of both language models and a
        // pass of the patch encoder.
        const double clip_patches =
            std::ceil(static_cast<double>(clip_samples) / static_cast<double>(facts->hop * facts->patch_size));
        const double encode_flops = tessalin::bench::audio_vae_encode_flops(facts->vae, clip_samples);
        const double prefill_flops =
            clip_patches * (facts->prefill_flops_per_position + facts->prefill_flops_per_patch);
        const double clip_floor = (encode_flops + prefill_flops) / rate;
        std::printf("median of %d: a %d s clip adds %.2f s | its floor %.2f s (encode %.1f GFLOP + prefill %.1f GFLOP of %.0f positions) "
                    "| %.2fx its floor\n",
                    arguments->repeat, arguments->clip_seconds, *cloned - *steady, clip_floor, encode_flops / 1e9, prefill_flops / 1e9,
                    clip_patches, (*cloned - *steady) / clip_floor);
    }
    if (const auto peak = sonarel::mcp::bench::peak_resident_bytes(server->pid()))
        std::printf("server peak resident memory %.2f GB\n", static_cast<double>(*peak) / 1e9);
    const std::optional<int> code = server->wait();
    std::printf("server: %s", file_text(stderr_path).c_str());
    if (code != 0) {
        std::fprintf(stderr, "the server did not exit cleanly\n");
        return 1;
    }
    return 0;
}
