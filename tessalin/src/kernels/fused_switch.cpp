/*
 * A per-thread flag that chooses fused loops or plain expressions; each scope clears it and
 * restores the previous value on exit, so scopes nest.
 */
#include "kernels/fused_switch.hpp"

namespace tessalin {

namespace {

thread_local bool fused_enabled = true;

}  // namespace

bool fused_elementwise_enabled() { return fused_enabled; }

PlainElementwiseScope::PlainElementwiseScope() : previous_(fused_enabled) { fused_enabled = false; }

PlainElementwiseScope::~PlainElementwiseScope() { fused_enabled = previous_; }

}  // namespace tessalin
