/*
 * Program entry: everything happens in tarno::run, which ends the process itself.
 */
#include "lib/run.hpp"

int main() { tarno::run(); }
