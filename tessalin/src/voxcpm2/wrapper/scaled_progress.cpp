/*
 * Places a reader's fraction in the load's range from 0.03 to 1.
 */
#include "voxcpm2/wrapper/scaled_progress.hpp"

namespace tessalin {

float scaled_progress_value(float p) {
    const float product = p * 0.97f;
    return product + 0.03f;
}

}  // namespace tessalin
