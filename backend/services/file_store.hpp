#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"
#include "utils/file_body.hpp"

namespace trelvo::services {

// The file store, as the file endpoints see it. A failure of the file system carries its
// error number as the error's code(): the endpoints tell a name too long by it.
class FileStore {
 public:
  virtual ~FileStore() = default;
  virtual utils::Result<utils::FileBody> ReadFile(std::string_view name) const = 0;
  virtual utils::Result<std::vector<std::string>> ReadFileList() const = 0;
  virtual utils::Result<void> RemoveFile(std::string_view name) const = 0;
  virtual utils::Result<void> WriteFile(std::string_view content, std::string_view name) const = 0;
};

}  // namespace trelvo::services
