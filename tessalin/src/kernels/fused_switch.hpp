#pragma once

// The switch between the fused CPU loops of the stacks and the plain libtorch expressions they
// replace. The fused loops are on by default; a PlainElementwiseScope turns them off on its
// thread while it lives, so tests can run the plain expressions as the oracle of the fused ones.

namespace tessalin {

// True unless a PlainElementwiseScope is alive on this thread.
bool fused_elementwise_enabled();

class PlainElementwiseScope {
public:
    PlainElementwiseScope();
    ~PlainElementwiseScope();
    PlainElementwiseScope(const PlainElementwiseScope&) = delete;
    PlainElementwiseScope& operator=(const PlainElementwiseScope&) = delete;

private:
    bool previous_;
};

}  // namespace tessalin
