/*
 * Runs the verifier on standard input, reporting to standard error.
 */
#include <unistd.h>

#include <iostream>

#include "cmd/quorvalen-pqverify/verifier.h"

int main(int argc, char** argv) { return qv::pqverify::Run(argc, argv, STDIN_FILENO, std::cerr); }
