#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"

// The configuration's logic without its side effects on the process: it reads the
// command line, an environment lookup and the configuration file, and says what to log,
// what to create and how to end. NewConfig carries the result out.
namespace trelvo::config {

// The value of an environment variable, or nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

struct Inputs {
  std::vector<std::string> args;  // the command line, program path first
  EnvLookup env;
  std::string system_dir = "/etc/trelvo/";
  std::string working_dir;  // the current directory, ending in "/"
};

// One block of bytes for a file descriptor (1 or 2).
struct Write {
  int fd = 1;
  std::string bytes;
};

// How the process ends instead of returning a Config.
struct Exit {
  int status = 2;
  std::vector<Write> writes;         // raw output, in order
  std::optional<std::string> panic;  // a panic-level log line, which itself ends with status 2
};

struct DefaultFile {
  std::string dir;  // created with its missing parents
  std::string path;
  std::string content;
};

struct Plan {
  std::vector<std::string> info;      // info-level lines, logged first
  std::optional<DefaultFile> create;  // then the default file to write, when none was found
  std::expected<Config, Exit> outcome;
};

Plan plan_config(const Inputs& inputs);

// Creates the directory and then the file, exclusively (an existing file is never
// replaced) with mode 0644 before the umask; a failed write leaves no file behind.
std::expected<void, Exit> create_default_file(const DefaultFile& file);

}  // namespace trelvo::config
