/*
 * Hands the process arguments to roverd_main and returns its exit status.
 */
#include "core/main.hpp"

int main(int argc, char** argv) { return roverd_main(argc, argv); }
