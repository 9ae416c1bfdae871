#pragma once

#include <cstdint>

#include "utils/unique_fd.hpp"

namespace trelvo::utils {

// A regular file opened for reading and its size then: an answer's body that the server
// reads piece by piece as the client takes it, so that a slow client never makes it hold
// the whole file. Files that are replaced by a rename keep, for an open descriptor, the
// content they had when opened.
struct FileBody {
  UniqueFd file;
  std::uint64_t size = 0;
};

}  // namespace trelvo::utils
