/*
 * One thread-local flag decides the path. Each PlainLibtorchScope saves the flag, sets it and
 * restores it on exit, so scopes nest correctly.
 */
#include "kernels/fast_path_switch.hpp"

namespace tessalin::kernels {

namespace {

thread_local bool plain_only = false;

}  // namespace

bool fast_paths_enabled() { return !plain_only; }

PlainLibtorchScope::PlainLibtorchScope() : previous_(plain_only) { plain_only = true; }

PlainLibtorchScope::~PlainLibtorchScope() { plain_only = previous_; }

}  // namespace tessalin::kernels
