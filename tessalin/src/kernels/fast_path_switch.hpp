#pragma once

// The switch between the hand-written CPU kernels and the plain tensor-library operations
// they replace. The kernels are on by default; a PlainLibtorchScope turns them off on the
// calling thread for its lifetime, which is how tests run the plain path as the oracle.

namespace tessalin::kernels {

// Whether the calling thread takes the hand-written kernels where they apply.
bool fast_paths_enabled();

class PlainLibtorchScope {
public:
    PlainLibtorchScope();
    ~PlainLibtorchScope();
    PlainLibtorchScope(const PlainLibtorchScope&) = delete;
    PlainLibtorchScope& operator=(const PlainLibtorchScope&) = delete;

private:
    bool previous_;
};

}  // namespace tessalin::kernels
