#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "app/message_literal.hpp"
#include "app/retime.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv, argv + argc);
    auto result = paceforge::main(arguments, std::cout);
    if (result) return 0;
    std::cout.flush();
    std::string line = "Error: " + paceforge::quoted_literal(result.error()) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
}
