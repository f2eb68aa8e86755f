#include "Engine/NativePei.h"

#include "Engine/Platform.h"
#include "Native/NativeLoader.h"
#include "Native/NativeMachine.h"

namespace corvanix {

namespace {
class NativeEngine : public PeiEngine {
 public:
  explicit NativeEngine(Platform& platform) : machine_(Phase::Pei), loader_(machine_, platform.board) {}
  Machine& machine() override { return machine_; }
  Result<Addr> Load(const ModuleDescription& m) override {
    auto loaded = loader_.Load(m.name, FindBuildPaths().NativeModule(m));
    if (!loaded.ok()) return Fail(loaded.error());
    return (*loaded)->entry;
  }

 private:
  NativeMachine machine_;
  NativeLoader loader_;
};
}  // namespace

PeiEngineFactory NativePeiEngine() {
  return [](Platform& platform) { return std::make_unique<NativeEngine>(platform); };
}

}  // namespace corvanix
