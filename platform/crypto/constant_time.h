// Comparing and erasing secrets without leaking them through timing or leftover memory.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "platform/base/bytes.h"

namespace qv::crypto {

// True when a and b hold the same bytes. The time taken depends only on the lengths.
bool ConstantTimeEqual(ByteView a, ByteView b);

// Overwrites with zeros in a way the compiler cannot drop as a dead store.
void SecureZero(MutableByteView data);
inline void SecureZero(std::string& s) {
  SecureZero(MutableByteView(reinterpret_cast<uint8_t*>(s.data()), s.size()));
}

// A fixed-size secret that is zeroised when it is destroyed or overwritten by assignment.
template <size_t N>
class SecretArray {
 public:
  SecretArray() = default;
  explicit SecretArray(const std::array<uint8_t, N>& value) : bytes_(value) {}
  ~SecretArray() { SecureZero(bytes_); }
  SecretArray(const SecretArray&) = default;
  SecretArray& operator=(const SecretArray& other) {
    bytes_ = other.bytes_;
    return *this;
  }

  static constexpr size_t size() { return N; }
  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  ByteView view() const { return bytes_; }
  MutableByteView mutable_view() { return bytes_; }
  std::array<uint8_t, N>& array() { return bytes_; }
  const std::array<uint8_t, N>& array() const { return bytes_; }

 private:
  std::array<uint8_t, N> bytes_{};
};

// A variable-length secret with the same guarantee. Its length is fixed at construction so
// the buffer is never reallocated behind a copy that would escape zeroisation.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t size) : bytes_(size) {}
  explicit SecretBytes(ByteView value) : bytes_(value.begin(), value.end()) {}
  ~SecretBytes() { SecureZero(bytes_); }
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes& other) {
    if (this != &other) {
      SecureZero(bytes_);
      bytes_ = other.bytes_;
    }
    return *this;
  }
  // A moved-from holder is empty: the buffer itself moves, nothing is left behind to erase.
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::exchange(other.bytes_, Bytes())) {}
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      SecureZero(bytes_);
      bytes_ = std::exchange(other.bytes_, Bytes());
    }
    return *this;
  }

  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  ByteView view() const { return bytes_; }
  MutableByteView mutable_view() { return bytes_; }

 private:
  Bytes bytes_;
};

}  // namespace qv::crypto
