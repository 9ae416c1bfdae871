#pragma once

#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "models/dto/records.hpp"
#include "models/layout_edit.hpp"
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
  // A save that installs only a layout the check finds no error in: the check's report when
  // it refuses one (nothing is installed then), nothing when it installed the script.
  virtual boost::asio::awaitable<utils::Result<std::optional<models::LayoutReport>>> StrictSaveTransformationScript(
      const utils::Context& ctx, std::string_view deviceAlias, std::string_view deviceVersion,
      const models::dto::ByteEntries& entries, const SaveOrigin& origin = {}) const = 0;
  // The findings, slots and script of a layout, without calling the tolq service or storing
  // anything. Empty once `ctx` is done.
  virtual models::LayoutReport CheckLayout(const utils::Context& ctx, std::string_view deviceAlias,
                                           std::string_view deviceVersion,
                                           const models::dto::ByteEntries& entries) const = 0;
  // The layout's script run on the process data, beside the check's findings; fails when
  // the process data does not fit the device, or once `ctx` is done. Calls no peer and
  // stores nothing.
  virtual utils::Result<models::PreviewReport> PreviewLayout(const utils::Context& ctx, std::string_view deviceAlias,
                                                             std::string_view deviceVersion,
                                                             const models::PreviewRequest& request) const = 0;
  // One value placed in the layout, or one entry removed, and the check of the result; a
  // refusal says where such a value can go. Calls no peer and stores nothing.
  virtual models::EditAnswer EditLayout(const utils::Context& ctx, std::string_view deviceAlias,
                                        std::string_view deviceVersion, const models::EditRequest& request) const = 0;
};

}  // namespace trelvo::services
