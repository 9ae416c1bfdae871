#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

// Temporary directories and whole-file reads and writes for the configuration tests.
namespace trelvo::config::test {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "trelvo-config-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The directory itself, or `relative` inside it.
  std::string path(const std::string& relative = "") const { return relative.empty() ? path_ : path_ + "/" + relative; }

 private:
  std::string path_;
};

inline void write_file(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// The file written when no configuration file exists and nothing overrides a default.
inline const std::string kDefaultFile = R"({
  "db": {
    "path": "/var/lib/trelvo/"
  },
  "logging": {
    "level": 1
  },
  "server": {
    "host": "127.0.0.1",
    "port": 8016
  },
  "tolq": {
    "url": "http://127.0.0.1:8013"
  },
  "vyn": {
    "path": "/var/lib/trelvo/"
  }
})";

// The help listing, byte for byte.
inline const std::string kListing =
    "      --db-path string    db file path (default \"/var/lib/trelvo/\")\n"
    "  -h, --help              help\n"
    "  -u, --host string       host interface (default \"127.0.0.1\")\n"
    "  -l, --log-level int8    log level (default 1)\n"
    "  -p, --port int          server port (default 8016)\n"
    "      --tolq-url string   tolq url (default \"http://127.0.0.1:8013\")\n"
    "      --vyn-path string   vyn file path (default \"/var/lib/trelvo/\")\n";

}  // namespace trelvo::config::test
