/*
 * Turns the interfaces a boot left behind into text that can be compared between boots. For PEI
 * the work is split: PublishedPeiOps lists dump ops, the PEI phase answers them, and PublishedPei
 * matches the answers by position, so both must walk the decode targets and their views alike.
 * PublishedDxe needs no ops and reads through the machine directly. Both ways end in
 * PublishedTargetText, which decodes the bytes and writes them out.
 */
#include "Engine/Published.h"

#include "Core/Text.h"
#include "Dxe/DxeCore.h"
#include "Engine/Interfaces.h"
#include "Engine/Operations.h"

namespace corvanix {

namespace {

// Recursive: a record Info with a null Next and a function Read becomes
// Info={Next=null;Read=code;}. The closing marks keep nested fields apart from those that follow
// the record.
void WritePublished(const Decoded& d, std::string& out) {
  out += d.name;
  out += '=';
  switch (d.kind) {
    case Decoded::Kind::Number:
      out += Hex(d.number) + "/" + std::to_string(d.width);
      break;
    case Decoded::Kind::Bytes:
    case Decoded::Kind::Guid:
      out += FormatHexBytes(d.bytes.data(), d.bytes.size());
      break;
    case Decoded::Kind::Chars:
    case Decoded::Kind::Text:
      // dump() quotes and escapes the text, so a quote or brace inside it cannot be taken for
      // structure.
      out += nlohmann::ordered_json(d.text).dump();
      // A UTF-16 field keeps whether it is zero after its terminator.
      if (!d.bytes.empty()) out += FormatHexBytes(d.bytes.data(), d.bytes.size());
      break;
    case Decoded::Kind::Code:
      out += "code";
      break;
    case Decoded::Kind::Null:
      out += "null";
      break;
    case Decoded::Kind::Record:
    case Decoded::Kind::Rows:
      break;
  }
  if (!d.items.empty()) {
    out += '{';
    for (const Decoded& i : d.items) {
      WritePublished(i, out);
      out += ';';
    }
    out += '}';
  }
}

// The text of `target` read through `read`, or the reason it cannot be read.
std::string PublishedTargetText(const DecodeTarget& target, const PathReader& read) {
  if (target.layout->FieldCount == 0) return "installed with no interface";
  // The pointer width must match the one the views were made with, which is 4 for PEI in both
  // functions below.
  auto d = DecodeLayout(*target.layout, target.phase == Phase::Pei ? 4 : 8, read);
  return d.ok() ? PublishedText(*d) : "unreadable: " + d.error();
}

}  // namespace

std::string PublishedText(const Decoded& d) {
  std::string out;
  WritePublished(d, out);
  return out;
}

nlohmann::ordered_json PublishedPeiOps() {
  nlohmann::ordered_json ops = nlohmann::ordered_json::array();
  for (const DecodeTarget& t : DecodeTargets()) {
    if (t.phase != Phase::Pei) continue;
    // An interface of no bytes is asked for one, so that its answer says whether it is there.
    std::vector<DecodeView> views = FixedViews(*t.layout, 4);
    if (views.empty()) views.push_back({{}, 0});
    for (const DecodeView& v : views)
      ops.push_back({{"op", "dump"}, {"target", t.name}, {"path", v.path}, {"length", v.length}});
  }
  return ops;
}

nlohmann::ordered_json PublishedPei(const nlohmann::ordered_json& answers) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  size_t next = 0;
  for (const DecodeTarget& t : DecodeTargets()) {
    if (t.phase != Phase::Pei) continue;
    std::vector<DecodeView> views = FixedViews(*t.layout, 4);
    // Must equal the number of ops PublishedPeiOps made for this target, one when it has no views.
    // Targets with 2, 0 and 1 views take answers 0 to 1, 2 and 3.
    const size_t asked = views.empty() ? 1 : views.size();
    std::vector<std::pair<DecodeView, std::vector<uint8_t>>> read;
    bool installed = true;
    std::string error;
    for (size_t i = 0; i < asked; ++i, ++next) {
      // next also moves on after a failed answer, so one unreadable view does not shift the
      // answers of later targets. A list that ends early reads as "no answer".
      const nlohmann::ordered_json a = next < answers.size() ? answers[next] : nlohmann::ordered_json();
      if (!a.is_object() || !a.value("ok", false)) {
        const std::string e = a.is_object() ? a.value("error", std::string()) : "no answer";
        if (e.find("is not installed") != std::string::npos) installed = false;
        if (error.empty()) error = e;
        continue;
      }
      if (i < views.size()) read.push_back({views[i], a["bytes"].get<std::vector<uint8_t>>()});
    }
    if (!installed) {
      out[t.name] = nullptr;
    } else if (!error.empty()) {
      out[t.name] = "unreadable: " + error;
    } else {
      out[t.name] = PublishedTargetText(t, ViewReader(std::move(read)));
    }
  }
  return out;
}

nlohmann::ordered_json PublishedDxe(DxeCore& core, Machine& machine) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const DecodeTarget& t : DecodeTargets()) {
    if (t.phase != Phase::Dxe) continue;
    auto guid = InterfaceGuid(t.name);
    if (!guid.ok() || !core.IsInstalled(*guid)) {
      out[t.name] = nullptr;
      continue;
    }
    const Addr root = core.LocateProtocol(*guid);
    // Reads happen as the decoder asks for them, each path starting at root, so no views are
    // planned ahead as for PEI.
    out[t.name] = PublishedTargetText(t, [&](const std::vector<uint64_t>& path, size_t length) {
      return DumpBytes(machine, root, path, length);
    });
  }
  return out;
}

}  // namespace corvanix
