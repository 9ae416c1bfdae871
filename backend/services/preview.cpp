/*
 * Runs a rendered layout's script once on given process data and reports the items, values and
 * units with the layout's findings. PreviewLayout checks the data's length, renders the layout and
 * hands it to RunPreview. A script that fails to load or run becomes a finding, while a done
 * context or failed item conversion is returned as an error.
 */
#include "services/preview.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "services/layout_check.hpp"
#include "services/process_data.hpp"

namespace trelvo::services {

utils::Result<void> FitsDevice(std::string_view deviceVersion, std::span<const std::uint8_t> processData) {
  const std::int64_t size = processDataSize(deviceVersion);
  const auto given = static_cast<std::int64_t>(processData.size());
  // A size of 0 means there is no length to hold the data to, so any length passes.
  if (size > 0 && given != size) {
    return utils::fail(utils::errorf("the process data of a \"{}\" device is {} bytes, not {}", deviceVersion, size, given));
  }
  return {};
}

utils::Result<models::PreviewReport> RunPreview(const utils::Context& ctx, std::string_view deviceAlias,
                                                std::string_view deviceVersion, models::LayoutReport layout,
                                                std::span<const std::uint8_t> processData, const Limits& limits) {
  if (auto ended = ctx.err()) return utils::fail(std::move(*ended));
  // Only the findings and the script are moved out; the slots are still read below to build the
  // items.
  models::PreviewReport report{std::move(layout.findings), {}, {}, {}, std::move(layout.script)};
  if (processDataSize(deviceVersion) == 0) return report;
  auto items = itemsFromBytes(deviceVersion, layout.slots, processData);
  if (!items) return utils::fail(std::move(items.error()));
  report.items = *items;
  // Without a script the report still shows the items the data gives.
  if (!report.script) return report;

  // Keeps the items and earlier findings in the answer when the script fails.
  const auto raised = [&](const utils::Error& error) {
    report.findings.push_back(models::Finding{"", "script-raised", "error", error.message()});
    return report;
  };
  auto script = Script::load(deviceAlias, fmt::format("{}App", deviceAlias), *report.script, limits);
  if (!script) return raised(script.error());
  auto out = (*script)->transform(*items);
  if (!out) return raised(out.error());
  for (auto& [name, value] : out->results) report.values.emplace_back(name, value);
  // A script from the Lua generator returns units only from its first transform call, which this
  // is for the newly loaded script.
  if (out->units) {
    for (auto& [name, unit] : *out->units) report.units.emplace_back(name, unit);
  }
  return report;
}

utils::Result<models::PreviewReport> PreviewLayout(std::string_view deviceAlias, std::string_view deviceVersion,
                                                   const models::dto::ByteEntries& entries,
                                                   std::span<const std::uint8_t> processData, const Limits& limits) {
  // Comes before rendering, as RunPreview does not compare the length itself.
  if (auto fits = FitsDevice(deviceVersion, processData); !fits) return utils::fail(std::move(fits.error()));
  const utils::Context ctx = utils::Context::background();
  return RunPreview(ctx, deviceAlias, deviceVersion, RenderAndCheck(deviceAlias, deviceVersion, entries, ctx),
                    processData, limits);
}

}  // namespace trelvo::services
