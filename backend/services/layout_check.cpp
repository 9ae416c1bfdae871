#include "services/layout_check.hpp"

#include <utility>

#include "services/convertion_service.hpp"
#include "services/lua_script_generator_service.hpp"

namespace trelvo::services {

std::vector<models::Finding> CheckLayout(std::string_view, const models::dto::ByteEntries&) { return {}; }

models::LayoutReport RenderAndCheck(std::string_view deviceAlias, std::string_view deviceVersion,
                                    const models::dto::ByteEntries& entries) {
  models::CustomProfile profile = ConvertionServiceImpl().GetCustomProfile(deviceAlias, deviceVersion, entries);
  auto script = LuaScriptGeneratorImpl().CreateTransformScript(profile);
  models::LayoutReport report{CheckLayout(deviceVersion, entries), std::move(profile.Slots), std::nullopt};
  if (script) report.script = std::move(*script);
  return report;
}

}  // namespace trelvo::services
