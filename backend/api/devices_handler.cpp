/*
 * Answers the device routes. Each handler first stops with 503 if it was built without a device
 * service, then reads what input it needs, awaits the service and writes either the failure or the
 * result. Answers are JSON text appended by hand to one string, where object members go through
 * `key`, which places the commas. Parsing an apply body and writing the listing and the history
 * run on the `cpu` pool; outcome lists are written in place.
 */
#include "api/devices_handler.hpp"

#include <charconv>
#include <ctime>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "models/dto/json.hpp"
#include "utils/json_text.hpp"
#include "utils/log.hpp"
#include "utils/query.hpp"
#include "utils/text.hpp"

namespace trelvo::api {
namespace {

using services::DevicesFailure;

constexpr std::string_view kJsonContentType = "application/json; charset=UTF-8";

// Serves whole answers as well as the status of single devices in an outcome list. The final
// return covers a value outside the enumerators.
int statusOf(DevicesFailure::Kind kind) {
  switch (kind) {
    case DevicesFailure::Kind::NoRecord: return 404;
    case DevicesFailure::Kind::Refused: return 422;
    case DevicesFailure::Kind::BadRequest: return 400;
    case DevicesFailure::Kind::PeerFailed: return 502;
    case DevicesFailure::Kind::Failed: return 500;
  }
  return 500;
}

// A failure that carries a layout report sends the report as its body and leaves the error text
// out; the status comes from the kind either way.
void writeFailure(utils::ResponseWriter& w, const DevicesFailure& failure) {
  if (failure.report) {
    std::string body = models::dto::write_layout_report(*failure.report);
    body += '\n';
    w.header().set("Content-Type", kJsonContentType);
    w.write_header(statusOf(failure.kind));
    w.write_owned(std::move(body));
    return;
  }
  utils::WriteErrorResponse(failure.error, w, statusOf(failure.kind));
}

void writeJson(utils::ResponseWriter& w, int status, std::string body) {
  body += '\n';
  w.header().set("Content-Type", kJsonContentType);
  w.write_header(status);
  w.write_owned(std::move(body));
}

// ---- JSON members ------------------------------------------------------------------------

void key(std::string& out, std::string_view name) {
  // The last character tells whether a comma is due: none after "{", one after a finished value,
  // so {"alias":"a" goes on with ,"version":. The "{" must already be in `out`, as back() on an
  // empty string is undefined.
  if (out.back() != '{') out += ',';
  utils::append_json_string(out, name);
  out += ':';
}
void member(std::string& out, std::string_view name, std::string_view text) {
  key(out, name);
  utils::append_json_string(out, text);
}
void member(std::string& out, std::string_view name, std::int64_t number) {
  key(out, name);
  fmt::format_to(std::back_inserter(out), "{}", number);
}
// A string literal given as the value would land here and print true, because pointer to bool is a
// built-in conversion and ranks above the one to string_view. Pass text as std::string or
// std::string_view.
void member(std::string& out, std::string_view name, bool flag) {
  key(out, name);
  out += flag ? "true" : "false";
}
// A missing value becomes null, so the key is present either way. An overload for a further value
// type belongs above this template: the inner call finds later ones only through
// argument-dependent lookup.
template <typename T>
void member(std::string& out, std::string_view name, const std::optional<T>& value) {
  if (value) return member(out, name, *value);
  key(out, name);
  out += "null";
}
void instant(std::string& out, std::string_view name, const std::optional<std::int64_t>& ms) {
  member(out, name, ms ? std::optional<std::string>(FormatInstant(*ms)) : std::nullopt);
}
void textOrNull(std::string& out, std::string_view name, std::string_view text) {
  member(out, name, text.empty() ? std::nullopt : std::optional<std::string_view>(text));
}

// Appends a JSON text read before, with the HTML-safe escapes of every other answer. In
// valid JSON these characters occur only inside strings, where the escapes mean the same.
void appendJsonText(std::string& out, std::string_view json) {
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && json.substr(i + 1, 2) == "\x80\xA8") {
      // U+2028 is E2 80 A8 in UTF-8; the i += 2 and the loop's own ++i pass all three bytes. If E2
      // is the last byte, substr gives an empty view and the byte is copied as it is.
      out += "\\u2028";
      i += 2;
    } else if (c == '\xE2' && json.substr(i + 1, 2) == "\x80\xA9") {
      out += "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
}

// A device that failed does not fail the answer: the callers send this list with 200 and each
// entry has its own status. A success reads {"alias":"a","status":204}; a NoRecord failure has 404
// and an added "error".
std::string writeOutcomes(const std::vector<services::DeviceOutcome>& outcomes) {
  std::string out = "[";
  for (const services::DeviceOutcome& outcome : outcomes) {
    if (out.size() > 1) out += ',';
    out += '{';
    member(out, "alias", outcome.alias);
    // The explicit std::int64_t is needed: a plain int converts equally well to std::int64_t and
    // to bool, which would make the call ambiguous.
    member(out, "status", std::int64_t{outcome.failure ? statusOf(outcome.failure->kind) : 204});
    if (outcome.failure) member(out, "error", outcome.failure->error.message());
    out += '}';
  }
  out += ']';
  return out;
}

utils::Result<std::optional<std::int64_t>> readRecordIndex(std::string_view target) {
  const auto to = utils::QueryParameter(target, "to");
  if (!to) return utils::fail(to.error());
  // No "to" is not an error: the empty optional goes on to Restore as it is.
  if (!*to) return std::nullopt;
  std::int64_t index = 0;
  const std::string_view text = **to;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), index);
  // from_chars stops at the first character that does not fit, so "12x" leaves `end` short of the
  // text's end, and a number beyond 64 bits sets `ec`. A leading minus is accepted: -1 passes.
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) {
    return utils::fail(utils::Error("the query parameter to takes a record's index, a whole number"));
  }
  return index;
}

}  // namespace

