/*
 * Gives run_main a mutable, null-terminated argument array whose strings stay owned here until it
 * returns.
 */
#include "vpnd/daemon.hpp"
#include "core/process.hpp"

#include <vector>

int main(int argc, char** argv) {
    auto args = process::arguments(argc, argv);
    std::vector<char*> pointers;
    for (auto& a : args) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    return vpnd::run_main(static_cast<int>(args.size()), pointers.data());
}
