/*
 * Keeps header fields in a plain list searched from the front, and gathers a handler's answer in
 * memory. Body writes go through write_header first, so the first status given stands and a body
 * without one gets 200. The error helpers rely on this order: they set their status before they
 * write.
 */
#include "utils/http.hpp"

#include <algorithm>
#include <strings.h>

#include "utils/json_text.hpp"
#include "utils/log.hpp"

namespace trelvo::utils {
namespace {

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string_view Headers::get(std::string_view name) const {
  for (const auto& [key, value] : fields_) {
    if (same_name(key, name)) return value;
  }
  return {};
}

bool Headers::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return same_name(f.first, name); });
}

void Headers::set(std::string_view name, std::string_view value) {
  // Neither view may point into a field of this name, as it is erased before the new one is
  // copied. The new field goes to the end of the list.
  remove(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return same_name(f.first, name); });
}

std::string_view Request::param(std::string_view name) const {
  for (const auto& [key, value] : params) {
    if (key == name) return value;
  }
  return {};
}

void ResponseWriter::write_header(int status) {
  // Zero means no status yet: write_header(404) and then write() keeps 404.
  if (status_ == 0) status_ = status;
}

void ResponseWriter::write(std::string_view data) {
  write_header(200);
  body_.append(data);
}

void ResponseWriter::write_owned(std::string&& data) {
  write_header(200);
  if (body_.empty()) {
    body_ = std::move(data);
  } else {
    body_.append(data);
  }
}

void ResponseWriter::write_file(FileBody file) {
  write_header(200);
  file_ = std::move(file);
}

void write_plain_error(ResponseWriter& w, std::string_view message, int status) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.write_header(status);
  w.write(message);
  w.write("\n");
}

void WriteErrorResponse(const std::optional<Error>& err, ResponseWriter& w, int status) {
  if (!err) return;
  log::error(err->message());
  // On an answer already started, the earlier status stays and the JSON is appended to the body
  // written so far.
  w.write_header(status);
  std::string body = "{\"error\":";
  append_json_string(body, err->message());
  body += "}\n";
  w.write(body);
}

}  // namespace trelvo::utils
