#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/error.hpp"

// The process-wide console logger: human-readable lines on standard output.
// Safe for concurrent use; each line is handed to the system in one write.
namespace trelvo::utils::log {

enum class Level : std::int8_t { Trace = -1, Debug = 0, Info = 1, Warn = 2, Error = 3, Fatal = 4, Panic = 5 };

// The minimum level, the one piece of global mutable state: -1 (everything) until set.
void set_min_level(std::int8_t level);
std::int8_t min_level();
inline bool enabled(Level level) { return static_cast<std::int8_t>(level) >= min_level(); }

void trace(std::string_view message);
void debug(std::string_view message);
void info(std::string_view message);
void warn(std::string_view message);
void error(std::string_view message);
void error(std::string_view message, const Error& attached);
// Write the line (when it passes the minimum), then end the process with status 1.
[[noreturn]] void fatal(std::string_view message);
// Write the line (when it passes the minimum) and the message to standard error, then exit 2.
[[noreturn]] void panic(std::string_view message);

// A wall-clock instant in whole seconds with the local zone's offset from UTC.
struct Timestamp {
  std::chrono::sys_seconds utc;
  int offset_seconds = 0;
};
Timestamp local_now();

// One console line, line feed included. Pure, so that the format can be pinned in tests.
std::string format_line(Level level, const Timestamp& time, std::string_view message, const Error* attached,
                        bool color);

// The error field's value: bare when it is plain printable ASCII without space, quote or
// backslash, otherwise quoted with Go-style escapes.
std::string quote_field(std::string_view value);

}  // namespace trelvo::utils::log
