#include "Debug/CodeMap.h"

#include <map>
#include <mutex>

#include "Core/Files.h"
#include "Core/Text.h"

namespace corvanix {

std::shared_ptr<const DebugInfo> DebugInfoFor(const std::string& imagePath, const std::string& debugPath) {
  static std::mutex lock;
  static auto* cache = new std::map<std::string, std::pair<std::string, std::shared_ptr<const DebugInfo>>>;
  const std::string signature = FileSignature(imagePath) + "\n" + FileSignature(debugPath);
  {
    std::lock_guard<std::mutex> hold(lock);
    auto it = cache->find(debugPath);
    if (it != cache->end() && it->second.first == signature) return it->second.second;
  }
  auto read = DebugInfo::Read(imagePath, debugPath);
  std::shared_ptr<const DebugInfo> info = read.ok() ? std::make_shared<const DebugInfo>(std::move(*read)) : nullptr;
  std::lock_guard<std::mutex> hold(lock);
  (*cache)[debugPath] = {signature, info};
  return info;
}

const LoadedModule* ModuleHolding(const std::vector<LoadedModule>& modules, Addr pc) {
  for (auto it = modules.rbegin(); it != modules.rend(); ++it)
    if (pc >= it->base && pc >= it->first && pc - it->base < it->size) return &*it;
  return nullptr;
}

std::optional<CodeLocation> Locate(const std::vector<LoadedModule>& modules, Addr pc) {
  const LoadedModule* m = ModuleHolding(modules, pc);
  if (m == nullptr) return std::nullopt;
  CodeLocation where{m->name, static_cast<uint32_t>(pc - m->base), "", std::nullopt};
  if (auto info = DebugInfoFor(m->imagePath, m->debugPath)) {
    if (const FunctionRange* f = info->FunctionAt(where.rva)) where.function = f->name;
    where.line = info->LineAt(where.rva);
  }
  return where;
}

namespace {

// "Function (File.cpp:12)", "Function", "(File.cpp:12)" or "".
std::string Place(const CodeLocation& where) {
  std::string out = where.function;
  if (where.line) {
    const std::string& file = where.line->file;
    if (!out.empty()) out += " ";
    out += "(" + file.substr(file.find_last_of('/') + 1) + ":" + std::to_string(where.line->line) + ")";
  }
  return out;
}

// Whether the bytes before `ret` are a call instruction that returns there: call rel32 (E8), or
// call through a register or memory (FF /2, two to seven bytes long).
bool FollowsCall(Addr ret, const std::function<bool(Addr, void*, size_t)>& read) {
  uint8_t before[7] = {};
  if (ret < sizeof before || !read(ret - sizeof before, before, sizeof before)) return false;
  if (before[2] == 0xE8) return true;
  for (size_t length = 2; length <= 7; ++length) {
    const uint8_t op = before[7 - length], modrm = before[7 - length + 1];
    if (op == 0xFF && ((modrm >> 3) & 7) == 2) return true;
  }
  return false;
}

}  // namespace

std::string DescribeCode(const std::vector<LoadedModule>& modules, Addr pc, const std::vector<Addr>& stack,
                         const std::function<bool(Addr, void*, size_t)>& read, const std::string& running) {
  constexpr size_t kCallers = 3;
  auto where = Locate(modules, pc);
  if (!where) return "pc " + Hex(pc);
  // The code at pc, then its callers: each word of the stack that returns into an image just
  // after a call instruction, innermost first, a function named once.
  std::vector<CodeLocation> frames{*where};
  if (read) {
    for (Addr word : stack) {
      if (frames.size() > kCallers) break;
      if (ModuleHolding(modules, word) == nullptr || !FollowsCall(word, read)) continue;
      auto caller = Locate(modules, word - 1);
      if (!caller || Place(*caller).empty() || caller->function == frames.back().function) continue;
      frames.push_back(*caller);
    }
  }
  std::string out;
  for (size_t i = 0; i < frames.size(); ++i) {
    const std::string place = Place(frames[i]);
    if (!place.empty()) out += (out.empty() ? "" : " called from ") + place;
    // A module is named after its own frames, where it is not the one that was started.
    const bool last = i + 1 == frames.size() || frames[i + 1].module != frames[i].module;
    if (last && (frames[i].module != running || i + 1 < frames.size())) out += (out.empty() ? "in " : " in ") + frames[i].module;
  }
  return out + (out.empty() ? "" : ", ") + "pc " + Hex(pc);
}

}  // namespace corvanix
