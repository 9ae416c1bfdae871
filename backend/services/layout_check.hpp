#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "models/dto/records.hpp"
#include "models/layout_report.hpp"
#include "services/conversion_trace.hpp"
#include "services/script_generator.hpp"
#include "utils/context.hpp"
#include "utils/error.hpp"

namespace trelvo::services {

// The findings of a layout: what the conversion did with each entry that will not reach
// the script as its type, byte and bit describe, and what is legal but probably not meant.
// Read from the layout's one traced conversion. Polls `ctx` between entries and gives up,
// returning nothing the caller may use, once it is done.
std::vector<models::Finding> CheckConversion(const utils::Context& ctx, std::string_view deviceVersion,
                                             const models::dto::ByteEntries& entries, const Conversion& conversion);

// The check's answer from what a save makes of a layout: the findings, the slots, the script
// (or, when it does not render and no error explains why, a "render-failed" finding) and
// the values the script reads.
models::LayoutReport ReportOf(std::vector<models::Finding> findings, Conversion conversion,
                              utils::Result<std::string> script);

// The same without a script, for a layout that is not rendered: `profile` and `trace` are
// those of one conversion.
models::LayoutReport ReportWithoutScript(std::vector<models::Finding> findings, models::CustomProfile profile,
                                         const ConversionTrace& trace);

// The conversion's script and findings, in one answer. Empty once `ctx` is done.
models::LayoutReport ReportLayout(const utils::Context& ctx, const models::dto::ByteEntries& entries,
                                  Conversion conversion, const ScriptGenerator& generator);

// The same with this package's conversion and generator, for tools and tests.
std::vector<models::Finding> CheckLayout(std::string_view deviceVersion, const models::dto::ByteEntries& entries);
models::LayoutReport RenderAndCheck(std::string_view deviceAlias, std::string_view deviceVersion,
                                    const models::dto::ByteEntries& entries,
                                    const utils::Context& ctx = utils::Context::background());

}  // namespace trelvo::services
