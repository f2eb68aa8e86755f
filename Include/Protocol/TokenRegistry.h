// TOKEN_REGISTRY_PROTOCOL: the outside DXE registry of setting tokens.
// No provider in the package. GpioTokenDxe hands it a
// TOKEN_HANDLER_RECORD; BoardIdDxe reads strap tokens named by GUID.
//
// Fixed are the positions of the first and third slots, their argument
// orders and results; the second slot is not used by the package.

#ifndef CORVANIX_PROTOCOL_TOKEN_REGISTRY_H_
#define CORVANIX_PROTOCOL_TOKEN_REGISTRY_H_

#include <Uefi/BaseTypes.h>

inline constexpr EFI_GUID gTokenRegistryProtocolGuid = {
    0x5C8E58F8, 0x0C7F, 0x4515, {0x9D, 0xDB, 0x3B, 0x7D, 0xA3, 0xD5, 0x2D, 0xCC}};

// A token handler of the package, called by the registry for the tokens it
// routes to it. Parameter: bytes chosen by the registry (for GPIO tokens the
// first is the GPIO token number); Size: byte count of the value; Buffer:
// the value (read: filled; write: holds the value to write).
// EFI_SUCCESS; EFI_INVALID_PARAMETER for every rejected request.
typedef EFI_STATUS(EFIAPI* TOKEN_HANDLER)(CONST UINT8* Parameter, UINT8 Size, UINT8* Buffer);

// The 40-byte record passed to RegisterTokenHandlers (x64 layout). The
// registry defines RecordType and RegistryData; the package only supplies
// them (3, and 7 4 5 10 0 3 0 0). The registry may keep the pointer.
struct TOKEN_HANDLER_RECORD {
  alignas(8) UINT64 RecordType;  // 3
  TOKEN_HANDLER ReadGpioToken;   // reads one GPIO pin as a 0/1 byte
  TOKEN_HANDLER WriteGpioToken;  // writes one GPIO pin from a 0/1 byte
  UINT16 RegistryData[8];        // bytes 07 00 04 00 05 00 0A 00 00 00 03 00 00 00 00 00
};

static_assert(offsetof(TOKEN_HANDLER_RECORD, ReadGpioToken) == 8 &&
                  offsetof(TOKEN_HANDLER_RECORD, WriteGpioToken) == 8 + sizeof(VOID*) &&
                  offsetof(TOKEN_HANDLER_RECORD, RegistryData) == 8 + 2 * sizeof(VOID*) &&
                  sizeof(TOKEN_HANDLER_RECORD) == (sizeof(VOID*) == 8 ? 40 : 32),
              "TOKEN_HANDLER_RECORD: 40 bytes in DXE");

// Reads the one-byte (Size 1) token named by TokenGuid into Buffer.
// EFI_SUCCESS: Buffer filled; an error status otherwise.
typedef EFI_STATUS(EFIAPI* TOKEN_REGISTRY_GET_GUID_TOKEN)(CONST EFI_GUID* TokenGuid, UINT8 Size,
                                                          VOID* Buffer);

// Registers the handlers of Record; afterwards the registry calls them for
// the tokens it maps to them. EFI_SUCCESS, or an error status (the caller's
// entry point then returns it).
typedef EFI_STATUS(EFIAPI* TOKEN_REGISTRY_REGISTER_TOKEN_HANDLERS)(CONST TOKEN_HANDLER_RECORD* Record);

struct TOKEN_REGISTRY_PROTOCOL {
  TOKEN_REGISTRY_GET_GUID_TOKEN GetGuidToken;
  VOID* Reserved;  // registry's own; not used by the package
  TOKEN_REGISTRY_REGISTER_TOKEN_HANDLERS RegisterTokenHandlers;
};

static_assert(offsetof(TOKEN_REGISTRY_PROTOCOL, GetGuidToken) == 0 &&
                  offsetof(TOKEN_REGISTRY_PROTOCOL, RegisterTokenHandlers) == 2 * sizeof(VOID*),
              "GetGuidToken in slot 0, RegisterTokenHandlers in slot 2");

#endif  // CORVANIX_PROTOCOL_TOKEN_REGISTRY_H_
