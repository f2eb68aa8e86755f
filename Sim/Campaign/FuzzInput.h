// The fuzzer's view of a boot: bytes decoded into board inputs (every board setting the boot
// reads, by its kind: EC registers, token bytes, straps and GPIO levels, chipset and LAN registers,
// PHY and MDIC answers, outside components' presence, lateness and failures, core service
// failures, the dispatch order), and the judgement of how the boot went: which boots are findings.
//
// Input: a mode byte (0 full, 1 s3, 2 recovery, 3: a boot mode number in the next byte), then
// records until the input ends. A record is a byte choosing a setting (modulo the number of
// settings), two bytes per numbered part of a patterned key (`ec.regs.N`), then the value by the
// setting's kind: an integer as its width in little-endian bytes; hex bytes as a length byte
// (0: absent) and the bytes; a choice as a byte choosing the word and, for a word with a number,
// eight bytes; a service failure as a byte (0: none), eight status bytes and a byte N (0: every
// call, else the Nth). A record whose setting or value the board refuses is skipped; a later
// record of the same key wins.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/Result.h"

namespace corvanix {

struct FuzzCase {
  std::string mode = "full";
  nlohmann::json board = nlohmann::json::object();  // canonical settings: a --board file
};

// The watchdog bound every fuzz boot has, so that a hang costs milliseconds, not a second. A
// boot it ends is booted again with the default bound before it counts as a finding (a slow but
// live path is not a hang), and the finding's board file is the one of that boot.
extern const char* const kFuzzWatchdogAccesses;

FuzzCase DecodeFuzzInput(std::span<const uint8_t> data);

// The input bytes that decode to `mode` and `settings` (KEY=VALUE each), for seeds.
Result<std::vector<uint8_t>> EncodeFuzzCase(const std::string& mode,
                                            const std::vector<std::string>& settings);

// How a boot of a case went, judged: a finding is a guest fault, a hang the case did not ask for
// (an EC or LAN part scripted as stuck asks for one; a loop with live devices does not), a result
// and exit status that disagree, or a broken promise (BoardIdDxe ran and the boot reached
// ready-to-boot, with InstallProtocolInterface not made to fail, yet BOARD_ID_PROTOCOL is not
// installed). `key` groups findings of one kind (the diagnosis without its counts).
struct FuzzVerdict {
  bool finding = false;
  std::string diagnosis;
  std::string key;
};
FuzzVerdict JudgeFuzzBoot(const FuzzCase& c, const nlohmann::ordered_json& result);

// Whether the case scripts a device as stuck or cuts it off (so that a hang is what it asked for):
// a stuck EC status, a PHY semaphore or MDIC that never answers (or stops answering), a floating LAN window,
// the EC moved, a chipset I/O window moved over the Super I/O or EC ports, or the chipset's PM and
// GPIO windows moved over each other.
bool AsksForHang(const FuzzCase& c);

}  // namespace corvanix
