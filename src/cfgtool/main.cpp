/*
 * Gathers the arguments as owned strings and hands run_tool pointers that borrow from them.
 */
#include "cfgtool/cfgtool.hpp"

#include <vector>

int main(int argc, char** argv) {
    auto args = cfgtool::arguments(argc, argv);
    std::vector<const char*> pointers;
    for (const auto& a : args) pointers.push_back(a.c_str());
    return cfgtool::run_tool(static_cast<int>(pointers.size()), pointers.data());
}
