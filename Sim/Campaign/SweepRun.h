// Booting a campaign's points: one result line each, from the boot the same settings give alone.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Campaign/Sweep.h"
#include "Core/Result.h"
#include "Engine/BatchBoot.h"
#include "Engine/Boot.h"

namespace corvanix {

// The batch boot of one point (Engine/BatchBoot.h): the real images from the build's volume (or
// the native engine), keeping its result (with keepPublished also what it published and the
// devices' state; with keepLog its log), with a trace to `tracePath` (a scratch file the result
// line digests; empty: none).
Result<BatchBoot> SweepBatchBoot(const SweepBoot& boot, EngineKind engine, const std::string& tracePath,
                                 bool keepLog, bool keepPublished);

// Boots one point and makes its line: {"point", "index", "settings", "result", "reason", "exit",
// "trace_digest", "installs" (how many), "installs_digest" (which interfaces by which modules
// with which statuses, in any order), "published_digest" (of every interface the boot published,
// decoded without pointer values: Engine/Published.h), "board_changes" (how many device values
// the boot changed from power-on), "board_digest" (of those changes), "ec_writes",
// "tokens_written", "failed_modules", "blocked"}, "finding" when the boot is one as the fuzzer
// judges (Campaign/FuzzInput.h: a fault, a hang the settings did not ask for, an exit status
// that disagrees, a broken promise), plus "modules", "log", "published" when the campaign keeps
// them.
// "result" is how the boot ended in the words of the trace's end record: ready_to_boot,
// powered_off, hang, fault, refused. EC writes are "PHASE MODULE REG=VALUE" (`pei EcInitPei
// 0x2FC=0xA0`) and tokens written "PHASE MODULE SPACE.TOKEN=BYTES" (`pei LanWakePei
// platform.1113=01`), in the order of the boot, each with the module whose run made it (the
// caller of the interface whose code wrote); failed modules "MODULE=STATUS" with
// the status in hex, or "did not return".
nlohmann::ordered_json BootSweepPoint(const Campaign& campaign, uint64_t position, uint64_t index,
                                      EngineKind engine, const std::string& tracePath);

// Boots `boot` without a trace; its behaviour as Behaviour gives it for a result line.
nlohmann::ordered_json BootSweepSettings(const SweepBoot& boot, EngineKind engine);

// What a point's boot gives in one line: its behaviour without the settings and the trace digest
// (two boots that differ only in what they read behave the same), the EC and token writes
// grouped by their writer, each writer's in its order (two boots that differ only in how the
// writes of different modules interleave behave the same), the failed and blocked modules
// sorted. The summary groups by it.
nlohmann::ordered_json Behaviour(const nlohmann::ordered_json& line);

// What identifies the firmware a sweep boots on this machine: a digest of the build's module
// manifest and, for the image engine, of the firmware volume. Shards booted on machines with
// different builds give results of different firmware and do not merge.
Result<std::string> BuildDigest(EngineKind engine);

// Boots the shard's positions p of the campaign (position p is point `indices[p]`) in order and
// writes the header (with "engine" and "build", the BuildDigest) and their lines to `out`;
// `progress` hears of each boot done. The result file is written nameless beside `outPath` and renamed into
// place.
Result<void> RunSweepShard(const Campaign& campaign, const std::vector<uint64_t>& indices, Shard shard,
                           EngineKind engine, const std::string& outPath,
                           const std::function<void(uint64_t done, uint64_t of)>& progress);

}  // namespace corvanix
