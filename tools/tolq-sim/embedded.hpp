#pragma once

#include <span>
#include <string_view>

// Files compiled into tolq-sim, so that the executable serves them from anywhere.
namespace trelvo::tolqsim {

struct EmbeddedFile {
  std::string_view name;  // the file name, without its directory
  std::string_view content;
};

// tools/tolq-sim/workbench/: the workbench page and its assets.
std::span<const EmbeddedFile> workbench_assets();
// examples/*.json: the example layouts and their samples.
std::span<const EmbeddedFile> example_files();

}  // namespace trelvo::tolqsim
