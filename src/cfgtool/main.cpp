#include "cfgtool/cfgtool.hpp"

int main(int argc, char** argv) { return cfgtool::run_tool(argc, argv); }
