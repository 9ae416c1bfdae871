#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/router.hpp"
#include "services/file_store.hpp"
#include "utils/async.hpp"
#include "utils/error.hpp"
#include "utils/file_body.hpp"
#include "utils/http.hpp"

namespace trelvo::api {

class FilesHandlerImpl : public FilesHandler {
 public:
  // Uploads, which wait for the disk to take their flush, run on `disk`.
  FilesHandlerImpl(std::shared_ptr<const services::FileStore> filesService, std::shared_ptr<utils::BlockingPool> disk);

  boost::asio::awaitable<void> DeleteFile(utils::ResponseWriter& w, utils::Request& r) const override;
  boost::asio::awaitable<void> GetFile(utils::ResponseWriter& w, utils::Request& r) const override;
  boost::asio::awaitable<void> GetFileList(utils::ResponseWriter& w, utils::Request& r) const override;
  boost::asio::awaitable<void> UploadFile(utils::ResponseWriter& w, utils::Request& r) const override;

 private:
  std::shared_ptr<const services::FileStore> filesService;
  std::shared_ptr<utils::BlockingPool> disk;
};

std::shared_ptr<FilesHandlerImpl> NewFilesHandler(std::shared_ptr<const services::FileStore> filesService,
                                                  std::shared_ptr<utils::BlockingPool> disk);

// True when `text` is exactly one JSON value, with only JSON white space around it.
bool IsJSON(std::string_view text);

}  // namespace trelvo::api
