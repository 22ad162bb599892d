#pragma once

namespace tessalin::platform {

// Sets the thread count of the BLAS library loaded into the process (OpenBLAS'
// openblas_set_num_threads, found at run time), so its own pool does not run beside the
// tensor library's. Returns false when no such library is loaded.
bool set_blas_threads(int threads);

}  // namespace tessalin::platform
