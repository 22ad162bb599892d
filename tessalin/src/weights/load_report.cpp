/*
 * Returns the name field carried by whichever error kind the variant holds.
 */
#include "weights/load_report.hpp"

namespace tessalin {

const std::string& error_name(const LoadReportError& error) {
    return std::visit([](const auto& e) -> const std::string& { return e.name; }, error);
}

}  // namespace tessalin
