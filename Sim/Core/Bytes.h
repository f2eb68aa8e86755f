// Values of the widths a bus carries (1, 2, 4 or 8 bytes) loaded from and stored to bytes in
// memory, little-endian as x86 keeps them: one fixed-size copy each, for the hot paths (the
// image engine's stack, the board's register bytes).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace corvanix {

namespace bytes_detail {
template <class T>
uint64_t Load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class T>
void Store(uint8_t* p, uint64_t value) {
  const T v = static_cast<T>(value);
  std::memcpy(p, &v, sizeof v);
}
}  // namespace bytes_detail

// Whether LoadLittle and StoreLittle take `width` (else the caller copies byte by byte).
inline bool BusWidth(unsigned width) {
  return std::endian::native == std::endian::little && (width == 1 || width == 2 || width == 4 || width == 8);
}

// The `width` bytes at p as a value; width is one BusWidth takes.
inline uint64_t LoadLittle(const uint8_t* p, unsigned width) {
  switch (width) {
    case 1:
      return *p;
    case 2:
      return bytes_detail::Load<uint16_t>(p);
    case 4:
      return bytes_detail::Load<uint32_t>(p);
    default:
      return bytes_detail::Load<uint64_t>(p);
  }
}

// Stores the low `width` bytes of value at p; width is one BusWidth takes.
inline void StoreLittle(uint8_t* p, unsigned width, uint64_t value) {
  switch (width) {
    case 1:
      *p = static_cast<uint8_t>(value);
      break;
    case 2:
      bytes_detail::Store<uint16_t>(p, value);
      break;
    case 4:
      bytes_detail::Store<uint32_t>(p, value);
      break;
    default:
      bytes_detail::Store<uint64_t>(p, value);
      break;
  }
}

}  // namespace corvanix
