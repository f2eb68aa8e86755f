// The readable boot log: modules dispatched with their status, interfaces installed, EC registers
// and tokens written, and how the run ended, all taken from the trace.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvanix {

std::string FormatBootLog(const std::vector<nlohmann::ordered_json>& events, const std::string& engine,
                          uint32_t bootMode, const std::vector<std::string>& blocked,
                          const std::string& outcome);

// "EFI_SUCCESS", "EFI_NOT_FOUND", ... for a PEI (32-bit) or DXE (64-bit) status; hex otherwise.
std::string StatusName(uint64_t status);
// gEcRegisterPpiGuid -> EC_REGISTER_PPI, or the GUID text when it is not known.
std::string InterfaceName(const std::string& guidText);
std::string BootModeName(uint32_t mode);

}  // namespace corvanix
