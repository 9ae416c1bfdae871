#include "api/workbench_handler.hpp"

#include "api/workbench_files.hpp"

namespace trelvo::api {

std::string_view WorkbenchContentType(std::string_view name) {
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  if (name.ends_with(".json")) return "application/json; charset=utf-8";
  if (name.ends_with(".svg")) return "image/svg+xml";
  // Markdown read as it is written; browsers show text/plain instead of downloading it.
  if (name.ends_with(".md")) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

WorkbenchHandlerImpl::WorkbenchHandlerImpl(std::span<const utils::EmbeddedFile> files) : files(files) {}

boost::asio::awaitable<void> WorkbenchHandlerImpl::Redirect(utils::ResponseWriter& w, utils::Request& /*r*/) const {
  // The page's files are named relative to the directory, so it is only ever served there.
  w.header().set("Location", "/workbench/");
  w.write_header(308);
  co_return;
}

boost::asio::awaitable<void> WorkbenchHandlerImpl::Page(utils::ResponseWriter& w, utils::Request& /*r*/) const {
  serve(w, "index.html");
  co_return;
}

boost::asio::awaitable<void> WorkbenchHandlerImpl::File(utils::ResponseWriter& w, utils::Request& r) const {
  serve(w, r.param("file"));
  co_return;
}

void WorkbenchHandlerImpl::serve(utils::ResponseWriter& w, std::string_view name) const {
  for (const utils::EmbeddedFile& file : files) {
    if (file.name != name) continue;
    w.header().set("Content-Type", WorkbenchContentType(name));
    w.header().set("Content-Security-Policy", kWorkbenchPolicy);
    w.header().set("X-Content-Type-Options", "nosniff");
    // A rebuilt service may serve other files under the same names.
    w.header().set("Cache-Control", "no-cache");
    w.write_header(200);
    w.write(file.content);
    return;
  }
  // The router's own answer for a path it does not know.
  utils::write_plain_error(w, "404 page not found", 404);
}

std::shared_ptr<WorkbenchHandlerImpl> NewWorkbenchHandler() {
  return std::make_shared<WorkbenchHandlerImpl>(workbench_files());
}

}  // namespace trelvo::api
