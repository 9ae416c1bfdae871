#pragma once

#include <span>

#include "utils/embedded_file.hpp"

// Files compiled into tolq-sim, so that the executable finds them from anywhere.
namespace trelvo::tolqsim {

using utils::EmbeddedFile;

// examples/*.json: the example layouts and their samples.
std::span<const EmbeddedFile> example_files();

}  // namespace trelvo::tolqsim
