/*
 * Hands the command line to entry and returns its exit code.
 */
#include "entry.hpp"

int main(int argc, char** argv) {
    return strevalix_host::entry(argc, argv);
}
