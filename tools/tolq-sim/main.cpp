// tolq-sim: the tolq service's scripting and data-selector APIs in memory, for development.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "app/build_info.hpp"
#include "tolq-sim/run.hpp"

namespace {

// The defaults in this text are typed by hand: host and port repeat the initial values in main,
// and the two limits come from Limits, so a change there needs one here.
constexpr std::string_view kUsage = R"(Usage: tolq-sim [flags]

A development stand-in for the tolq service: the scripting API, the data selector API
and a preview route that runs a device's installed transform on hand-given process data.

Flags:
  --host TEXT              address to listen on (default 127.0.0.1)
  --port NUMBER            port to listen on (default 8013)
  --max-instructions N     VM instructions one script call may run (default 20000000)
  --max-memory BYTES       memory one script's Lua state may hold (default 33554432)
  --version                version and build information
  -h, --help               this text
)";

// Accepts text just when the whole of it is one number that fits T. from_chars skips no spaces and
// takes no plus sign, nor a minus sign for an unsigned T. With uint16_t, "8013" gives 8013, while
// "", "80x" (end stops before the x) and "70000" (out of range) give nullopt.
template <typename T>
std::optional<T> number(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

int usage_error(std::string_view message) {
  // A string_view need not end in a NUL, so the precision in %.*s carries the length of both
  // texts.
  std::fprintf(stderr, "tolq-sim: %.*s\n\n%.*s", static_cast<int>(message.size()), message.data(),
               static_cast<int>(kUsage.size()), kUsage.data());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8013;
  trelvo::tolqsim::Limits limits;

  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      return 0;
    }
    if (arg == "--version") {
      std::fputs(trelvo::app::VersionText("tolq-sim").c_str(), stdout);
      return 0;
    }
    // A value follows '=' or is the next argument: "--port=9000" is split here, while "--port
    // 9000" takes the second word through ++i, so that the loop does not read it as a flag. Help
    // and version are answered above because they take no value.
    std::string_view value;
    if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return usage_error(fmt::format("flag {} needs a value", arg));
    }
    if (arg == "--host") {
      host = value;
    } else if (arg == "--port") {
      const auto parsed = number<std::uint16_t>(value);
      if (!parsed) return usage_error(fmt::format("--port wants a number from 0 to 65535, not '{}'", value));
      port = *parsed;
    } else if (arg == "--max-instructions") {
      const auto parsed = number<std::uint64_t>(value);
      if (!parsed || *parsed == 0) return usage_error("--max-instructions wants a positive number");
      limits.instructions = *parsed;
    } else if (arg == "--max-memory") {
      const auto parsed = number<std::size_t>(value);
      if (!parsed || *parsed == 0) return usage_error("--max-memory wants a positive number of bytes");
      limits.memory_bytes = *parsed;
    } else {
      return usage_error(fmt::format("unknown flag {}", arg));
    }
  }

  // A colon in the host marks an IPv6 address, which needs brackets to keep its colons apart from
  // the port's: "::1" with 8013 gives "[::1]:8013".
  const std::string address =
      host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
  return trelvo::tolqsim::run(address, limits);
}
