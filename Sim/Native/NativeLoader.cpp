#include "Native/NativeLoader.h"

#include <dlfcn.h>
#include <link.h>

#include "Board/Board.h"
#include "Library/PortIoLib/PortIoHost.h"

namespace corvanix {

struct NativeLoader::Port {
  Board* board;
  std::string module;
};

namespace {

uint32_t PortAccess(void* context, uint32_t write, uint32_t port, uint32_t width, uint32_t value) {
  auto* p = static_cast<NativeLoader::Port*>(context);
  return p->board->Io(write != 0, static_cast<uint16_t>(port), width, value, p->module);
}

struct Span {
  uintptr_t base;
  uintptr_t end;
};

int FindSpan(struct dl_phdr_info* info, size_t, void* data) {
  auto* span = static_cast<Span*>(data);
  if (info->dlpi_addr != span->base) return 0;
  uintptr_t end = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD) end = std::max<uintptr_t>(end, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
  }
  span->end = end;
  return 1;
}

}  // namespace

NativeLoader::NativeLoader(NativeMachine& machine, Board& board) : machine_(machine), board_(board) {}

NativeLoader::~NativeLoader() {
  for (auto& m : modules_) dlclose(m->handle);
}

Result<const NativeModule*> NativeLoader::Load(const std::string& name, const std::string& path) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return Fail("cannot load module " + name + " from '" + path + "': " + dlerror());
  void* entry = dlsym(handle, "ModuleEntry");
  if (entry == nullptr) {
    dlclose(handle);
    return Fail("module " + name + " ('" + path + "') has no ModuleEntry");
  }
  auto* hook = static_cast<CORVANIX_HOST_PORT_IO*>(dlsym(handle, CORVANIX_HOST_PORT_IO_SYMBOL));
  auto port = std::make_unique<Port>(Port{&board_, name});
  if (hook != nullptr) {
    hook->Context = port.get();
    hook->Access = &PortAccess;
  }
  ports_.push_back(std::move(port));

  Dl_info info{};
  dladdr(entry, &info);
  Span span{reinterpret_cast<uintptr_t>(info.dli_fbase), 0};
  dl_iterate_phdr(&FindSpan, &span);

  auto m = std::make_unique<NativeModule>();
  m->name = name;
  m->handle = handle;
  m->entry = NativeMachine::AddressOf(entry);
  m->first = span.base;
  m->end = span.end != 0 ? span.end : span.base + 1;
  machine_.AddModuleRange(name, m->first, m->end);
  modules_.push_back(std::move(m));
  return static_cast<const NativeModule*>(modules_.back().get());
}

Addr NativeLoader::Symbol(const std::string& module, const std::string& symbol) const {
  for (const auto& m : modules_) {
    if (m->name == module) return NativeMachine::AddressOf(dlsym(m->handle, symbol.c_str()));
  }
  return 0;
}

}  // namespace corvanix
