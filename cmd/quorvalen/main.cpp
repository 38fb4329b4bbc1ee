/*
 * Hands the process's arguments after the program name, its environment and the standard streams
 * to the client's Run, and returns its status.
 */
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/quorvalen/cli.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const int status = qv::cli::Run(
      args, [](const char* name) { return std::getenv(name); }, std::cout, std::cerr);
  std::cout.flush();
  return status;
}
