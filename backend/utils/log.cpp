/*
 * Turns a level, a message and an optional error into one console line and hands it to standard
 * output. The per-level functions all pass through emit, which drops what is below the minimum
 * level before any formatting, then stamps the time, builds the line and writes it with write_all.
 * The minimum level is a single atomic and the colour choice is settled once, so callers on
 * different threads need no lock. Messages go out as given, while an attached error's text first
 * passes through quote_field.
 */
#include "utils/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "utils/text.hpp"

namespace trelvo::utils::log {
namespace {

// Starts at the value of Level::Trace, the lowest level, so nothing is filtered until a level is
// set.
std::atomic<std::int8_t> g_min_level{-1};

constexpr std::string_view kReset = "\x1b[0m";

// The environment is read on the first call only, so a later change of NO_COLOR has no effect. A
// variable set to empty text counts as not set and leaves colour on; whether the output is a
// terminal plays no part.
bool color_enabled() {
  static const bool enabled = [] {
    const char* value = std::getenv("NO_COLOR");
    return value == nullptr || *value == '\0';
  }();
  return enabled;
}

// All columns have the same width, so that messages line up whatever the level.
std::string_view level_column(Level level) {
  switch (level) {
    case Level::Trace: return "| TRACE |";
    case Level::Debug: return "| DEBUG |";
    case Level::Info: return "| INFO  |";
    case Level::Warn: return "| WARN  |";
    case Level::Error: return "| ERROR |";
    case Level::Fatal: return "| FATAL |";
    case Level::Panic: return "| PANIC |";
  }
  // Reached only by a value outside the enumeration; the blank column keeps the alignment.
  return "|       |";
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // The system may take fewer bytes than offered, so the loop goes on with the rest. A call
    // interrupted by a signal is repeated; on another error the remainder is dropped and the
    // caller is not told.
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void emit(Level level, std::string_view message, const Error* attached) {
  if (!enabled(level)) return;
  write_all(STDOUT_FILENO, format_line(level, local_now(), message, attached, color_enabled()));
}

// Printable in the sense of letters, marks, numbers, punctuation and symbols: the
// separators, format characters, private-use and non-characters are not.
bool printable(long cp) {
  // The control characters: those below the space, DEL, and the block from 0x80 to 0x9F.
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return false;
  switch (cp) {
    case 0xA0: case 0xAD: case 0x61C: case 0x6DD: case 0x70F: case 0x1680: case 0x180E:
    case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
      return false;
    default: break;
  }
  // The mask ignores the lowest bit and the plane, so it catches the last two code points of every
  // plane: 0x1FFFF & 0xFFFE is 0xFFFE, as it is for 0xFFFE itself.
  if ((cp >= 0x600 && cp <= 0x605) || (cp >= 0x890 && cp <= 0x891) || cp == 0x8E2 || (cp >= 0x2000 && cp <= 0x200F) ||
      (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F) || (cp >= 0xE000 && cp <= 0xF8FF) ||
      (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp >= 0xFFF0 && cp <= 0xFFFB) || (cp & 0xFFFE) == 0xFFFE ||
      cp >= 0xF0000) {
    return false;
  }
  // Format characters beyond the basic plane.
  switch (cp) {
    case 0x110BD: case 0x110CD: case 0xE0001:
      return false;
    default: break;
  }
  return !((cp >= 0x13430 && cp <= 0x1343F) || (cp >= 0x1BCA0 && cp <= 0x1BCA3) || (cp >= 0x1D173 && cp <= 0x1D17A) ||
           (cp >= 0xE0020 && cp <= 0xE007F));
}

// The calendar date and time of day at the stamp's offset. Computed by hand: fmt formats a
// system-clock instant in the process's own zone, which would add the offset twice.
std::string wall_clock(const Timestamp& time) {
  using namespace std::chrono;
  const sys_seconds local = time.utc + seconds(time.offset_seconds);
  // floor rounds towards the past, so the time of day stays non-negative even for an instant
  // before 1970. With 23:30 UTC and an offset of 7200 the sum is 01:30 on the next day, and the
  // date follows it.
  const sys_days day = floor<days>(local);
  const year_month_day date{day};
  const hh_mm_ss clock{local - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count());
}

}  // namespace

// Relaxed order is enough, as no other data is published through this value: a thread may see the
// change slightly late, but never a torn level.
void set_min_level(std::int8_t level) { g_min_level.store(level, std::memory_order_relaxed); }
std::int8_t min_level() { return g_min_level.load(std::memory_order_relaxed); }

void trace(std::string_view message) { emit(Level::Trace, message, nullptr); }
void debug(std::string_view message) { emit(Level::Debug, message, nullptr); }
void info(std::string_view message) { emit(Level::Info, message, nullptr); }
void warn(std::string_view message) { emit(Level::Warn, message, nullptr); }
void error(std::string_view message) { emit(Level::Error, message, nullptr); }
void error(std::string_view message, const Error& attached) { emit(Level::Error, message, &attached); }

void fatal(std::string_view message) {
  emit(Level::Fatal, message, nullptr);
  // Ends the process even when the line was filtered out. _Exit runs no destructors and no atexit
  // handlers; the line has already gone out through write, so no stream buffer needs flushing.
  std::_Exit(1);
}

void panic(std::string_view message) {
  emit(Level::Panic, message, nullptr);
  // Not subject to the minimum level, so the message reaches standard error even when the log line
  // was dropped.
  write_all(STDERR_FILENO, fmt::format("panic: {}\n", message));
  std::_Exit(2);
}

Timestamp local_now() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // The reentrant form fills the caller's own struct, where localtime would share one between
  // threads. tm_gmtoff counts seconds east of UTC, with daylight saving included when it is in
  // force.
  localtime_r(&now, &local);
  return {std::chrono::sys_seconds(std::chrono::seconds(now)), static_cast<int>(local.tm_gmtoff)};
}

std::string format_line(Level level, const Timestamp& time, std::string_view message, const Error* attached,
                        bool color) {
  std::string line;
  // 64 bytes cover the fixed parts, colour sequences included; only an attached error can make the
  // string grow again.
  line.reserve(64 + message.size());
  if (color) line += "\x1b[90m";
  line += wall_clock(time);
  if (time.offset_seconds == 0) {
    line += 'Z';
  } else {
    // The sign is printed apart from the digits, so that it survives when the hours are zero. For
    // -12600 the digits come from 12600: 3 hours and 1800 / 60 = 30 minutes, printed as -03:30.
    const int offset = time.offset_seconds < 0 ? -time.offset_seconds : time.offset_seconds;
    line += fmt::format("{}{:02}:{:02}", time.offset_seconds < 0 ? '-' : '+', offset / 3600, offset % 3600 / 60);
  }
  if (color) line += kReset;
  line += ' ';
  line += level_column(level);
  if (!message.empty()) {
    line += ' ';
    const bool bold = color && level >= Level::Info;
    if (bold) line += "\x1b[1m";
    line += message;
    if (bold) line += kReset;
  }
  if (attached != nullptr) {
    line += ' ';
    if (color) line += "\x1b[36m";
    line += "error=";
    if (color) line += kReset;
    if (color) line += "\x1b[31m\x1b[1m";
    line += quote_field(attached->message());
    if (color) line += "\x1b[0m\x1b[0m";
  }
  line += '\n';
  return line;
}

std::string quote_field(std::string_view value) {
  // Empty text passes this test too and is returned as it is, without quotes. Bytes outside ASCII
  // fail it whether char is signed or not.
  const bool bare = std::all_of(value.begin(), value.end(), [](char c) {
    return c > 0x20 && c < 0x7F && c != '"' && c != '\\';
  });
  if (bare) return std::string(value);

  std::string out = "\"";
  while (!value.empty()) {
    const auto [cp, length] = DecodeUtf8(value);
    // Read before the view moves on, since the invalid-byte branch needs the original byte and not
    // a decoded value.
    const auto byte = static_cast<unsigned char>(value[0]);
    value.remove_prefix(length);
    if (cp < 0) {
      out += fmt::format("\\x{:02x}", byte);
    } else if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp >= 0x20 && cp < 0x7F) {
      out += static_cast<char>(cp);
    } else if (cp < 0x80) {
      switch (cp) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default: out += fmt::format("\\x{:02x}", cp);
      }
    } else if (printable(cp)) {
      // The view has already moved past this character, so its bytes lie just before data().
      out.append(value.data() - length, length);
    } else if (cp <= 0xFFFF) {
      out += fmt::format("\\u{:04x}", cp);
    } else {
      out += fmt::format("\\U{:08x}", cp);
    }
  }
  out += '"';
  return out;
}

}  // namespace trelvo::utils::log
