#include "platform/macos/standin.h"

int main(int argc, char** argv) { return qv::macos::StandInMain(argc, argv); }
