/*
 * Parses the instruction-set cap setting and combines it, once per process, with the detected
 * processor level to give the effective level.
 */
#include "kernels/isa_cap.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "error/error_value.hpp"
#include "platform/environment.hpp"

namespace tessalin::kernels {

Result<std::optional<KernelIsa>> isa_cap_from_setting(const std::optional<std::string>& value) {
    // Unset or empty means no cap, which is a successful, empty result.
    if (!value || value->empty()) return std::optional<KernelIsa>();
    constexpr std::array levels{KernelIsa::Portable, KernelIsa::Avx2, KernelIsa::Avx512, KernelIsa::Avx512Bf16};
    for (const KernelIsa isa : levels)
        if (*value == isa_name(isa)) return std::optional<KernelIsa>(isa);
    return std::unexpected(VoxCpmError::invalid_config(std::string(kIsaCapSetting) +
                                                       " must be portable, avx2, avx512 or avx512_bf16, got " +
                                                       debug_quote(*value)));
}

const ProcessIsaCap& process_isa_cap() {
    static const ProcessIsaCap cap = [] {
        ProcessIsaCap read{isa_cap_from_setting(platform::environment_text(kIsaCapSetting))};
        const KernelIsa machine = machine_isa();
        // An invalid setting leaves the kernels on the portable level.
        if (!read.setting)
            read.effective = KernelIsa::Portable;  // never more than the processor runs
        else
            read.effective = read.setting->has_value() ? std::min(machine, **read.setting) : machine;
        return read;
    }();
    return cap;
}

}  // namespace tessalin::kernels
