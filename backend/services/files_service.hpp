#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "services/file_store.hpp"
#include "utils/error.hpp"

namespace trelvo::services {

// Names that start with this prefix belong to the store itself (the temporary files of a
// write in progress): they are left out of the listing and refused as file names.
inline constexpr std::string_view kTempFilePrefix = ".trelvo-tmp-";

// A flat store of files in one directory; the path of a file is `Vyn.Path` followed by
// its name. Errors carry the system's own text ("open <path>: no such file or directory").
class FilesHandlingService : public FileStore {
 public:
  explicit FilesHandlingService(config::Vyn config);

  // Opens the file for an answer that is read as it is sent.
  utils::Result<utils::FileBody> ReadFile(std::string_view name) const override;
  utils::Result<std::vector<std::string>> ReadFileList() const override;
  utils::Result<void> RemoveFile(std::string_view name) const override;
  // Replaces the file whole: the content goes to a temporary file that is renamed over the
  // name, so a failed or interrupted write leaves the earlier content in place.
  utils::Result<void> WriteFile(std::string_view content, std::string_view name) const override;

  // Removes the temporary files that writes cut short (by a killed process) left in the
  // store: names of the store's own temporary pattern only. Returns how many went; fails
  // with the "open" error when the directory cannot be read. For start-up, before requests.
  utils::Result<std::size_t> RemoveLeftoverTempFiles() const;

 private:
  config::Vyn config;
};

std::shared_ptr<FilesHandlingService> NewFileHandlingService(config::Vyn config);

}  // namespace trelvo::services
