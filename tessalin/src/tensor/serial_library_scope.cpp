#include "tensor/serial_library_scope.hpp"

#include <omp.h>

#include <ATen/Parallel.h>

namespace tessalin {

// The team size a thread's next OpenMP region takes is a setting of that thread alone (of its
// current task), which both libraries read before splitting a call; it changes no team already
// running, and putting it back before the thread opens a region of its own costs nothing.
// The tensor library sets a thread's team size to its own the first time that thread enters one
// of its loops, which on a thread of the pool would undo the setting below in the middle of the
// scope: that first time comes before it.
SerialLibraryScope::SerialLibraryScope() : previous_((at::internal::lazy_init_num_threads(), omp_get_max_threads())) {
    omp_set_num_threads(1);
}

SerialLibraryScope::~SerialLibraryScope() { omp_set_num_threads(previous_); }

}  // namespace tessalin
