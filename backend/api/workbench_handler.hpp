#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "api/router.hpp"
#include "utils/embedded_file.hpp"
#include "utils/http.hpp"

namespace trelvo::api {

// The layout workbench, a page that calls this service's own routes:
//   GET /workbench            308 to /workbench/
//   GET /workbench/           the page (index.html)
//   GET /workbench/{file}     one of its files; 404 for a name it does not have
// Every file goes out with a Content-Security-Policy that allows nothing but this origin's
// own files and requests, and with X-Content-Type-Options: nosniff.
class WorkbenchHandlerImpl : public WorkbenchHandler {
 public:
  explicit WorkbenchHandlerImpl(std::span<const utils::EmbeddedFile> files);

  boost::asio::awaitable<void> Redirect(utils::ResponseWriter& w, utils::Request& r) const override;
  boost::asio::awaitable<void> Page(utils::ResponseWriter& w, utils::Request& r) const override;
  boost::asio::awaitable<void> File(utils::ResponseWriter& w, utils::Request& r) const override;

 private:
  void serve(utils::ResponseWriter& w, std::string_view name) const;

  std::span<const utils::EmbeddedFile> files;
};

// Over the files compiled into the executable.
std::shared_ptr<WorkbenchHandlerImpl> NewWorkbenchHandler();

// The Content-Type of a workbench file, by its name's ending.
std::string_view WorkbenchContentType(std::string_view name);

inline constexpr std::string_view kWorkbenchPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data:; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

}  // namespace trelvo::api
