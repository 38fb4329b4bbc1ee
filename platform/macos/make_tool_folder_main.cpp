// qv-macos-folder ROOT STANDIN MODE: makes a tool folder (see folder.h); run by the build.
#include <iostream>

#include "platform/macos/folder.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: qv-macos-folder ROOT STANDIN record|translate\n";
    return 2;
  }
  if (qv::Error err = qv::macos::MakeToolFolder(argv[1], argv[2], argv[3]); !err.ok()) {
    std::cerr << err.message() << "\n";
    return 1;
  }
  return 0;
}
