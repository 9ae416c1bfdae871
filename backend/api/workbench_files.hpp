#pragma once

#include <span>

#include "utils/embedded_file.hpp"

namespace trelvo::api {

using utils::EmbeddedFile;

// The layout workbench's files, compiled in: backend/api/workbench/ (the page, its script
// and its style) and examples.json, made from examples/ at build time.
std::span<const EmbeddedFile> workbench_files();

}  // namespace trelvo::api
