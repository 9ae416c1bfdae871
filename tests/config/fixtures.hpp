#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/scratch.hpp"

// Temporary directories and whole-file reads and writes for the configuration tests.
namespace trelvo::config::test {

using trelvo::test::read_file;
using trelvo::test::TempDir;
using trelvo::test::write_file;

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
