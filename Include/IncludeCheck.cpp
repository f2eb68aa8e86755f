// Compile check of the Include/ tree: includes every header once. The build compiles it for the
// two image targets, clang++ --target=i686-unknown-windows and --target=x86_64-unknown-windows,
// with the firmware's flags (-std=c++20 -ffreestanding -fno-exceptions -fno-rtti -Wall -Wextra
// -Werror); the layout static_asserts in the headers run in both. The host builds (g++ -m32 and
// g++ x64) compile the headers only through the modules and tests that include them.

#include <EcPatternRegister.h>
#include <Layout.h>
#include <ModuleEntry.h>
#include <Uefi/PeiServices.h>
#include <Uefi/BaseTypes.h>
#include <Uefi/SharedTables.h>
#include <Uefi/SystemTable.h>
#include <Guid/TokenSpace.h>
#include <Ppi/EcAddress.h>
#include <Ppi/EcPattern.h>
#include <Ppi/EcRegister.h>
#include <Ppi/LanWake.h>
#include <Ppi/MfgMode.h>
#include <Ppi/PlatformBaseAddress.h>
#include <Ppi/PlatformInfo.h>
#include <Ppi/PlatformPolicy.h>
#include <Ppi/ResumeTrigger.h>
#include <Ppi/TokenStore.h>
#include <Protocol/AuxServices.h>
#include <Protocol/BlankRecord.h>
#include <Protocol/BoardId.h>
#include <Protocol/BootNameTable.h>
#include <Protocol/BoundsTable.h>
#include <Protocol/ByteArray.h>
#include <Protocol/DriveNameTable.h>
#include <Protocol/EcPattern.h>
#include <Protocol/EcRegister.h>
#include <Protocol/FlagRecord.h>
#include <Protocol/GpioTokensReady.h>
#include <Protocol/HaltLoop.h>
#include <Protocol/KeyCodeMap.h>
#include <Protocol/KeyCodeTable.h>
#include <Protocol/NamePrefix.h>
#include <Protocol/PciIdRecord.h>
#include <Protocol/SmmAuxServices.h>
#include <Protocol/SmmBase.h>
#include <Protocol/SmmIchnDispatch.h>
#include <Protocol/SmmLocator.h>
#include <Protocol/SpareRecord.h>
#include <Protocol/StatusCodeTable.h>
#include <Protocol/TagRecord.h>
#include <Protocol/TokenMap.h>
#include <Protocol/TokenRegistry.h>
#include <Protocol/TripleTable.h>
#include <Protocol/VendorProduct.h>
#include <Protocol/WordRecord.h>
#include <Protocol/ZeroBlock.h>
#include <TokenMapData.h>
