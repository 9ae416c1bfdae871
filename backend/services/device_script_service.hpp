#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "models/dto/records.hpp"
#include "models/layout_report.hpp"
#include "models/preview_report.hpp"
#include "utils/context.hpp"
#include "utils/error.hpp"

namespace trelvo::services {

// Who asked for a save or delete, and the layout exactly as they sent it (JSON): what the
// device records keep of a save beside what the service itself knows.
struct SaveOrigin {
  std::string_view layout{};
  std::string_view role{};
};

// The device script service, as the device endpoints see it.
class DeviceScriptService {
 public:
  virtual ~DeviceScriptService() = default;
  virtual boost::asio::awaitable<utils::Result<void>> DeleteVYNScript(const utils::Context& ctx,
                                                                      std::string_view deviceAlias,
                                                                      std::string_view deviceVersion,
                                                                      const SaveOrigin& origin = {}) const = 0;
  virtual boost::asio::awaitable<utils::Result<models::dto::ScriptInfo>> GetVYNScript(
      const utils::Context& ctx, std::string_view deviceAlias) const = 0;
  virtual boost::asio::awaitable<utils::Result<void>> SaveTransformationScript(
      const utils::Context& ctx, std::string_view deviceAlias, std::string_view deviceVersion,
      const models::dto::ByteEntries& entries, const SaveOrigin& origin = {}) const = 0;
  // The findings, slots and script of a layout, without calling the tolq service or storing anything.
  virtual models::LayoutReport CheckLayout(std::string_view deviceAlias, std::string_view deviceVersion,
                                           const models::dto::ByteEntries& entries) const = 0;
  // The layout's script run on the process data, beside the check's findings; fails when
  // the process data does not fit the device. Calls no peer and stores nothing.
  virtual utils::Result<models::PreviewReport> PreviewLayout(std::string_view deviceAlias,
                                                             std::string_view deviceVersion,
                                                             const models::PreviewRequest& request) const = 0;
};

}  // namespace trelvo::services
