#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/http.hpp"
#include "utils/route_match.hpp"

// The routes of one server, by method and path pattern; what a request leads to. The
// server decides what it answers when nothing fits. Shared by the service and tolq-sim.
namespace trelvo::utils {

template <typename Action>
class RouteTable {
 public:
  struct Found {
    const Action* action = nullptr;     // the route's, when one fits the method and the path
    std::string_view route;             // its pattern, which outlives the table's requests
    PathParams params;                  // by name, in the pattern's order
    std::vector<std::string_view> methods_allowed;  // when the path fits but not the method
    std::optional<PathRefusal> refusal;  // when the path cannot be read
  };

  explicit RouteTable(PathDecoding decoding) : decoding_(decoding) {}

  // For start-up only: a request must not meet a table that still grows.
  void add(std::string method, std::string_view pattern, Action action) {
    routes_.push_back(Route{std::move(method), PathPattern(pattern), std::move(action)});
    std::stable_sort(routes_.begin(), routes_.end(),
                     [](const Route& a, const Route& b) { return a.pattern.more_specific_than(b.pattern); });
  }

  Found find(std::string_view method, std::string_view target) const {
    Found found;
    const RoutedPath path(target, decoding_);
    if (path.refusal()) {
      found.refusal = path.refusal();
      return found;
    }
    for (const Route& route : routes_) {
      auto params = route.pattern.match(path.segments());
      if (!params) continue;
      if (route.method == method) {
        found.action = &route.action;
        found.route = route.pattern.text();
        found.params = std::move(*params);
        return found;
      }
      std::vector<std::string_view>& allowed = found.methods_allowed;
      if (std::find(allowed.begin(), allowed.end(), route.method) == allowed.end()) allowed.push_back(route.method);
    }
    return found;
  }

 private:
  struct Route {
    std::string method;
    PathPattern pattern;
    Action action;
  };

  PathDecoding decoding_;
  std::vector<Route> routes_;  // most specific first
};

// The methods a path takes, for a 405: an "Allow" header entry each.
inline void set_allow(ResponseWriter& w, const std::vector<std::string_view>& methods) {
  for (const std::string_view method : methods) w.header().add("Allow", method);
}

}  // namespace trelvo::utils
