// A campaign over the board's inputs: axes of settings, their cross product (or a seeded sample
// of it), a deterministic share of it for one machine of many, and the merge of the shares.
//
// A campaign file is one JSON object:
//   {"axes": {"ec.regs.13": "0..255",                     a range (decimal or 0x hex, inclusive)
//             "mode": "full,s3,recovery",                 a set of choices
//             "outside.ec_register_protocol": ["present", "absent", "late:1..3"],  a list
//             "dispatch.order": "shuffle:1..200",         WORD:RANGE, one value per number
//             "faults": [null, {"dxe.fail.AllocatePool": "0x8000000000000009@1"}]},
//                                                         bundles: null (nothing) or settings
//    "set": {"watchdog.accesses": "20000"},              every boot (the axes win over it)
//    "mode": "full", "ready_to_boot": 1,                 every boot, unless an axis names them
//    "sample": 500, "seed": 7,                           a seeded sample instead of every point
//    "keep": ["modules"]}                                 more in each result line: modules,
//                                                         log, published
// An axis is a board setting (its values checked as --set checks them), `mode`, `ready_to_boot`,
// or a bundle axis (any name) whose values are null or objects of settings.
//
// The points are numbered in the order of the cross product, the last axis varying fastest; the
// campaign is that list, or the sample's points in that order. Shard K of N is every Nth point of
// the campaign from the Kth, so shards are the same size within one and any job array can run
// them unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/Result.h"

namespace corvanix {

struct SweepAxis {
  enum class Kind { Setting, Mode, ReadyToBoot, Bundle };
  std::string key;
  Kind kind = Kind::Setting;
  // Each value as a result line shows it: a string, or for a bundle null or an object of
  // settings (key -> value string).
  std::vector<nlohmann::ordered_json> values;
};

struct Campaign {
  std::vector<SweepAxis> axes;
  std::vector<std::string> sets;  // KEY=VALUE for every boot
  std::string mode = "full";
  unsigned readyToBoot = 1;
  std::optional<uint64_t> sample;
  uint64_t seed = 1;
  bool keepModules = false;
  bool keepLog = false;
  bool keepPublished = false;  // every interface's text, beside the digest every line has
  std::string digest;          // of the campaign as parsed: shards of different campaigns never merge
};

// The most points a campaign runs without --sample, and the most values one axis holds.
constexpr uint64_t kMaxSweepPoints = 10'000'000;
constexpr uint64_t kMaxAxisValues = 1'000'000;

// Reads a campaign; every axis value is checked as the boot would check it, before anything runs.
// Errors name the axis and the value.
Result<Campaign> ParseCampaign(const nlohmann::ordered_json& campaign);
Result<Campaign> LoadCampaign(const std::string& path);

// The campaign's digest from what decides its points and their boots (a changed sample or seed is
// another campaign): set it again after changing either.
std::string CampaignDigest(const Campaign& campaign);

// Expands one axis text: "0..255", "0x00..0xFF", "shuffle:1..200", "full,s3,recovery", "absent".
Result<std::vector<std::string>> ExpandAxisText(const std::string& text);

// The number of points of the cross product (checked against overflow).
Result<uint64_t> CrossProductSize(const Campaign& campaign);

// The campaign: the cross-product index of each of its points, in order. A sample is `sample`
// distinct points drawn with `seed` (all of them when the product is no larger).
Result<std::vector<uint64_t>> CampaignPoints(const Campaign& campaign);

// The axis values of the point with cross-product index `index`: one value index per axis.
std::vector<size_t> PointChoices(const Campaign& campaign, uint64_t index);

// The point's settings as a result line shows them: {"axis": value, ...}.
nlohmann::ordered_json PointSettings(const Campaign& campaign, const std::vector<size_t>& choices);

// What a boot of the point is: boot mode text, ready-to-boot count and KEY=VALUE settings (the
// campaign's fixed ones first).
struct SweepBoot {
  std::string mode;
  unsigned readyToBoot = 1;
  std::vector<std::string> sets;
};
SweepBoot PointBoot(const Campaign& campaign, const std::vector<size_t>& choices);
// The same from a result line's "settings" object (the summary re-boots points from it).
Result<SweepBoot> BootOfSettings(const Campaign& campaign, const nlohmann::ordered_json& settings);

// Shard K of N (K from 1): "3/8" -> {3, 8}.
struct Shard {
  uint64_t k = 1;
  uint64_t n = 1;
};
Result<Shard> ParseShard(const std::string& text);
// How many of `points` positions shard `s` takes; whether position `p` is in it.
uint64_t ShardSize(uint64_t points, Shard s);
inline bool InShard(uint64_t position, Shard s) { return position % s.n == s.k - 1; }

// The first line of every result file: which campaign, how many points in all, which shard, the
// axes, and what every boot shares ("base": mode, ready_to_boot, set), so that a result file alone
// says how to boot any of its points again. The shard's run adds "engine" and "build" (which
// firmware booted them: Campaign/SweepRun.h) and the merge refuses shards that differ in them.
nlohmann::ordered_json SweepHeader(const Campaign& campaign, uint64_t points, Shard shard);
// The campaign a header describes, with its base and no axes: enough for BootOfSettings.
Result<Campaign> BaseOfHeader(const nlohmann::ordered_json& header);

// A result file read back: its header and its result lines (each with "point", its position in
// the campaign).
struct SweepFile {
  std::string path;
  nlohmann::ordered_json header;
  std::string campaign;
  uint64_t points = 0;
  Shard shard;
  std::vector<nlohmann::ordered_json> lines;
};
Result<SweepFile> ReadSweepFile(const std::string& path);

// Joins result files of one campaign into `into`: every file of the same campaign and the same
// number of shards, each shard once, every point of `into` exactly once (none missing, none
// doubled, none outside it). The lines come out in campaign order; the header is `into`'s.
// Returns the merged text, header first, one line each.
Result<std::string> MergeSweepFiles(const std::vector<SweepFile>& files, Shard into);

// One result line as written: compact JSON and a newline.
std::string SweepLine(const nlohmann::ordered_json& line);

}  // namespace corvanix
