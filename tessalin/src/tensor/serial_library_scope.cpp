#include "tensor/serial_library_scope.hpp"

#include <omp.h>

namespace tessalin {

// The team size a thread's next OpenMP region takes is a setting of that thread alone (of its
// current task), which both libraries read before splitting a call; it changes no team already
// running, and putting it back before the thread opens a region of its own costs nothing.
SerialLibraryScope::SerialLibraryScope() : previous_(omp_get_max_threads()) { omp_set_num_threads(1); }

SerialLibraryScope::~SerialLibraryScope() { omp_set_num_threads(previous_); }

}  // namespace tessalin
