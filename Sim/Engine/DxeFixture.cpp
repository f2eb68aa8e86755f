#include "Engine/DxeFixture.h"

#include <cstdio>

#include "Core/Depex.h"

namespace corvanix {

DxeFixture::DxeFixture(const std::vector<std::string>& assignments, uint32_t bootMode)
    : ModuleFixture("DxeFixture", assignments, bootMode, Phase::Dxe) {
  engine_ = NativeDxeEngine()(*platform_);
  core_ = MakeDxeCore(*platform_, engine_->machine());
}

DxeFixture::~DxeFixture() = default;

std::vector<DxeDriver> DxeFixture::Load(const std::vector<std::string>& names) {
  std::vector<DxeDriver> drivers;
  for (const std::string& name : names) {
    auto loaded = engine_->Load(Describe(name));
    if (!loaded.ok()) Fatal(loaded.error());
    drivers.push_back(*loaded);
  }
  return drivers;
}

DispatchReport DxeFixture::Boot(const std::vector<std::string>& names) {
  return RunDxePhase(*platform_, *core_, Load(names));
}

DispatchReport DxeFixture::BootApriori(const std::vector<std::string>& names) {
  std::vector<DxeDriver> drivers = Load(names);
  for (DxeDriver& d : drivers) d.depex = {depex::kTrue, depex::kEnd};
  return RunDxePhase(*platform_, *core_, drivers);
}

uint64_t DxeFixture::Call(const std::string& module, Addr fn, const std::vector<uint64_t>& args) {
  return CallPublishedDxe(*platform_, engine_->machine(), module, fn, args);
}

std::vector<std::string> DxeFixture::ServiceCalls(const std::string& module) const {
  const std::vector<CreatedEvent> created = core_->Events();
  Machine& m = engine_->machine();
  std::vector<std::string> out;
  size_t creates = 0;
  char line[192];
  for (const auto& e : Events()) {
    const std::string kind = e.value("kind", "");
    if (kind != "protocol" && kind != "event") continue;
    const std::string op = e.value("op", "");
    const bool create = kind == "event" && op == "create";
    const size_t index = create ? creates++ : 0;
    if (e.value("module", "") != module) continue;
    if (kind == "protocol") {
      const char* what = op == "notify" ? "register notify" : op.c_str();
      std::snprintf(line, sizeof line, "%s {%s} 0x%llx", what, e.value("guid", "").c_str(),
                    static_cast<unsigned long long>(e.value("status", uint64_t{0})));
    } else if (create) {
      if (index >= created.size()) Fatal("ServiceCalls: an event was closed, events no longer match");
      const CreatedEvent& c = created[index];
      const std::string owner = m.ModuleAt(c.notifyFunction);
      std::snprintf(line, sizeof line, "create event type 0x%x tpl %llu notify %s context 0x%llx group %s",
                    c.type, static_cast<unsigned long long>(c.notifyTpl), owner.empty() ? "?" : owner.c_str(),
                    static_cast<unsigned long long>(c.notifyContext),
                    c.group ? ("{" + c.group->ToString() + "}").c_str() : "none");
    } else {
      const std::string group = e["group"].is_string() ? "{" + e["group"].get<std::string>() + "}" : "none";
      std::snprintf(line, sizeof line, "%s group %s", op == "notify" ? "run notification" : "signal event",
                    group.c_str());
    }
    out.push_back(line);
  }
  return out;
}

}  // namespace corvanix
