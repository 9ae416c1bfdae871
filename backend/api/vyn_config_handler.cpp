#include "api/vyn_config_handler.hpp"

#include <optional>
#include <system_error>

#include "models/dto/json.hpp"
#include "utils/query.hpp"
#include "utils/route_match.hpp"
#include "utils/text.hpp"

namespace trelvo::api {
namespace {

constexpr std::string_view kJsonContentType = "application/json; charset=UTF-8";

// "." and ".." name no device: sent on as path segments, a peer or a proxy that resolves
// them would act on another resource. Escaped ones count too, as they reach the handler
// undecoded.
bool isDotSegment(std::string_view alias) {
  const std::optional<std::string> decoded = utils::percent_decode(alias);
  return decoded && (*decoded == "." || *decoded == "..");
}

// Refuses the request when its alias is a dot segment; true when it did.
bool refusedAlias(utils::ResponseWriter& w, const utils::Request& r) {
  if (!isDotSegment(r.param("deviceAlias"))) return false;
  utils::WriteErrorResponse(utils::Error("the device alias may not be \".\" or \"..\""), w, 400);
  return true;
}

// A body too large once decoded is 413, like one too large to receive; any other that does
// not read is 400.
int unreadableStatus(const utils::Error& err) {
  for (const utils::Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->code() == models::dto::kLayoutTooLarge) return 413;
  }
  return 400;
}

// The request's context ended its work: past the deadline that is the deadline's 504; a
// client gone away reads nothing, and the log says 499, "client closed request".
void writeEnded(utils::ResponseWriter& w, const utils::Context& ctx, std::optional<utils::Error> why = std::nullopt) {
  const bool expired = ctx.deadline() && utils::Context::Clock::now() >= *ctx.deadline();
  utils::WriteErrorResponse(why ? why : ctx.err(), w, expired ? 504 : 499);
}

}  // namespace

VYNConfigHandlerImpl::VYNConfigHandlerImpl(std::shared_ptr<const services::DeviceScriptService> vyn,
                                           std::shared_ptr<utils::BlockingPool> cpu, RefusedSaveObserver refused)
    : vyn(std::move(vyn)), cpu(std::move(cpu)), refused(std::move(refused)) {}

boost::asio::awaitable<void> VYNConfigHandlerImpl::BuildVYNConfiguration(utils::ResponseWriter& w, utils::Request& r) const {
  if (refusedAlias(w, r)) co_return;
  // A misspelt strict, or one that cannot be read, must not install what the caller meant to
  // have checked first.
  const auto strictValue = utils::SoleQueryParameter(r.target, "strict");
  if (!strictValue) {
    utils::WriteErrorResponse(strictValue.error(), w, 400);
    co_return;
  }
  if (*strictValue && **strictValue != "true" && **strictValue != "false") {
    utils::WriteErrorResponse(utils::Error("the query parameter strict takes true or false"), w, 400);
    co_return;
  }
  const bool strict = *strictValue == "true";
  const auto entries = co_await cpu->run(
      r.context, [&](const utils::Context&) { return models::dto::read_byte_entries(r.body); });
  if (r.context.done()) co_return writeEnded(w, r.context);
  if (!entries) {
    utils::WriteErrorResponse(utils::wrap("could not unmarshal the request body: {}", entries.error()), w,
                              unreadableStatus(entries.error()));
    co_return;
  }
  const std::string role = utils::ToUpper(r.headers.get("X-ROLE"));
  const services::SaveOrigin origin{.layout = r.body, .role = role};
  if (strict) {
    auto saved = co_await vyn->StrictSaveTransformationScript(r.context, r.param("deviceAlias"),
                                                              r.param("deviceVersion"), *entries, origin);
    if (!saved) {
      const utils::Error why = utils::wrap("could not save the transformation script: {}", saved.error());
      if (r.context.done()) co_return writeEnded(w, r.context, why);
      utils::WriteErrorResponse(why, w, 500);
      co_return;
    }
    if (*saved) {
      // The check's own answer, so that the caller sees exactly what stopped the save.
      std::string refusal = co_await cpu->run([&] {
        std::string json = models::dto::write_layout_report(**saved);
        json += '\n';
        return json;
      });
      if (refused) refused(r.param("deviceVersion"));
      w.header().set("Content-Type", kJsonContentType);
      w.write_header(422);
      w.write_owned(std::move(refusal));
      co_return;
    }
    w.write_header(204);
    co_return;
  }
  const auto saved = co_await vyn->SaveTransformationScript(r.context, r.param("deviceAlias"), r.param("deviceVersion"),
                                                            *entries, origin);
  if (!saved) {
    const utils::Error why = utils::wrap("could not save the transformation script: {}", saved.error());
    if (r.context.done()) co_return writeEnded(w, r.context, why);
    utils::WriteErrorResponse(why, w, 500);
    co_return;
  }
  w.write_header(204);
}

