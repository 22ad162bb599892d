/*
 * Finds openblas_set_num_threads by name among the symbols already loaded, so nothing links to
 * OpenBLAS; without dlsym it always returns false.
 */
#include "platform/blas_threads.hpp"

#if defined(__unix__) || defined(__APPLE__)
#include <dlfcn.h>
#endif

namespace tessalin::platform {

bool set_blas_threads(int threads) {
#if defined(__unix__) || defined(__APPLE__)
    using SetThreads = void (*)(int);
    void* symbol = dlsym(RTLD_DEFAULT, "openblas_set_num_threads");
    if (symbol == nullptr) return false;
    reinterpret_cast<SetThreads>(symbol)(threads);
    return true;
#else
    (void)threads;
    return false;
#endif
}

}  // namespace tessalin::platform
