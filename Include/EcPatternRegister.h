// The EC pattern register: a four-bit pattern shown, inverted, in bits 1-4 of
// EC register 3. Shared by the PEI and DXE pattern paths.

#ifndef CORVANIX_EC_PATTERN_REGISTER_H_
#define CORVANIX_EC_PATTERN_REGISTER_H_

#include <Uefi/BaseTypes.h>

inline constexpr UINT16 EC_PATTERN_REGISTER = 3;

// PEI encoding (EC_PATTERN_PPI): NOT (P x 2) in 8 bits. Bit 0 and bits 5-7
// come out set for patterns 0-15; pattern bit 7 is lost.
constexpr UINT8 EcPatternPeiValue(UINT8 Pattern) { return (UINT8)(((UINT32)Pattern << 1) ^ 0xFFu); }

// DXE encoding (EC_PATTERN_PROTOCOL, ready-to-boot, S3 resume):
// (NOT (P x 2)) AND 0x1E. Only bits 1-4 can be set.
constexpr UINT8 EcPatternDxeValue(UINT8 Pattern) { return (UINT8)((((UINT32)Pattern << 1) ^ 0xFFu) & 0x1Eu); }

// Pattern 0 in the DXE encoding: written at ready-to-boot and on S3 resume.
inline constexpr UINT8 EC_PATTERN_RESET_VALUE = EcPatternDxeValue(0);

static_assert(EcPatternPeiValue(0) == 0xFF && EcPatternPeiValue(1) == 0xFD && EcPatternPeiValue(5) == 0xF5 &&
                  EcPatternPeiValue(15) == 0xE1 && EcPatternPeiValue(16) == 0xDF &&
                  EcPatternPeiValue(0x80) == 0xFF,
              "PEI pattern encoding table");
static_assert(EcPatternDxeValue(0) == 0x1E && EcPatternDxeValue(1) == 0x1C && EcPatternDxeValue(5) == 0x14 &&
                  EcPatternDxeValue(15) == 0x00 && EcPatternDxeValue(16) == 0x1E,
              "DXE pattern encoding table");

#endif  // CORVANIX_EC_PATTERN_REGISTER_H_