boost::asio::awaitable<void> VYNConfigHandlerImpl::CheckVYNConfiguration(utils::ResponseWriter& w,
                                                                         utils::Request& r) const {
  // Every answer of this route is JSON, its errors included.
  w.header().set("Content-Type", kJsonContentType);
  if (refusedAlias(w, r)) co_return;
  // A large layout takes its time to read and check and gives a long answer: all of it is
  // done off the serving thread, which meanwhile serves other connections.
  auto body = co_await cpu->run(r.context, [&](const utils::Context&) -> utils::Result<std::string> {
    const auto entries = models::dto::read_byte_entries(r.body);
    if (!entries) return utils::fail(entries.error());
    const models::LayoutReport report =
        vyn->CheckLayout(r.context, r.param("deviceAlias"), r.param("deviceVersion"), *entries);
    std::string json = models::dto::write_layout_report(report);
    json += '\n';
    return json;
  });
  if (r.context.done()) co_return writeEnded(w, r.context);
  if (!body) {
    utils::WriteErrorResponse(utils::wrap("could not unmarshal the request body: {}", body.error()), w,
                              unreadableStatus(body.error()));
    co_return;
  }
  w.write_owned(std::move(*body));
}

boost::asio::awaitable<void> VYNConfigHandlerImpl::PreviewVYNConfiguration(utils::ResponseWriter& w,
                                                                           utils::Request& r) const {
  // Every answer of this route is JSON, its errors included.
  w.header().set("Content-Type", kJsonContentType);
  if (refusedAlias(w, r)) co_return;
  // The reading, the conversion, the rendering and the script's run take CPU time that grows
  // with the body: off the serving thread, like the check.
  int failed = 400;
  auto body = co_await cpu->run(r.context, [&](const utils::Context&) -> utils::Result<std::string> {
    const auto request = models::dto::read_preview_request(r.body);
    if (!request) {
      failed = unreadableStatus(request.error());
      return utils::fail(utils::wrap("could not unmarshal the request body: {}", request.error()));
    }
    auto report = vyn->PreviewLayout(r.context, r.param("deviceAlias"), r.param("deviceVersion"), *request);
    if (!report) return utils::fail(std::move(report.error()));
    std::string json = models::dto::write_preview_report(*report);
    json += '\n';
    return json;
  });
  if (r.context.done()) co_return writeEnded(w, r.context);
  if (!body) {
    utils::WriteErrorResponse(body.error(), w, failed);
    co_return;
  }
  w.write(*body);
}

boost::asio::awaitable<void> VYNConfigHandlerImpl::EditVYNConfiguration(utils::ResponseWriter& w,
                                                                        utils::Request& r) const {
  // Every answer of this route is JSON, its errors included.
  w.header().set("Content-Type", kJsonContentType);
  if (refusedAlias(w, r)) co_return;
  // The reading, the conversions and the check grow with the body: off the serving thread.
  struct Answer {
    int status;
    std::string json;
  };
  int failed = 400;
  auto answer = co_await cpu->run(r.context, [&](const utils::Context&) -> utils::Result<Answer> {
    const auto request = models::dto::read_edit_request(r.body);
    if (!request) {
      failed = unreadableStatus(request.error());
      return utils::fail(utils::wrap("could not unmarshal the request body: {}", request.error()));
    }
    const models::EditAnswer edited =
        vyn->EditLayout(r.context, r.param("deviceAlias"), r.param("deviceVersion"), *request);
    std::string json = models::dto::write_edit_answer(edited);
    json += '\n';
    return Answer{edited.refused ? 422 : 200, std::move(json)};
  });
  if (r.context.done()) co_return writeEnded(w, r.context);
  if (!answer) {
    utils::WriteErrorResponse(answer.error(), w, failed);
    co_return;
  }
  w.write_header(answer->status);
  w.write_owned(std::move(answer->json));
}

boost::asio::awaitable<void> VYNConfigHandlerImpl::GetVYNScript(utils::ResponseWriter& w, utils::Request& r) const {
  if (refusedAlias(w, r)) co_return;
  const auto info = co_await vyn->GetVYNScript(r.context, r.param("deviceAlias"));
  if (!info) {
    utils::WriteErrorResponse(info.error(), w, 500);
    co_return;
  }
  w.header().set("Content-Type", kJsonContentType);
  std::string body = models::dto::write_script_info(*info);
  body += '\n';
  w.write(body);
}

boost::asio::awaitable<void> VYNConfigHandlerImpl::DeleteVYNScript(utils::ResponseWriter& w, utils::Request& r) const {
  if (refusedAlias(w, r)) co_return;
  const std::string role = utils::ToUpper(r.headers.get("X-ROLE"));
  const auto deleted =
      co_await vyn->DeleteVYNScript(r.context, r.param("deviceAlias"), r.param("deviceVersion"), {.role = role});
  if (!deleted) {
    utils::WriteErrorResponse(deleted.error(), w, 500);
    co_return;
  }
  w.header().set("Content-Type", kJsonContentType);
  w.write_header(204);
}

std::shared_ptr<VYNConfigHandlerImpl> NewVYNConfigHandler(std::shared_ptr<const services::DeviceScriptService> vyn,
                                                          std::shared_ptr<utils::BlockingPool> cpu,
                                                          RefusedSaveObserver refused) {
  return std::make_shared<VYNConfigHandlerImpl>(std::move(vyn), std::move(cpu), std::move(refused));
}

}  // namespace trelvo::api
