#include "platform/macos/standin.h"

#if defined(__SANITIZE_ADDRESS__)
// A stand-in tool lives for one call, and the tests make hundreds; in the sanitizer build the leak
// check at each exit took about 40 % of a call's time.
extern "C" int __lsan_is_turned_off() { return 1; }
#endif

int main(int argc, char** argv) { return qv::macos::StandInMain(argc, argv); }
