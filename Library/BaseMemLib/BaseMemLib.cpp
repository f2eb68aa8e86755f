// The images have no C library, yet the compiler may emit calls to memset, memcpy and memmove
// (zeroing a local record, copying a structure). These are those functions, byte by byte.
#include <stddef.h>

extern "C" {

void* memset(void* Buffer, int Value, size_t Length) {
  volatile unsigned char* p = static_cast<unsigned char*>(Buffer);
  while (Length-- != 0) *p++ = static_cast<unsigned char>(Value);
  return Buffer;
}

void* memmove(void* Destination, const void* Source, size_t Length) {
  volatile unsigned char* d = static_cast<unsigned char*>(Destination);
  const volatile unsigned char* s = static_cast<const unsigned char*>(Source);
  if (d < s) {
    while (Length-- != 0) *d++ = *s++;
  } else {
    d += Length;
    s += Length;
    while (Length-- != 0) *--d = *--s;
  }
  return Destination;
}

void* memcpy(void* Destination, const void* Source, size_t Length) {
  return memmove(Destination, Source, Length);
}

}  // extern "C"
