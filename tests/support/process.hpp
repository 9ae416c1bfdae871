#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/scratch.hpp"

// A child process for tests: started with its own arguments and environment, its standard
// output and error kept in files, stopped by its process id.
namespace trelvo::test {

class Process {
 public:
  // Starts `program` with `args` (program name excluded) and exactly the environment `env`
  // ("NAME=value" entries). Throws when the process cannot be started.
  Process(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env);
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Kills the process if it still runs.
  ~Process();

  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  // The exit status (or 128 + signal number) once the process ended within `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  std::string stdout_text() const;
  std::string stderr_text() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  TempDir dir_;  // holds the output files
};

// A loopback port that is free at the time of the call.
std::uint16_t free_port();

// True once something accepts connections on 127.0.0.1:`port`, within `timeout`.
bool wait_for_listener(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace trelvo::test
