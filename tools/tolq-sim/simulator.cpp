/*
 * Answers the simulated routes from two in-memory maps keyed by device alias, one of installed
 * scripts and one of data selectors. A request enters through handler into serve, which checks the
 * role header, looks the target up in the route table and calls the operation found there; serve
 * also turns exceptions into a 500 answer and logs the outcome. mu_ is held for work on the maps,
 * while bodies are parsed, scripts run and answers sent outside it. A script has to be installed
 * for an alias before preview can run it.
 */
#include "tolq-sim/simulator.hpp"

#include <exception>
#include <optional>
#include <utility>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "models/dto/json.hpp"
#include "services/convertion_service.hpp"
#include "utils/json_text.hpp"
#include "utils/log.hpp"
#include "utils/route_table.hpp"

namespace trelvo::tolqsim {

// The order here is the order of the entries in a default selector.
const std::array<std::string_view, 7> kProcessValueKeys = {
    "v-RMS Magnitude", "a-RMS Magnitude",  "a-Peak Magnitude", "Crest Factor",
    "Contact Temperature", "Humidity", "Ambient Pressure",
};

models::dto::DataSelector default_data_selector() {
  models::dto::DataSelector selector;
  selector.BoolFlags.emplace();
  for (const auto& row : services::statusBitKeys) selector.BoolFlags->push_back({std::string(row.Key), false});
  selector.PdValues.emplace();
  for (const auto key : kProcessValueKeys) selector.PdValues->push_back({std::string(key), true});
  return selector;
}

namespace {

void reply_json(utils::ResponseWriter& w, int status, std::string_view body) {
  w.header().set("Content-Type", "application/json");
  w.write_header(status);
  w.write(body);
}

// Failures answer one JSON string: the scripting client puts it after "Response: ".
void reply_error(utils::ResponseWriter& w, int status, std::string_view message) {
  std::string body;
  utils::append_json_string(body, message);
  reply_json(w, status, body);
}

void reply_empty(utils::ResponseWriter& w) { w.write_header(204); }

// Turns a flat JSON object into items. {"Humidity": 5} gives one item; 5.0 is refused because it
// parses as a double, and 9223372036854775808 because it exceeds the signed range and parses as
// unsigned. An empty object gives an empty list.
utils::Result<Items> read_items(const std::string& body) {
  boost::system::error_code ec;
  const boost::json::value value = boost::json::parse(body, ec);
  if (ec) return utils::fail(utils::errorf("the process data is not JSON: {}", ec.message()));
  if (!value.is_object()) {
    return utils::fail(utils::Error("the process data must be a JSON object of item names to raw integer values"));
  }
  Items items;
  for (const auto& [key, raw] : value.get_object()) {
    if (!raw.is_int64()) {
      return utils::fail(
          utils::errorf("the value of item \"{}\" is not an integer in the signed 64-bit range", std::string_view(key)));
    }
    items.emplace_back(std::string(key), raw.get_int64());
  }
  return items;
}

}  // namespace

std::string write_preview(const TransformOutput& out) {
  return models::dto::write_script_results({out.results, out.units});
}

Simulator::Simulator(Limits limits) : limits_(limits) {}

utils::Handler Simulator::handler() {
  return [this](utils::ResponseWriter& w, utils::Request& r) -> boost::asio::awaitable<void> {
    serve(w, r);
    co_return;
  };
}

// Built once, on the first call, and shared by the Simulator objects: the entries are member
// pointers, which serve applies to its own object. Concurrent first calls wait for the one
// initialization, as C++ guarantees for a local static.
const utils::RouteTable<Simulator::Operation>& Simulator::routes() {
  // The tolq service reads each segment's escapes on its own: an escaped slash stays in its alias.
  static const utils::RouteTable<Operation> table = [] {
    utils::RouteTable<Operation> routes(utils::PathDecoding::kEachSegment);
    routes.add("GET", "/internal/tolq/v2/scripting", &Simulator::list_scripts);
    routes.add("GET", "/internal/tolq/v2/scripting/{alias}", &Simulator::script_info);
    routes.add("DELETE", "/internal/tolq/v2/scripting/{alias}", &Simulator::delete_script);
    routes.add("POST", "/internal/tolq/v2/scripting/{alias}/content/{app}", &Simulator::install);
    routes.add("GET", "/tolq/v1/dataselector/{alias}", &Simulator::get_selector);
    routes.add("POST", "/tolq/v1/dataselector/{alias}", &Simulator::post_selector);
    routes.add("POST", "/sim/v1/{alias}/process-data", &Simulator::preview);
    return routes;
  }();
  return table;
}

void Simulator::serve(utils::ResponseWriter& w, utils::Request& r) {
  try {
    // The checks run from role to refused target, match, wrong method and unknown path, so a
    // request without the role gets 403 even for a path that does not exist.
    if (r.headers.get("X-ROLE") != "ADMIN") {
      reply_error(w, 403, "the tolq service wants the header X-ROLE: ADMIN");
    } else if (auto found = routes().find(r.method, r.target); found.refusal) {
      reply_error(w, 400, found.refusal == utils::PathRefusal::kEscapedNul
                              ? "a name may not contain a NUL byte (%00)"
                              : "the request target is not a path with valid percent-escapes");
    } else if (found.action) {
      // The operations read alias and app through r.param, so the parameters have to be in the
      // request before the call.
      r.params = std::move(found.params);
      r.route = found.route;
      (this->*(*found.action))(w, r);
    } else if (!found.methods_allowed.empty()) {
      utils::set_allow(w, found.methods_allowed);
      reply_error(w, 405, fmt::format("method {} is not allowed here; allowed: {}", r.method,
                                      fmt::join(found.methods_allowed, ", ")));
    } else {
      reply_error(w, 404, "no such route in the tolq simulator");
    }
  } catch (const std::exception& e) {
    reply_error(w, 500, fmt::format("tolq simulator failure: {}", e.what()));
  }
  utils::log::info(fmt::format("tolq-sim: {} {} {}", r.method, r.target, w.status()));
}

void Simulator::install(utils::ResponseWriter& w, const utils::Request& r) {
  const std::string alias(r.param("alias"));
  const std::string app(r.param("app"));
  // Loading precedes the lock, so other requests need not wait for it, and a refused script
  // returns before the map is touched: the alias keeps what it had.
  auto script = Script::load(alias, app, r.body, limits_);
  if (!script) {
    utils::log::warn(fmt::format("tolq-sim: script of {} refused: {}", alias, script.error().message()));
    reply_error(w, 400, script.error().message());
    return;
  }
  Installed replaced;  // released after the lock: closing a state runs the old script's finalizers
  {
    const std::lock_guard lock(mu_);
    // operator[] makes an empty slot for a new alias, in which case replaced ends up without a
    // script. Otherwise a preview still running the old script keeps it alive through its own
    // shared_ptr.
    Installed& slot = scripts_[alias];
    replaced = std::exchange(slot, Installed{app, static_cast<std::int64_t>(r.body.size()), std::move(*script)});
  }
  reply_empty(w);
}

void Simulator::script_info(utils::ResponseWriter& w, const utils::Request& r) {
  const std::string alias(r.param("alias"));
  std::optional<models::dto::ScriptInfo> info;
  {
    const std::lock_guard lock(mu_);
    if (const auto it = scripts_.find(alias); it != scripts_.end()) info.emplace(alias, it->second.app, it->second.size);
  }
  if (!info) return reply_error(w, 404, fmt::format("no script is installed for {}", alias));
  reply_json(w, 200, models::dto::write_script_info(*info));
}

void Simulator::delete_script(utils::ResponseWriter& w, const utils::Request& r) {
  const std::string alias(r.param("alias"));
  // Declared outside the locked block so that the erased script is released after mu_, as in
  // install.
  Installed removed;
  bool found = false;
  {
    const std::lock_guard lock(mu_);
    if (const auto it = scripts_.find(alias); it != scripts_.end()) {
      removed = std::move(it->second);
      scripts_.erase(it);
      found = true;
    }
  }
  if (!found) return reply_error(w, 404, fmt::format("no script is installed for {}", alias));
  reply_empty(w);
}

void Simulator::list_scripts(utils::ResponseWriter& w, const utils::Request& /*r*/) {
  std::string body = "[";
  {
    const std::lock_guard lock(mu_);
    // The map iterates in alias order. The body starts as "[", so a size above 1 means that an
    // entry precedes and a comma is due; with no scripts the answer is "[]".
    for (const auto& [alias, installed] : scripts_) {
      if (body.size() > 1) body += ',';
      body += models::dto::write_script_info({alias, installed.app, installed.size});
    }
  }
  body += ']';
  reply_json(w, 200, body);
}

void Simulator::get_selector(utils::ResponseWriter& w, const utils::Request& r) {
  models::dto::DataSelector selector;
  {
    const std::lock_guard lock(mu_);
    const auto it = selectors_.find(std::string(r.param("alias")));
    // An alias without a stored selector gets the default, which is built afresh and not stored;
    // it need not have a script either.
    selector = it != selectors_.end() ? it->second : default_data_selector();
  }
  reply_json(w, 200, models::dto::write_data_selector(selector));
}

void Simulator::post_selector(utils::ResponseWriter& w, const utils::Request& r) {
  auto selector = models::dto::read_data_selector(r.body);
  if (!selector) return reply_error(w, 400, fmt::format("the data selector does not read: {}", selector.error().message()));
  {
    const std::lock_guard lock(mu_);
    // Replaces the whole selector without merging. Deleting a script leaves it in place, as the
    // two maps are independent.
    selectors_.insert_or_assign(std::string(r.param("alias")), std::move(*selector));
  }
  reply_empty(w);
}

// Returns its own shared_ptr, taken under the lock, so the script outlives a replacement or
// deletion that happens while the caller uses it; null when none is installed.
std::shared_ptr<Script> Simulator::installed(const std::string& alias) {
  const std::lock_guard lock(mu_);
  const auto it = scripts_.find(alias);
  return it != scripts_.end() ? it->second.script : nullptr;
}

void Simulator::preview(utils::ResponseWriter& w, const utils::Request& r) {
  const std::string alias(r.param("alias"));
  const std::shared_ptr<Script> script = installed(alias);
  if (!script) return reply_error(w, 404, fmt::format("no script is installed for {}", alias));
  const auto items = read_items(r.body);
  if (!items) return reply_error(w, 400, items.error().message());
  // Runs without mu_, so a long transform does not hold up the other routes. A failing script
  // answers 422, apart from the 400 for process data that does not read.
  const auto out = script->transform(*items);
  if (!out) return reply_error(w, 422, fmt::format("transform failed: {}", out.error().message()));
  reply_json(w, 200, write_preview(*out));
}

}  // namespace trelvo::tolqsim
