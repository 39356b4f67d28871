#include "vpnd/daemon.hpp"

int main(int argc, char** argv) { return vpnd::run_main(argc, argv); }
