// trelvo-render: prints the transformation script that trelvo would install for a layout,
// without a tolq service, for review before a device is configured.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "app/build_info.hpp"
#include "models/dto/json.hpp"
#include "services/convertion_service.hpp"
#include "services/layout_check.hpp"
#include "services/lua_script_generator_service.hpp"

namespace {

// Goes to standard output for --help, and to standard error below the message when usage_error
// prints it.
constexpr std::string_view kUsage = R"(Usage: trelvo-render --device-version VERSION [--alias ALIAS] [--check] LAYOUT

Prints the Lua transformation script that trelvo would install for the byte layout in the
file LAYOUT ("-" reads standard input): the body of POST /api/trelvo/v1/{alias}/{version}.
The script is printed followed by one line feed; the installed text has none.
Log lines of the conversion (byte or bit numbers that are not numbers) go to standard error.

Flags:
  --device-version TEXT   device version, compared exactly ("v1" or "v2")
  --alias TEXT            device alias (default "device"); it does not change the script
  --check                 print the layout check's findings instead of the script, one
                          "path: message" line each, the path (layout) for the whole
                          layout; exit status 1 when any of them is an error
  --version               this program's version and build information
  -h, --help              this text
)";

// Status 2 is kept for a wrong command line; failures while reading, converting or writing return
// 1, so a calling script can tell them apart.
int usage_error(std::string_view message) {
  std::cerr << "trelvo-render: " << message << "\n\n" << kUsage;
  return 2;
}

// No value means the file could not be opened, and main then reports errno. Empty input is an
// empty string, left for read_byte_entries to judge.
std::optional<std::string> read_all(const std::string& path) {
  if (path == "-") return std::string(std::istreambuf_iterator<char>(std::cin), {});
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One write may take only part of the text: if it takes 4 of 10 bytes, the loop goes on with the
// remaining 6. On false, errno is what the callers print, so they must read it before another call
// changes it.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    // A signal came before any byte was written, so the same text is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Gathers all lines before writing. With no findings the text is empty, write_all has nothing to
// do and the status is 0.
int print_findings(int out, const std::vector<trelvo::models::Finding>& findings) {
  std::string lines;
  bool error = false;
  for (const auto& finding : findings) {
    lines += fmt::format("{}: {}\n", finding.path.empty() ? "(layout)" : finding.path, finding.message);
    // Stays true once an error has been seen. Findings of another severity are printed but leave
    // the status at 0.
    error = error || finding.severity == "error";
  }
  if (!write_all(out, lines)) {
    std::cerr << "trelvo-render: cannot write the findings: " << std::strerror(errno) << "\n";
    return 1;
  }
  return error ? 1 : 0;
}

}  // namespace

// Arguments are settled first, then standard output is redirected, and only then is the layout
// read and either checked or rendered.
int main(int argc, char** argv) {
  std::optional<std::string> version;
  std::string alias = "device";
  std::optional<std::string> layout_path;
  bool check = false;

  // Arguments act in the order given: --help before an unknown flag prints the help and returns 0,
  // while the unknown flag first returns 2.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      return 0;
    }
    if (arg == "--version") {
      std::cout << trelvo::app::VersionText("trelvo-render");
      return 0;
    }
    if (arg == "--check") {
      check = true;
    } else if (arg == "--device-version" || arg == "--alias") {
      // Without this test the step to the next argument would reach the null pointer that ends
      // argv. Whatever follows is taken as the value, even if it starts with dashes.
      if (i + 1 >= argc) return usage_error(fmt::format("flag {} needs a value", arg));
      if (arg == "--device-version") {
        version = argv[++i];
      } else {
        alias = argv[++i];
      }
    } else if (arg.starts_with("--")) {
      // Only two leading dashes make an unknown flag, so a lone "-" falls through and becomes the
      // layout path for standard input.
      return usage_error(fmt::format("unknown flag {}", arg));
    } else if (layout_path) {
      return usage_error("give one layout file");
    } else {
      layout_path = std::string(arg);
    }
  }
  // Tests whether the flag was given, not its text; an empty version passes here.
  if (!version) return usage_error("--device-version is required");
  if (!layout_path) return usage_error("give the layout file");

  // The conversion logs bad byte and bit numbers on standard output; keep standard output
  // for the script alone.
  const int script_out = ::dup(STDOUT_FILENO);
  // The copy must be made first, since dup2 then points descriptor 1 at standard error and the
  // original would be lost. From here on, std::cout also ends up on standard error, and results
  // reach the real output only through script_out.
  if (script_out < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::cerr << "trelvo-render: cannot set up the output: " << std::strerror(errno) << "\n";
    return 1;
  }

  const auto layout = read_all(*layout_path);
  if (!layout) {
    std::cerr << "trelvo-render: cannot read " << *layout_path << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  const auto entries = trelvo::models::dto::read_byte_entries(*layout);
  if (!entries) {
    std::cerr << "trelvo-render: the layout does not read: " << entries.error().message() << "\n";
    return 1;
  }
  // A check ends here without building a profile, so the alias plays no part in it. Without
  // --check the findings are not computed, and rendering goes ahead without them.
  if (check) return print_findings(script_out, trelvo::services::CheckLayout(*version, *entries));
  const auto profile = trelvo::services::NewConvertionService()->GetCustomProfile(alias, *version, *entries);
  const auto script = trelvo::services::LuaScriptGeneratorImpl().CreateTransformScript(profile);
  if (!script) {
    std::cerr << "trelvo-render: the script cannot be rendered: " << script.error().message() << "\n";
    return 1;
  }
  // The line feed is added to the printed copy only. Writing goes through the saved descriptor,
  // because descriptor 1 now carries the log lines.
  if (!write_all(script_out, *script + "\n")) {
    std::cerr << "trelvo-render: cannot write the script: " << std::strerror(errno) << "\n";
    return 1;
  }
  return 0;
}
