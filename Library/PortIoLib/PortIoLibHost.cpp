#include "PortIoLib.h"

#include "PortIoHost.h"

extern "C" {
__attribute__((visibility("default"))) CORVANIX_HOST_PORT_IO gCorvanixHostPortIo;
}

namespace {
UINT32 Access(UINT32 Write, UINT16 Port, UINT32 Width, UINT32 Value) {
  return gCorvanixHostPortIo.Access(gCorvanixHostPortIo.Context, Write, Port, Width, Value);
}
}  // namespace

UINT8 IoRead8(UINT16 Port) { return static_cast<UINT8>(Access(0, Port, 1, 0)); }
UINT16 IoRead16(UINT16 Port) { return static_cast<UINT16>(Access(0, Port, 2, 0)); }
UINT32 IoRead32(UINT16 Port) { return Access(0, Port, 4, 0); }
VOID IoWrite8(UINT16 Port, UINT8 Value) { Access(1, Port, 1, Value); }
VOID IoWrite16(UINT16 Port, UINT16 Value) { Access(1, Port, 2, Value); }
VOID IoWrite32(UINT16 Port, UINT32 Value) { Access(1, Port, 4, Value); }
