#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "app/retime.hpp"
#include "error/quoted_literal.hpp"
#include "platform/write_signals.hpp"

int main(int argc, char** argv) {
    // A write past a file-size limit fails as one on a full disk does: the file it was meant
    // for stays as it was and the temporary files go, instead of the process dying mid-write.
    // ffmpeg inherits this too, and reports the failed write.
    tessalin::platform::ignore_file_size_limit_signal();
    std::vector<std::string> arguments(argv, argv + argc);
    auto result = paceforge::main(arguments, std::cout);
    if (result) return 0;
    std::cout.flush();
    std::string line = "Error: " + tessalin::quoted_literal(result.error()) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
}
