#pragma once

#include <filesystem>

// What every benchmark program shares: timing, the memory bandwidth of this machine measured in
// the same run (the floor a memory-bound pass is compared with), and parameter byte counts.

#include <cstdint>
#include <functional>

#include <torch/nn/module.h>

#include "tools/model_folder_writer.hpp"

namespace tessalin::bench {

// Seconds one call of `body` takes.
double seconds_of(const std::function<void()>& body);

// The median of `runs` timed calls after `warmup` untimed ones (fresh memory is slow on first
// touch, so nothing is timed cold).
double median_seconds(const std::function<void()>& body, int warmup = 3, int runs = 15);

// The best of `runs` timed calls after one untimed call.
double best_seconds(const std::function<void()>& body, int runs = 4);

// Reads the SONAREL_MAX_CPU_ISA cap and applies it before anything runs; ends the program with
// the error on a value the cap does not know. Every benchmark calls it first.
void apply_isa_cap();

// Read bandwidth in bytes per second: summing a 1 GiB buffer with the tensor library's threads,
// the best of several passes after a first touch.
double read_bandwidth();

// The bytes of every parameter under `module`.
std::uint64_t parameter_bytes(const torch::nn::Module& module);

// "cores 8, libtorch threads 8, instruction set avx2 (processor avx512_bf16), read bandwidth
// 73.9 GB/s" for the head of a report.
void print_machine_line(double bandwidth);

// The realistic-size bf16 model folder the benchmarks share, under the temporary folder; written
// on first use. By default in the layout a released checkpoint ships (what users load), else
// fused as the loader prepares it. Ends the program when it cannot be written.
std::filesystem::path realistic_model_folder(ModelFolderLayout layout = ModelFolderLayout::Original);

}  // namespace tessalin::bench