std::string FormatInstant(std::int64_t msSinceEpoch) {
  // 1500 splits into second 1 and a remainder of 500 ms, which gives "1970-01-01T00:00:01.500Z".
  const std::time_t seconds = static_cast<std::time_t>(msSinceEpoch / 1000);
  std::tm utc{};
  // Fills a tm of this call's own. gmtime would share one static among the pool threads that write
  // listings and histories.
  gmtime_r(&seconds, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec, msSinceEpoch % 1000);
}

std::string WriteDeviceListing(const services::DeviceListing& listing) {
  // Room for a usual device, so that a long list is not copied again each time it doubles.
  constexpr std::size_t kUsualDevice = 192;
  std::string out = "[";
  out.reserve(kUsualDevice * listing.devices.size() + 2);
  for (const services::DeviceStatus& device : listing.devices) {
    if (out.size() > 1) out += ',';
    out += '{';
    member(out, "alias", device.alias);
    member(out, "version", device.version);
    member(out, "state", device.state ? std::optional<std::string_view>(services::DeviceStateName(*device.state))
                                      : std::nullopt);
    member(out, "installedSize", device.installedSize);
    member(out, "expectedSize", device.expectedSize);
    instant(out, "savedAt", device.savedAtMs);
    textOrNull(out, "savedBy", device.savedBy);
    member(out, "unrecorded", device.unrecorded);
    out += '}';
  }
  out += ']';
  return out;
}

std::string WriteHistory(const std::vector<services::SaveRecord>& records) {
  std::string out = "[";
  for (const services::SaveRecord& record : records) {
    if (out.size() > 1) out += ',';
    out += '{';
    member(out, "index", record.index);
    member(out, "version", record.version);
    // Kept as it was sent, and read as JSON then: it goes out as it came.
    key(out, "layout");
    // Goes in as a nested JSON value, not as a quoted string, so the text must be valid JSON: an
    // empty one would leave the key without a value.
    appendJsonText(out, record.layout);
    member(out, "scriptSize", record.scriptSize);
    member(out, "scriptSha256", record.scriptSha256);
    member(out, "errors", record.errors);
    member(out, "warnings", record.warnings);
    instant(out, "savedAt", std::optional(record.savedAtMs));
    member(out, "savedBy", record.savedBy);
    out += '}';
  }
  out += ']';
  return out;
}

utils::Result<services::ApplyRequest> ReadApplyRequest(std::string_view body) {
  boost::json::error_code ec;
  boost::json::parse_options options;
  // Boost.JSON stops at 32 levels by default; this is the nesting limit that IsJSON sets for
  // uploads.
  options.max_depth = 10'000;
  const boost::json::value value = boost::json::parse(body, ec, {}, options);
  if (ec) return utils::fail(utils::errorf("the body is not JSON: {}", ec.message()));
  const auto* object = value.if_object();
  if (object == nullptr) return utils::fail(utils::Error("the body must be an object"));
  services::ApplyRequest request;
  const auto* version = object->if_contains("version");
  if (version == nullptr || !version->is_string() || version->get_string().empty()) {
    return utils::fail(utils::Error("\"version\" must be a device version, such as \"v2\""));
  }
  request.version = version->get_string();
  const auto* layout = object->if_contains("layout");
  if (layout == nullptr) return utils::fail(utils::Error("\"layout\" is missing"));
  // Written anew from the parsed value, so white space between tokens is dropped: {"a": 1} becomes
  // {"a":1}. An explicit null counts as present and is passed on as the text null.
  request.layout = boost::json::serialize(*layout);
  const auto* aliases = object->if_contains("aliases");
  if (aliases == nullptr || !aliases->is_array()) return utils::fail(utils::Error("\"aliases\" must be a list of aliases"));
  // Order and duplicates are kept, and an empty list passes with no aliases.
  for (const boost::json::value& alias : aliases->get_array()) {
    if (!alias.is_string() || alias.get_string().empty()) {
      return utils::fail(utils::Error("every alias of \"aliases\" must be a non-empty text"));
    }
    request.aliases.emplace_back(alias.get_string());
  }
  // Left out, "strict" keeps the default of ApplyRequest; an explicit null is refused, as it is
  // not a bool.
  if (const auto* strict = object->if_contains("strict"); strict != nullptr) {
    if (!strict->is_bool()) return utils::fail(utils::Error("\"strict\" takes true or false"));
    request.strict = strict->get_bool();
  }
  return request;
}

