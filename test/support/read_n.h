// Reading a known number of bytes from a stream in a test.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "platform/net/conn.h"

namespace qv::testsupport {

// Exactly n bytes of c as text; a failed read fails the running test and gives what was read.
inline std::string ReadN(net::Conn& c, size_t n) {
  Bytes buf(n);
  Error e = net::ReadFull(c, Background(), buf);
  EXPECT_TRUE(e.ok()) << "read " << n << " bytes: " << e.message();
  return std::string(AsText(buf));
}

}  // namespace qv::testsupport
