#pragma once

#include <string_view>

namespace trelvo::utils {

// A file compiled into the executable (cmake/Embed.cmake), so that it is served from anywhere.
struct EmbeddedFile {
  std::string_view name;  // the file name, without its directory
  std::string_view content;
};

}  // namespace trelvo::utils
