#include "tolq-sim/simulator.hpp"

#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "models/dto/json.hpp"
#include "services/convertion_service.hpp"
#include "utils/json_text.hpp"
#include "utils/log.hpp"
#include "utils/route_match.hpp"

namespace trelvo::tolqsim {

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

enum class Op {
  ListScripts, ScriptInfo, DeleteScript, Install, GetSelector, PostSelector, Preview,
};

struct Route {
  std::string_view method;
  utils::PathPattern pattern;
  Op op;
};

const std::vector<Route>& routes() {
  static const std::vector<Route> table = {
      {"GET", utils::PathPattern("/internal/tolq/v2/scripting"), Op::ListScripts},
      {"GET", utils::PathPattern("/internal/tolq/v2/scripting/{alias}"), Op::ScriptInfo},
      {"DELETE", utils::PathPattern("/internal/tolq/v2/scripting/{alias}"), Op::DeleteScript},
      {"POST", utils::PathPattern("/internal/tolq/v2/scripting/{alias}/content/{app}"), Op::Install},
      {"GET", utils::PathPattern("/tolq/v1/dataselector/{alias}"), Op::GetSelector},
      {"POST", utils::PathPattern("/tolq/v1/dataselector/{alias}"), Op::PostSelector},
      {"POST", utils::PathPattern("/sim/v1/{alias}/process-data"), Op::Preview},
  };
  return table;
}

// The path's segments after the leading slash, each percent-decoded on its own (an escaped
// slash stays inside its segment); nothing when the target is not an origin-form path or
// holds a bad escape.
std::optional<std::vector<std::string>> path_segments(std::string_view target) {
  target = target.substr(0, target.find_first_of("?#"));
  if (!target.starts_with('/')) return std::nullopt;
  std::vector<std::string> segments;
  for (const std::string_view raw : utils::split_path(target)) {
    std::optional<std::string> decoded = utils::percent_decode(raw);
    if (!decoded) return std::nullopt;
    segments.push_back(std::move(*decoded));
  }
  return segments;
}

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

void Simulator::serve(utils::ResponseWriter& w, utils::Request& r) {
  try {
    if (r.headers.get("X-ROLE") != "ADMIN") {
      reply_error(w, 403, "the tolq service wants the header X-ROLE: ADMIN");
    } else if (const auto segments = path_segments(r.target); !segments) {
      reply_error(w, 400, "the request target is not a path with valid percent-escapes");
    } else {
      std::string allowed;
      std::optional<std::pair<Op, utils::PathParams>> found;
      const std::vector<std::string_view> parts(segments->begin(), segments->end());
      for (const Route& route : routes()) {
        auto params = route.pattern.match(parts);
        if (!params) continue;
        if (route.method == r.method) {
          found.emplace(route.op, std::move(*params));
          break;
        }
        allowed += allowed.empty() ? "" : ", ";
        allowed += route.method;
      }
      if (found) {
        std::vector<std::string> p;
        for (auto& [name, value] : found->second) p.push_back(std::move(value));
        switch (found->first) {
          case Op::ListScripts: list_scripts(w); break;
          case Op::ScriptInfo: script_info(w, p[0]); break;
          case Op::DeleteScript: delete_script(w, p[0]); break;
          case Op::Install: install(w, p[0], p[1], r.body); break;
          case Op::GetSelector: get_selector(w, p[0]); break;
          case Op::PostSelector: post_selector(w, p[0], r.body); break;
          case Op::Preview: preview(w, p[0], r.body); break;
        }
      } else if (!allowed.empty()) {
        w.header().set("Allow", allowed);
        reply_error(w, 405, fmt::format("method {} is not allowed here; allowed: {}", r.method, allowed));
      } else {
        reply_error(w, 404, "no such route in the tolq simulator");
      }
    }
  } catch (const std::exception& e) {
    reply_error(w, 500, fmt::format("tolq simulator failure: {}", e.what()));
  }
  utils::log::info(fmt::format("tolq-sim: {} {} {}", r.method, r.target, w.status()));
}

void Simulator::install(utils::ResponseWriter& w, const std::string& alias, const std::string& app,
                        const std::string& body) {
  auto script = Script::load(alias, app, body, limits_);
  if (!script) {
    utils::log::warn(fmt::format("tolq-sim: script of {} refused: {}", alias, script.error().message()));
    reply_error(w, 400, script.error().message());
    return;
  }
  Installed replaced;  // released after the lock: closing a state runs the old script's finalizers
  {
    const std::lock_guard lock(mu_);
    Installed& slot = scripts_[alias];
    replaced = std::exchange(slot, Installed{app, static_cast<std::int64_t>(body.size()), std::move(*script)});
  }
  reply_empty(w);
}

void Simulator::script_info(utils::ResponseWriter& w, const std::string& alias) {
  std::optional<models::dto::ScriptInfo> info;
  {
    const std::lock_guard lock(mu_);
    if (const auto it = scripts_.find(alias); it != scripts_.end()) info.emplace(alias, it->second.app, it->second.size);
  }
  if (!info) return reply_error(w, 404, fmt::format("no script is installed for {}", alias));
  reply_json(w, 200, models::dto::write_script_info(*info));
}

void Simulator::delete_script(utils::ResponseWriter& w, const std::string& alias) {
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

void Simulator::list_scripts(utils::ResponseWriter& w) {
  std::string body = "[";
  {
    const std::lock_guard lock(mu_);
    for (const auto& [alias, installed] : scripts_) {
      if (body.size() > 1) body += ',';
      body += models::dto::write_script_info({alias, installed.app, installed.size});
    }
  }
  body += ']';
  reply_json(w, 200, body);
}

void Simulator::get_selector(utils::ResponseWriter& w, const std::string& alias) {
  models::dto::DataSelector selector;
  {
    const std::lock_guard lock(mu_);
    const auto it = selectors_.find(alias);
    selector = it != selectors_.end() ? it->second : default_data_selector();
  }
  reply_json(w, 200, models::dto::write_data_selector(selector));
}

void Simulator::post_selector(utils::ResponseWriter& w, const std::string& alias, const std::string& body) {
  auto selector = models::dto::read_data_selector(body);
  if (!selector) return reply_error(w, 400, fmt::format("the data selector does not read: {}", selector.error().message()));
  {
    const std::lock_guard lock(mu_);
    selectors_.insert_or_assign(alias, std::move(*selector));
  }
  reply_empty(w);
}

std::shared_ptr<Script> Simulator::installed(const std::string& alias) {
  const std::lock_guard lock(mu_);
  const auto it = scripts_.find(alias);
  return it != scripts_.end() ? it->second.script : nullptr;
}

void Simulator::preview(utils::ResponseWriter& w, const std::string& alias, const std::string& body) {
  const std::shared_ptr<Script> script = installed(alias);
  if (!script) return reply_error(w, 404, fmt::format("no script is installed for {}", alias));
  const auto items = read_items(body);
  if (!items) return reply_error(w, 400, items.error().message());
  const auto out = script->transform(*items);
  if (!out) return reply_error(w, 422, fmt::format("transform failed: {}", out.error().message()));
  reply_json(w, 200, write_preview(*out));
}

}  // namespace trelvo::tolqsim
