#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include "utils/file_body.hpp"

// File answers in tests: an in-memory file with given content, and the content of one.
namespace trelvo::test {

inline utils::FileBody file_body_of(std::string_view content) {
  utils::UniqueFd fd(::memfd_create("test-file-body", MFD_CLOEXEC));
  if (!fd || ::write(fd.get(), content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    throw std::runtime_error("could not make an in-memory file");
  }
  return utils::FileBody{std::move(fd), content.size()};
}

// The file's first `size` bytes, read from the start.
inline std::string content_of(const utils::FileBody& body) {
  std::string content(body.size, '\0');
  if (::pread(body.file.get(), content.data(), content.size(), 0) != static_cast<ssize_t>(content.size())) {
    throw std::runtime_error("could not read the file body");
  }
  return content;
}

}  // namespace trelvo::test
