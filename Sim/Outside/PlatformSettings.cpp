// The platform's settings schema, put together in one place from each owner's keys: the board
// and its device list, the outside component table, the cores. Nothing registers a key at static
// initialisation; a key is live exactly when its owner is one of these.
#include "Board/Corvanix4500.h"
#include "Board/Settings.h"
#include "Outside/OutsideComponents.h"

namespace corvanix {

SettingsSchema& Settings::Schema() {
  static SettingsSchema* schema = [] {
    auto* s = new SettingsSchema;
    RegisterOutsideKeys(*s);
    RegisterCoreKeys(*s);
    RegisterCorvanix4500Keys(*s);
    return s;
  }();
  return *schema;
}

Settings::Settings() : Settings(Schema()) {}

Result<Settings> Settings::Layered(const std::optional<std::string>& boardFile,
                                   const std::vector<std::string>& assignments) {
  return Layered(Schema(), boardFile, assignments);
}

Result<Settings> Settings::FromJson(const nlohmann::json& flat) { return FromJson(flat, Schema()); }

}  // namespace corvanix
