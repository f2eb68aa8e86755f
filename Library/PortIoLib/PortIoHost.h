// The hook through which a module built for the host reaches the board's I/O bus. Each module
// shared object has its own copy, set by the loader before the module runs.
#pragma once

#include <stdint.h>

extern "C" {

struct CORVANIX_HOST_PORT_IO {
  void* Context;
  // Write is 0 for IN, 1 for OUT; Width is 1, 2 or 4. Returns the value read (IN).
  uint32_t (*Access)(void* Context, uint32_t Write, uint32_t Port, uint32_t Width, uint32_t Value);
};

}  // extern "C"

#define CORVANIX_HOST_PORT_IO_SYMBOL "gCorvanixHostPortIo"
