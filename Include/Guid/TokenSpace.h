// Setting-token spaces, the token numbers the package reads and writes, and the
// board-identity strap tokens named by GUID.

#ifndef CORVANIX_GUID_TOKEN_SPACE_H_
#define CORVANIX_GUID_TOKEN_SPACE_H_

#include <Uefi/BaseTypes.h>

// ---------------------------------------------------------------------------
// Token spaces
// ---------------------------------------------------------------------------

inline constexpr EFI_GUID gPlatformTokenSpaceGuid = {
    0x417ACEE0, 0x6FA9, 0x4A82, {0x99, 0xD7, 0xF9, 0xB1, 0xDD, 0x27, 0x1E, 0x48}};
inline constexpr EFI_GUID gMfgModeTokenSpaceGuid = {
    0x9746C6F7, 0x68D6, 0x49E7, {0xB1, 0x01, 0xD0, 0x28, 0x4F, 0x2D, 0xC8, 0xB5}};

// ---------------------------------------------------------------------------
// Tokens of gPlatformTokenSpaceGuid, one byte each
// ---------------------------------------------------------------------------

// 1144: LAN wake setting, read first. On when nonzero; 7 also selects the
// LAN-wake record of LanWakePei. "Setup" offset 0x033B in the token map.
inline constexpr UINTN PLATFORM_TOKEN_LAN_WAKE_MODE = 1144;
// 1042: second LAN wake setting; on when nonzero. "Setup" offset 0x0030.
inline constexpr UINTN PLATFORM_TOKEN_LAN_WAKE_ENABLE = 1042;
// 1113: set to 1 when the machine woke from S4/S5 through a LAN PME. Not in
// the token map.
inline constexpr UINTN PLATFORM_TOKEN_LAN_WAKE_EVENT = 1113;
// 1631: policy setting copied into the policy record. "Setup" offset 0x0B74.
inline constexpr UINTN PLATFORM_TOKEN_POLICY_SETTING = 1631;

inline constexpr UINT8 PLATFORM_TOKEN_LAN_WAKE_MODE_RECORD = 7;  // 1144 value that records a LAN wake

// ---------------------------------------------------------------------------
// Tokens of gMfgModeTokenSpaceGuid
// ---------------------------------------------------------------------------

// 1280: manufacturing event record, 7 bytes (MFG_MODE_EVENT_RECORD).
inline constexpr UINTN MFG_TOKEN_EVENT_RECORD = 1280;
inline constexpr UINTN MFG_TOKEN_EVENT_RECORD_SIZE = 7;
// 1281: manufacturing-mode flag word, 4 bytes, little-endian.
inline constexpr UINTN MFG_TOKEN_FLAG_WORD = 1281;
inline constexpr UINTN MFG_TOKEN_FLAG_WORD_SIZE = 4;

// ---------------------------------------------------------------------------
// Board-identity strap tokens (TOKEN_REGISTRY_PROTOCOL.GetGuidToken), one
// byte each, read in this order: strap-value bit 2, then 1, then 0.
// ---------------------------------------------------------------------------

inline constexpr EFI_GUID gBoardIdStrap2TokenGuid = {
    0x601995FB, 0xD056, 0x405E, {0xA8, 0xCA, 0xFF, 0xF8, 0x17, 0x7C, 0xF8, 0x6E}};
inline constexpr EFI_GUID gBoardIdStrap1TokenGuid = {
    0x97274CE3, 0x1E79, 0x42F4, {0xB8, 0xD1, 0x7C, 0x9E, 0xBD, 0x96, 0x23, 0xB1}};
inline constexpr EFI_GUID gBoardIdStrap0TokenGuid = {
    0xB1302523, 0x4A43, 0x492E, {0xAE, 0xE7, 0x1F, 0x1F, 0x6C, 0x15, 0x7E, 0x29}};

#endif  // CORVANIX_GUID_TOKEN_SPACE_H_
