#pragma once

// A scope in which the calling thread's calls into the tensor library and oneDNN run on that
// thread alone. Their own threading splits a call by the size of the team they find, and some of
// their products then split the summed dimension too (oneDNN's f32 product on AVX2 and, for long
// sums, on AVX-512): the same call would round differently with another team. A loop of ours that
// calls them on pieces of fixed shape from its own chunks makes each output's sum order fixed.
// Inside one of the library's active regions they run serially anyway; this makes it so on a
// thread outside one too (a loop that ran inline, or a team of one).

namespace tessalin {

class SerialLibraryScope {
public:
    SerialLibraryScope();
    ~SerialLibraryScope();
    SerialLibraryScope(const SerialLibraryScope&) = delete;
    SerialLibraryScope& operator=(const SerialLibraryScope&) = delete;

private:
    int previous_;  // the calling thread's team size for the regions it opens
};

}  // namespace tessalin
