#pragma once

#include <string_view>

#include "models/layout_report.hpp"

namespace trelvo::services {

// Told of each finding of every layout a save is given, beside the save's own warn lines.
class FindingsObserver {
 public:
  virtual ~FindingsObserver() = default;
  virtual void Found(const models::Finding& finding) const = 0;
};

}  // namespace trelvo::services
