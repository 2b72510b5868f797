// The start-up chain.
#pragma once

// The whole program: settings, the start-up chain, the threads. Returns the exit status.
int roverd_main(int argc, char** argv);
