#pragma once

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "models/dto/records.hpp"
#include "services/script_engine.hpp"
#include "utils/http.hpp"
#include "utils/route_table.hpp"

// A stand-in for the tolq service during development: its scripting API and its data
// selector API, kept in memory per device alias, plus a preview route that runs a device's
// installed transform on process data given by hand. Every route wants "X-ROLE: ADMIN".
//
//   POST   /internal/tolq/v2/scripting/{alias}/content/{app}   install (204, 400)
//   GET    /internal/tolq/v2/scripting/{alias}                 ScriptInfo (200, 404)
//   DELETE /internal/tolq/v2/scripting/{alias}                 (204, 404)
//   GET    /internal/tolq/v2/scripting                         every ScriptInfo (200)
//   GET    /tolq/v1/dataselector/{alias}                       DataSelector (200)
//   POST   /tolq/v1/dataselector/{alias}                       replace it (204, 400)
//   POST   /sim/v1/{alias}/process-data                        {"results":…,"units":…} (200, 400, 404, 422)
//
// Failures answer a JSON string that explains them, the form the scripting client quotes.
namespace trelvo::tolqsim {

// The service's own script engine runs the installed scripts.
using services::Items;
using services::Limits;
using services::Script;
using services::TransformOutput;

// The process values a device's data selector starts with, beside trelvo's status flags.
extern const std::array<std::string_view, 7> kProcessValueKeys;

// A device's data selector before anyone posted one: every status flag trelvo knows off,
// every process value on.
models::dto::DataSelector default_data_selector();

class Simulator {
 public:
  explicit Simulator(Limits limits = {});

  // Answers one request; safe to call from many threads at once.
  void serve(utils::ResponseWriter& w, utils::Request& r);
  // serve() as a handler; the simulator must outlive it.
  utils::Handler handler();

 private:
  struct Installed {
    std::string app;
    std::int64_t size = 0;
    std::shared_ptr<Script> script;
  };

  // An operation of the table: its parameters by name in the request.
  using Operation = void (Simulator::*)(utils::ResponseWriter& w, const utils::Request& r);
  static const utils::RouteTable<Operation>& routes();

  void install(utils::ResponseWriter& w, const utils::Request& r);
  void script_info(utils::ResponseWriter& w, const utils::Request& r);
  void delete_script(utils::ResponseWriter& w, const utils::Request& r);
  void list_scripts(utils::ResponseWriter& w, const utils::Request& r);
  void get_selector(utils::ResponseWriter& w, const utils::Request& r);
  void post_selector(utils::ResponseWriter& w, const utils::Request& r);
  void preview(utils::ResponseWriter& w, const utils::Request& r);
  std::shared_ptr<Script> installed(const std::string& alias);

  const Limits limits_;
  std::mutex mu_;  // guards the two maps; a script's own lock guards its Lua state
  std::map<std::string, Installed> scripts_;
  std::map<std::string, models::dto::DataSelector> selectors_;
};

// The body of a preview answer: results with keys in order, floats in their shortest
// exact form (always with a fraction or an exponent, as Lua prints them), non-finite
// floats as the strings "NaN", "Infinity" and "-Infinity", and "units" as null when the
// call returned none.
std::string write_preview(const TransformOutput& out);

}  // namespace trelvo::tolqsim
