#include "Native/NativeLoader.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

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

int AddLoadedName(struct dl_phdr_info* info, size_t, void* data) {
  if (info->dlpi_name != nullptr) static_cast<std::set<std::string>*>(data)->insert(info->dlpi_name);
  return 0;
}

// Copies the file at `path` into `fd`; false with errno.
bool CopyInto(const std::string& path, int fd) {
  const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  char buf[1 << 16];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    for (ssize_t done = 0; ok && done < n;) {
      const ssize_t w = ::write(fd, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      ok = w > 0;
      done += w > 0 ? w : 0;
    }
    if (!ok) break;
  }
  const int saved = errno;
  ::close(in);
  errno = saved;
  return ok;
}

}  // namespace

Result<const NativeModule*> NativeLoader::LoadCopy(const std::string& name, const std::string& path) {
  const int fd = ::memfd_create(name.c_str(), MFD_CLOEXEC);
  if (fd < 0) return Fail("cannot make a copy of module " + name + ": " + std::strerror(errno));
  if (!CopyInto(path, fd)) {
    const std::string why = std::strerror(errno);
    ::close(fd);
    return Fail("cannot copy module " + name + " from '" + path + "': " + why);
  }
  // The copy is opened as /proc/self/fd/N. An object loaded earlier under that name (a copy whose
  // descriptor had the same number) would be handed back instead: take a number no loaded object
  // is named for.
  std::set<std::string> loaded;
  dl_iterate_phdr(&AddLoadedName, &loaded);
  int use = fd;
  while (use >= 0 && loaded.count("/proc/self/fd/" + std::to_string(use)) != 0) {
    const int next = ::fcntl(fd, F_DUPFD_CLOEXEC, use + 1);
    if (use != fd) ::close(use);
    use = next;
  }
  if (use < 0) {
    const std::string why = std::strerror(errno);
    ::close(fd);
    return Fail("cannot open the copy of module " + name + ": " + why);
  }
  auto m = Load(name, "/proc/self/fd/" + std::to_string(use));
  // The mapping keeps the copy as long as the object is loaded.
  if (use != fd) ::close(use);
  ::close(fd);
  return m;
}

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
