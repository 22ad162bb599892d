#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "app/retime.hpp"
#include "error/quoted_literal.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv, argv + argc);
    auto result = paceforge::main(arguments, std::cout);
    if (result) return 0;
    std::cout.flush();
    std::string line = "Error: " + tessalin::quoted_literal(result.error()) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
}
