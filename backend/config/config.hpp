#pragma once

#include <cstdint>
#include <string>

namespace trelvo::config {

struct Logging {
  std::int8_t Level = 1;
};
struct Db {
  std::string Path;
};
struct Server {
  std::string Host;
  std::int64_t Port = 0;
};
struct Vyn {
  std::string Path;
};
struct Tolq {
  std::string URL;
};

// The process configuration: read once at start, shared read-only afterwards.
struct Config {
  config::Logging Logging;
  config::Db Db;
  config::Server Server;
  config::Vyn Vyn;
  config::Tolq Tolq;
};

// Reads flags (argv), environment and the configuration file over the defaults.
// Returns only on success: every failure, and --help, ends the process.
Config NewConfig(int argc, char** argv);

}  // namespace trelvo::config
