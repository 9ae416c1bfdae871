#include "services/files_service.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "utils/unique_fd.hpp"

namespace trelvo::services {
namespace {

using utils::UniqueFd;

// The system's wording for an error number in lower case ("no such file or directory"),
// independent of the locale. A leading acronym keeps its capitals.
std::string reasonText(int errnum) {
  const char* description = ::strerrordesc_np(errnum);
  if (description == nullptr) return fmt::format("errno {}", errnum);
  std::string text(description);
  if (text.size() >= 2 && std::isupper(static_cast<unsigned char>(text[0])) &&
      !std::isupper(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

// "<step> <path>: <reason>", the form in which the store reports every failure.
utils::Error pathError(std::string_view step, std::string_view path, int errnum) {
  return utils::Error(fmt::format("{} {}: {}", step, path, reasonText(errnum)),
                      std::error_code(errnum, std::generic_category()));
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// A name createTempFile makes: the prefix and 16 lower-case hexadecimal digits.
bool isTempFileName(std::string_view name) {
  if (!name.starts_with(kTempFilePrefix)) return false;
  const std::string_view random = name.substr(kTempFilePrefix.size());
  return random.size() == 16 && std::all_of(random.begin(), random.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Why `name` cannot name an entry of the store, as an error number; 0 when it can. Only one
// path segment can (not empty, ".", "..", a slash, a NUL, or a name of the store's own
// temporary files); a longer one than a directory entry holds is refused whatever the file
// system would make of it. Such names never reach the file system.
int nameError(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos || name.starts_with(kTempFilePrefix)) {
    return EINVAL;
  }
  return name.size() > NAME_MAX ? ENAMETOOLONG : 0;
}

// The flags of every open of an entry by its name: a symbolic link is refused instead of
// followed (ELOOP), and a FIFO or a device can neither hold the thread in the open nor
// become the controlling terminal.
constexpr int kEntryFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

// The store holds regular files and directories only: an open that failed on a symbolic link
// (ELOOP) or a socket (ENXIO), and an entry that opened but is something else, are reported
// as missing.
int asStoreError(int errnum) { return errnum == ELOOP || errnum == ENXIO ? ENOENT : errnum; }

// The entries of the listing, each as it is itself: a link is not followed to what it names.
bool isListed(int dirFd, const dirent64& entry) {
  switch (entry.d_type) {
    case DT_REG:
    case DT_DIR: return true;
    case DT_UNKNOWN: {
      // File systems that do not fill in the type.
      struct stat info {};
      return ::fstatat(dirFd, entry.d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
             (S_ISREG(info.st_mode) || S_ISDIR(info.st_mode));
    }
    default: return false;
  }
}

int openPath(const std::string& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// A temporary file beside the target, removed again unless it was renamed into place.
class TempFile {
 public:
  TempFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    fd_.reset();
    if (!committed_) ::unlink(path_.c_str());
  }

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }
  void close() { fd_.reset(); }
  void commit() { committed_ = true; }

 private:
  std::string path_;
  UniqueFd fd_;
  bool committed_ = false;
};

// Creates a fresh temporary file in the directory `dir` (the same prefix as the target's
// path, so that the rename stays within one directory). Returns the error number on failure.
std::expected<std::unique_ptr<TempFile>, int> createTempFile(const std::string& dir) {
  constexpr int kAttempts = 64;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    unsigned char random[8];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return std::unexpected(errno);
    std::string path = dir;
    path += kTempFilePrefix;
    for (const unsigned char byte : random) path += fmt::format("{:02x}", byte);
    // 0666 so that a new file ends up with the permission bits less the creation mask.
    const int fd = openPath(path, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) return std::make_unique<TempFile>(std::move(path), fd);
    if (errno != EEXIST) return std::unexpected(errno);
  }
  return std::unexpected(EEXIST);
}

utils::Result<void> writeAll(int fd, std::string_view content, const std::string& path) {
  while (!content.empty()) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return utils::fail(pathError("write", path, errno));
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace

FilesHandlingService::FilesHandlingService(config::Vyn config) : config(std::move(config)) {}

utils::Result<utils::FileBody> FilesHandlingService::ReadFile(std::string_view name) const {
  const std::string path = config.Path + std::string(name);
  if (const int refused = nameError(name)) return utils::fail(pathError("open", path, refused));

  UniqueFd fd(openPath(path, O_RDONLY | kEntryFlags));
  if (!fd) return utils::fail(pathError("open", path, asStoreError(errno)));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return utils::fail(pathError("read", path, errno));
  // Reading a directory fails as it always did; a FIFO or a device is no file of the store.
  if (S_ISDIR(info.st_mode)) return utils::fail(pathError("read", path, EISDIR));
  if (!S_ISREG(info.st_mode)) return utils::fail(pathError("open", path, ENOENT));
  // O_NONBLOCK stays: it was for the open alone, and reads of a regular file ignore it.
  return utils::FileBody{std::move(fd), static_cast<std::uint64_t>(info.st_size)};
}

utils::Result<std::vector<std::string>> FilesHandlingService::ReadFileList() const {
  const std::string& dirPath = config.Path;
  const UniqueFd fd(openPath(dirPath, O_RDONLY));
  if (!fd) return utils::fail(pathError("open", dirPath, errno));

  // The entries straight from the descriptor: a directory stream would cost two more system
  // calls per listing. A file that is not a directory fails here with ENOTDIR.
  std::vector<std::string> names;
  alignas(dirent64) std::array<char, 32 * 1024> buffer;
  for (;;) {
    const ssize_t got = ::getdents64(fd.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return utils::fail(pathError("readdirent", dirPath, errno));
    if (got == 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer.data() + at);
      at += entry->d_reclen;
      const std::string_view name = entry->d_name;
      if (name == "." || name == ".." || name.starts_with(kTempFilePrefix)) continue;
      if (!isListed(fd.get(), *entry)) continue;
      names.emplace_back(name);
    }
  }
  // std::string compares as unsigned bytes.
  std::sort(names.begin(), names.end());
  return names;
}

utils::Result<void> FilesHandlingService::RemoveFile(std::string_view name) const {
  const std::string path = config.Path + std::string(name);
  if (const int refused = nameError(name)) return utils::fail(pathError("remove", path, refused));

  // unlink never follows a link: a link, a FIFO or a device goes itself, and what a link
  // names stays untouched.
  if (::unlink(path.c_str()) == 0) return {};
  const int unlinkErr = errno;
  if (::rmdir(path.c_str()) == 0) return {};
  const int rmdirErr = errno;
  // A file gives ENOTDIR from rmdir; its unlink's reason is the telling one.
  return utils::fail(pathError("remove", path, rmdirErr == ENOTDIR ? unlinkErr : rmdirErr));
}

utils::Result<void> FilesHandlingService::WriteFile(std::string_view content, std::string_view name) const {
  const std::string path = config.Path + std::string(name);
  if (const int refused = nameError(name)) return utils::fail(pathError("open", path, refused));

  // Open an existing entry as a write in place would: a directory or a file we may not
  // write fails here, as it always did. An existing file's permission bits are kept. Any
  // other entry (a link, a FIFO, a device) counts as missing: the rename below replaces the
  // entry itself and never writes through it.
  std::optional<mode_t> keptMode;
  {
    const UniqueFd existing(openPath(path, O_RDWR | kEntryFlags));
    if (existing) {
      struct stat info {};
      if (::fstat(existing.get(), &info) != 0) return utils::fail(pathError("open", path, errno));
      if (S_ISREG(info.st_mode)) keptMode = info.st_mode & 07777;
    } else if (const int openErr = asStoreError(errno); openErr != ENOENT) {
      return utils::fail(pathError("open", path, openErr));
    }
  }

  auto temp = createTempFile(config.Path);
  if (!temp) return utils::fail(pathError("open", path, temp.error()));
  TempFile& file = **temp;
  if (keptMode && ::fchmod(file.fd(), *keptMode) != 0) return utils::fail(pathError("open", path, errno));

  if (auto written = writeAll(file.fd(), content, path); !written) return written;
  // The content (and the size that finds it) must be on disk before the name points at it;
  // the file's other metadata need not be, so fdatasync spares a journal write.
  if (::fdatasync(file.fd()) != 0) return utils::fail(pathError("write", path, errno));
  file.close();

  if (::rename(file.path().c_str(), path.c_str()) != 0) return utils::fail(pathError("open", path, errno));
  file.commit();
  return {};
}

utils::Result<std::size_t> FilesHandlingService::RemoveLeftoverTempFiles() const {
  const std::unique_ptr<DIR, DirCloser> dir(::opendir(config.Path.c_str()));
  if (dir == nullptr) return utils::fail(pathError("open", config.Path, errno));
  std::size_t removed = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) break;
    // A directory of that name is not one of ours: unlink refuses it.
    if (isTempFileName(entry->d_name) && ::unlinkat(::dirfd(dir.get()), entry->d_name, 0) == 0) ++removed;
  }
  if (errno != 0) return utils::fail(pathError("readdirent", config.Path, errno));
  return removed;
}

std::shared_ptr<FilesHandlingService> NewFileHandlingService(config::Vyn config) {
  return std::make_shared<FilesHandlingService>(std::move(config));
}

}  // namespace trelvo::services
