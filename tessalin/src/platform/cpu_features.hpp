#pragma once

namespace tessalin::platform {

// True when the processor executes the x86-64 F16C half-precision conversion
// instructions (VCVTPS2PH / VCVTPH2PS). Detected at run time; false on other processors.
bool cpu_has_f16c();

}  // namespace tessalin::platform