DevicesHandlerImpl::DevicesHandlerImpl(std::shared_ptr<const services::Devices> devices,
                                       std::shared_ptr<utils::BlockingPool> cpu, std::string unavailable)
    : devices(std::move(devices)), cpu(std::move(cpu)), unavailable(std::move(unavailable)) {}

// True means that the 503 is already written: the caller must return at once and not touch
// `devices`, which is null.
bool DevicesHandlerImpl::refusedAsUnavailable(utils::ResponseWriter& w) const {
  if (devices) return false;
  utils::WriteErrorResponse(utils::Error(unavailable), w, 503);
  return true;
}

boost::asio::awaitable<void> DevicesHandlerImpl::List(utils::ResponseWriter& w, utils::Request& r) const {
  if (refusedAsUnavailable(w)) co_return;
  const auto listing = co_await devices->List(r.context);
  if (!listing) co_return writeFailure(w, listing.error());
  // `listing` lives in this coroutine's frame, so the captured reference stays valid while the
  // coroutine is suspended here.
  std::string devicesJson = co_await cpu->run([&] { return WriteDeviceListing(*listing); });
  // The shape depends on the peer: a bare array with 200, or an object with "error" and "devices"
  // with 502.
  if (!listing->peerError) co_return writeJson(w, 200, std::move(devicesJson));
  // The recorded side is still worth having when the tolq service cannot be asked.
  std::string body = "{";
  member(body, "error", listing->peerError->message());
  key(body, "devices");
  body += devicesJson;
  body += '}';
  utils::log::error(listing->peerError->message());
  writeJson(w, 502, std::move(body));
}

boost::asio::awaitable<void> DevicesHandlerImpl::History(utils::ResponseWriter& w, utils::Request& r) const {
  if (refusedAsUnavailable(w)) co_return;
  const auto history = co_await devices->History(r.param("deviceAlias"));
  if (!history) co_return writeFailure(w, history.error());
  writeJson(w, 200, co_await cpu->run([&] { return WriteHistory(*history); }));
}

boost::asio::awaitable<void> DevicesHandlerImpl::Restore(utils::ResponseWriter& w, utils::Request& r) const {
  if (refusedAsUnavailable(w)) co_return;
  const auto index = readRecordIndex(r.target);
  if (!index) co_return utils::WriteErrorResponse(index.error(), w, 400);
  // Upper case, so that "admin" and "Admin" reach the service as the same role.
  const std::string role = utils::ToUpper(r.headers.get("X-ROLE"));
  const auto restored = co_await devices->Restore(r.context, r.param("deviceAlias"), *index, role);
  if (!restored) co_return writeFailure(w, restored.error());
  w.write_header(204);
}

boost::asio::awaitable<void> DevicesHandlerImpl::RestoreMissing(utils::ResponseWriter& w, utils::Request& r) const {
  if (refusedAsUnavailable(w)) co_return;
  const std::string role = utils::ToUpper(r.headers.get("X-ROLE"));
  const auto outcomes = co_await devices->RestoreMissing(r.context, role);
  if (!outcomes) co_return writeFailure(w, outcomes.error());
  writeJson(w, 200, writeOutcomes(*outcomes));
}

boost::asio::awaitable<void> DevicesHandlerImpl::Apply(utils::ResponseWriter& w, utils::Request& r) const {
  if (refusedAsUnavailable(w)) co_return;
  const auto request = co_await cpu->run([&] { return ReadApplyRequest(r.body); });
  // A body that cannot be read ends the request here with 400, before any device is touched.
  if (!request) {
    co_return utils::WriteErrorResponse(utils::wrap("could not unmarshal the request body: {}", request.error()), w,
                                        400);
  }
  const std::string role = utils::ToUpper(r.headers.get("X-ROLE"));
  const auto outcomes = co_await devices->Apply(r.context, *request, role);
  if (!outcomes) co_return writeFailure(w, outcomes.error());
  writeJson(w, 200, writeOutcomes(*outcomes));
}

std::shared_ptr<DevicesHandlerImpl> NewDevicesHandler(std::shared_ptr<const services::Devices> devices,
                                                      std::shared_ptr<utils::BlockingPool> cpu,
                                                      std::string unavailable) {
  return std::make_shared<DevicesHandlerImpl>(std::move(devices), std::move(cpu), std::move(unavailable));
}

}  // namespace trelvo::api
