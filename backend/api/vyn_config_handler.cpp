#include "api/vyn_config_handler.hpp"

#include <algorithm>
#include <optional>

#include "models/dto/json.hpp"
#include "utils/query.hpp"
#include "utils/text.hpp"

namespace trelvo::api {
namespace {

constexpr std::string_view kJsonContentType = "application/json; charset=UTF-8";

bool hasError(const models::LayoutReport& report) {
  return std::ranges::any_of(report.findings, [](const models::Finding& f) { return f.severity == "error"; });
}

}  // namespace

VYNConfigHandlerImpl::VYNConfigHandlerImpl(std::shared_ptr<const services::DeviceScriptService> vyn,
                                           std::shared_ptr<utils::BlockingPool> cpu, RefusedSaveObserver refused)
    : vyn(std::move(vyn)), cpu(std::move(cpu)), refused(std::move(refused)) {}

boost::asio::awaitable<void> VYNConfigHandlerImpl::BuildVYNConfiguration(utils::ResponseWriter& w, utils::Request& r) const {
  // A misspelt strict, or one that cannot be read, must not install what the caller meant to
  // have checked first.
  const auto strictValue = utils::QueryParameter(r.target, "strict");
  if (!strictValue) {
    utils::WriteErrorResponse(strictValue.error(), w, 400);
    co_return;
  }
  if (*strictValue && **strictValue != "true" && **strictValue != "false") {
    utils::WriteErrorResponse(utils::Error("the query parameter strict takes true or false"), w, 400);
    co_return;
  }
  const bool strict = *strictValue == "true";
  const auto entries = co_await cpu->run([&] { return models::dto::read_byte_entries(r.body); });
  if (!entries) {
    utils::WriteErrorResponse(utils::wrap("could not unmarshal the request body: {}", entries.error()), w, 400);
    co_return;
  }
  if (strict) {
    // The check's own answer, so that the caller sees exactly what stopped the save.
    std::optional<std::string> refusal = co_await cpu->run([&]() -> std::optional<std::string> {
      const models::LayoutReport report = vyn->CheckLayout(r.param("deviceAlias"), r.param("deviceVersion"), *entries);
      if (!hasError(report)) return std::nullopt;
      std::string json = models::dto::write_layout_report(report);
      json += '\n';
      return json;
    });
    if (refusal) {
      if (refused) refused(r.param("deviceVersion"));
      w.header().set("Content-Type", kJsonContentType);
      w.write_header(422);
      w.write_owned(std::move(*refusal));
      co_return;
    }
  }
  const std::string role = utils::ToUpper(r.headers.get("X-ROLE"));
  const auto saved = co_await vyn->SaveTransformationScript(r.context, r.param("deviceAlias"), r.param("deviceVersion"),
                                                            *entries, {.layout = r.body, .role = role});
  if (!saved) {
    utils::WriteErrorResponse(utils::wrap("could not save the transformation script: {}", saved.error()), w, 500);
    co_return;
  }
  w.write_header(204);
}

boost::asio::awaitable<void> VYNConfigHandlerImpl::CheckVYNConfiguration(utils::ResponseWriter& w,
                                                                         utils::Request& r) const {
  // A large layout takes its time to read and check and gives a long answer: all of it is
  // done off the serving thread, which meanwhile serves other connections.
  auto body = co_await cpu->run([&]() -> utils::Result<std::string> {
    const auto entries = models::dto::read_byte_entries(r.body);
    if (!entries) return utils::fail(entries.error());
    const models::LayoutReport report = vyn->CheckLayout(r.param("deviceAlias"), r.param("deviceVersion"), *entries);
    std::string json = models::dto::write_layout_report(report);
    json += '\n';
    return json;
  });
  if (!body) {
    utils::WriteErrorResponse(utils::wrap("could not unmarshal the request body: {}", body.error()), w, 400);
    co_return;
  }
  w.header().set("Content-Type", kJsonContentType);
  w.write_owned(std::move(*body));
}

boost::asio::awaitable<void> VYNConfigHandlerImpl::PreviewVYNConfiguration(utils::ResponseWriter& w,
                                                                           utils::Request& r) const {
  const auto request = models::dto::read_preview_request(r.body);
  if (!request) {
    utils::WriteErrorResponse(utils::wrap("could not unmarshal the request body: {}", request.error()), w, 400);
    co_return;
  }
  // The conversion, the rendering and the script's run take CPU time that grows with the
  // layout: off the serving thread, like the check.
  utils::Result<std::string> body = co_await cpu->run([&]() -> utils::Result<std::string> {
    auto report = vyn->PreviewLayout(r.param("deviceAlias"), r.param("deviceVersion"), *request);
    if (!report) return utils::fail(std::move(report.error()));
    std::string json = models::dto::write_preview_report(*report);
    json += '\n';
    return json;
  });
  if (!body) {
    utils::WriteErrorResponse(body.error(), w, 400);
    co_return;
  }
  w.header().set("Content-Type", kJsonContentType);
  w.write(*body);
}

boost::asio::awaitable<void> VYNConfigHandlerImpl::GetVYNScript(utils::ResponseWriter& w, utils::Request& r) const {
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
