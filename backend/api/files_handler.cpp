#include "api/files_handler.hpp"

#include <cstddef>
#include <system_error>
#include <utility>

#include "utils/json_text.hpp"

namespace trelvo::api {
namespace {

constexpr std::string_view kContentType = "application/json; charset=UTF-8";
// Uploads must stay below one million bytes.
constexpr std::size_t kMaxUploadBytes = 999'999;
constexpr std::size_t kMaxNesting = 10'000;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A syntax check of one JSON value. It keeps the open arrays and objects on a stack of its
// own, so that deep nesting costs heap rather than call stack.
class JsonChecker {
 public:
  explicit JsonChecker(std::string_view text) : text_(text) {}

  bool check() {
    skipSpace();
    for (;;) {
      // A value starts at pos_.
      if (atEnd()) return false;
      const char first = text_[pos_];
      if (first == '[' || first == '{') {
        if (open_.size() == kMaxNesting) return false;
        open_.push_back(first);
        ++pos_;
        skipSpace();
        if (!atEnd() && text_[pos_] == closing(first)) {
          open_.pop_back();
          ++pos_;
        } else {
          if (first == '{' && !memberKey()) return false;
          continue;
        }
      } else if (!scalar()) {
        return false;
      }
      if (!afterValue()) return false;
      if (open_.empty()) return true;
    }
  }

 private:
  static char closing(char open) { return open == '[' ? ']' : '}'; }
  bool atEnd() const { return pos_ >= text_.size(); }
  bool at(char c) const { return !atEnd() && text_[pos_] == c; }
  void skipSpace() {
    while (!atEnd() && isSpace(text_[pos_])) ++pos_;
  }

  // After a value: closes the containers that end here. True with pos_ at the next value,
  // or with an empty stack when the text ends in white space.
  bool afterValue() {
    for (;;) {
      skipSpace();
      if (open_.empty()) return atEnd();
      if (atEnd()) return false;
      const char c = text_[pos_++];
      if (c == closing(open_.back())) {
        open_.pop_back();
        continue;
      }
      if (c != ',') return false;
      skipSpace();
      return open_.back() == '[' || memberKey();
    }
  }

  // A member's name and its colon; pos_ ends at the member's value.
  bool memberKey() {
    if (!at('"') || !string()) return false;
    skipSpace();
    if (!at(':')) return false;
    ++pos_;
    skipSpace();
    return true;
  }

  bool scalar() {
    switch (text_[pos_]) {
      case '"': return string();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  bool literal(std::string_view word) {
    if (!text_.substr(pos_).starts_with(word)) return false;
    pos_ += word.size();
    return true;
  }

  // Any byte from 0x20 up is taken as it is: the UTF-8 of strings is not checked.
  bool string() {
    ++pos_;
    while (!atEnd()) {
      const auto c = static_cast<unsigned char>(text_[pos_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (atEnd()) return false;
      const char escape = text_[pos_++];
      if (escape == 'u') {
        for (int i = 0; i < 4; ++i, ++pos_) {
          if (atEnd() || !isHexDigit(text_[pos_])) return false;
        }
      } else if (std::string_view("\"\\/bfnrt").find(escape) == std::string_view::npos) {
        return false;
      }
    }
    return false;
  }

  bool number() {
    if (at('-')) ++pos_;
    if (at('0')) {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    if (at('.')) {
      ++pos_;
      if (!digits()) return false;
    }
    if (at('e') || at('E')) {
      ++pos_;
      if (at('+') || at('-')) ++pos_;
      if (!digits()) return false;
    }
    return true;
  }

  // One or more decimal digits.
  bool digits() {
    const std::size_t start = pos_;
    while (!atEnd() && isDigit(text_[pos_])) ++pos_;
    return pos_ > start;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string open_;  // '[' or '{' for each container around pos_
};

void setContentType(utils::ResponseWriter& w) { w.header().set("Content-Type", kContentType); }

// The status of a store failure on a route that names a file: the route's own, unless the
// name is longer than the file system takes, which is the request's fault on every route.
int nameFailureStatus(const utils::Error& error, int routeStatus) {
  return error.code() == std::errc::filename_too_long ? 400 : routeStatus;
}

}  // namespace

bool IsJSON(std::string_view text) { return JsonChecker(text).check(); }

FilesHandlerImpl::FilesHandlerImpl(std::shared_ptr<const services::FileStore> filesService,
                                   std::shared_ptr<utils::BlockingPool> disk)
    : filesService(std::move(filesService)), disk(std::move(disk)) {}

boost::asio::awaitable<void> FilesHandlerImpl::DeleteFile(utils::ResponseWriter& w, utils::Request& r) const {
  setContentType(w);
  if (auto removed = filesService->RemoveFile(r.param("id")); !removed) {
    utils::WriteErrorResponse(removed.error(), w, nameFailureStatus(removed.error(), 500));
    co_return;
  }
  w.write_header(204);
}

boost::asio::awaitable<void> FilesHandlerImpl::GetFile(utils::ResponseWriter& w, utils::Request& r) const {
  setContentType(w);
  auto file = filesService->ReadFile(r.param("id"));
  if (!file) {
    utils::WriteErrorResponse(file.error(), w, nameFailureStatus(file.error(), 404));
    co_return;
  }
  w.write_header(200);
  w.write_file(std::move(*file));
  w.write("\n");
}

boost::asio::awaitable<void> FilesHandlerImpl::GetFileList(utils::ResponseWriter& w, utils::Request& /*r*/) const {
  setContentType(w);
  const auto names = filesService->ReadFileList();
  if (!names) {
    utils::WriteErrorResponse(names.error(), w, 500);
    co_return;
  }
  std::string body = "[";
  for (std::size_t i = 0; i < names->size(); ++i) {
    if (i > 0) body += ',';
    utils::append_json_string(body, (*names)[i]);
  }
  body += "]\n";
  w.write_header(200);
  w.write(body);
}

boost::asio::awaitable<void> FilesHandlerImpl::UploadFile(utils::ResponseWriter& w, utils::Request& r) const {
  setContentType(w);
  // The declared length is checked on its own: the body of such a request is never looked at.
  if ((r.declared_length && *r.declared_length > kMaxUploadBytes) || r.body.size() > kMaxUploadBytes) {
    utils::WriteErrorResponse(utils::Error("File too large"), w, 400);
    co_return;
  }
  if (!IsJSON(r.body)) {
    utils::WriteErrorResponse(utils::Error("Not json file"), w, 400);
    co_return;
  }
  const auto stored = co_await disk->run([&] { return filesService->WriteFile(r.body, r.param("id")); });
  if (!stored) {
    utils::WriteErrorResponse(stored.error(), w, nameFailureStatus(stored.error(), 500));
    co_return;
  }
  w.write_header(204);
}

std::shared_ptr<FilesHandlerImpl> NewFilesHandler(std::shared_ptr<const services::FileStore> filesService,
                                                  std::shared_ptr<utils::BlockingPool> disk) {
  return std::make_shared<FilesHandlerImpl>(std::move(filesService), std::move(disk));
}

}  // namespace trelvo::api
