/*
 * Parses command line arguments against a table of flags and formats that table as a help listing.
 * A Parser walks the arguments with one shared position, next_, which long_flag and shorthands
 * also advance when a flag takes the following argument as its value. Both hand the text to set,
 * which converts it with flag_value and stores it by long name. The first failure ends the parse,
 * and no partial result is returned.
 */
#include "config/flags.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "config/values.hpp"

namespace trelvo::config {
namespace {

std::string_view type_name(FlagType type) {
  switch (type) {
    case FlagType::Bool: return "";
    case FlagType::Int8: return "int8";
    case FlagType::Int: return "int";
    case FlagType::String: return "string";
  }
  return "";
}

// The test is on the default's text, so it knows only the plain spellings "false" and "0"; a
// default of "00" would be listed.
bool is_zero_value(const Flag& flag) {
  switch (flag.type) {
    case FlagType::Bool: return flag.default_value == "false";
    case FlagType::Int8:
    case FlagType::Int: return flag.default_value == "0";
    case FlagType::String: return flag.default_value.empty();
  }
  return false;
}

std::string display_name(const Flag& flag) {
  if (flag.shorthand == '\0') return "--" + flag.name;
  return fmt::format("-{}, --{}", flag.shorthand, flag.name);
}

utils::Result<bool> parse_bool(std::string_view text) {
  static const std::vector<std::string_view> yes = {"1", "t", "T", "true", "TRUE", "True"};
  static const std::vector<std::string_view> no = {"0", "f", "F", "false", "FALSE", "False"};
  if (std::ranges::find(yes, text) != yes.end()) return true;
  if (std::ranges::find(no, text) != no.end()) return false;
  return utils::fail(utils::Error("invalid syntax"));
}

// Walks the arguments once; each step consumes a flag and, when it takes one, its value.
class Parser {
 public:
  // Only views and references are kept, so the arguments and the table must outlive the parser.
  Parser(std::span<const std::string> args, const std::vector<Flag>& flags) : args_(args), flags_(flags) {}

  utils::Result<CommandLine> run() {
    while (next_ < args_.size()) {
      const std::string_view arg = args_[next_++];
      if (arg.size() < 2 || arg[0] != '-') continue;  // not a flag (a lone "-" included)
      if (arg == "--") break;
      auto step = arg[1] == '-' ? long_flag(arg) : shorthands(arg);
      if (!step) return utils::fail(step.error());
    }
    return std::move(result_);
  }

 private:
  utils::Result<void> long_flag(std::string_view arg) {
    const std::string_view body = arg.substr(2);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return utils::fail(utils::errorf("bad flag syntax: {}", arg));
    }
    const std::size_t equals = body.find('=');
    // Without "=", equals is npos and substr yields the whole body as the name.
    const std::string_view name = body.substr(0, equals);
    const auto flag = std::ranges::find(flags_, name, &Flag::name);
    if (flag == flags_.end()) return utils::fail(utils::errorf("unknown flag: --{}", name));
    // The test for "=" comes before the one for Bool, so "--help=false" works; "--host=" sets an
    // empty string.
    if (equals != std::string_view::npos) return set(*flag, body.substr(equals + 1));
    if (flag->type == FlagType::Bool) return set(*flag, "true");
    // The next argument is taken whatever it looks like: "--host --port" sets host to "--port".
    if (next_ < args_.size()) return set(*flag, args_[next_++]);
    return utils::fail(utils::errorf("flag needs an argument: --{}", name));
  }

  // Reads letters from the left until one takes a value. For "-hp 80", h is a bool and is set to
  // true, then p finds nothing left in the group and takes "80" from the next argument. For
  // "-p80", p takes the rest of the group, "80".
  utils::Result<void> shorthands(std::string_view arg) {
    std::string_view rest = arg.substr(1);
    while (!rest.empty()) {
      const char c = rest[0];
      rest.remove_prefix(1);
      // Flags without a shorthand hold '\0', which no argument from argv can contain, so they are
      // not matched here.
      const auto flag = std::ranges::find(flags_, c, &Flag::shorthand);
      if (flag == flags_.end()) return utils::fail(utils::errorf("unknown shorthand flag: '{}' in {}", c, arg));
      // The "=" is dropped here; otherwise the value in "-p=80" would be passed on as "=80".
      if (rest.starts_with('=')) return set(*flag, rest.substr(1));
      if (flag->type == FlagType::Bool) {
        if (auto done = set(*flag, "true"); !done) return done;
        continue;
      }
      if (!rest.empty()) return set(*flag, rest);
      if (next_ < args_.size()) return set(*flag, args_[next_++]);
      return utils::fail(utils::errorf("flag needs an argument: '{}' in {}", c, arg));
    }
    return {};
  }

  utils::Result<void> set(const Flag& flag, std::string_view text) {
    auto value = flag_value(flag, text);
    if (!value) {
      return utils::fail(utils::errorf("invalid argument {} for \"{}\" flag: {}", quote_text(text), display_name(flag),
                                       value.error().message()));
    }
    result_.values.insert_or_assign(flag.name, std::move(*value));
    return {};
  }

  std::span<const std::string> args_;
  const std::vector<Flag>& flags_;
  std::size_t next_ = 0;
  CommandLine result_;
};

}  // namespace

const std::vector<Flag>& trelvo_flags() {
  // Built once and never changed, so pointers and references to its flags stay valid.
  static const std::vector<Flag> flags = {
      {"log-level", 'l', FlagType::Int8, "log level", "1", "logging.level"},
      {"port", 'p', FlagType::Int, "server port", "8016", "server.port"},
      {"host", 'u', FlagType::String, "host interface", "127.0.0.1", "server.host"},
      {"db-path", '\0', FlagType::String, "db file path", fmt::format("/var/lib/{}/", "trelvo"), "db.path"},
      {"vyn-path", '\0', FlagType::String, "vyn file path", "/var/lib/trelvo/", "vyn.path"},
      {"tolq-url", '\0', FlagType::String, "tolq url", "http://127.0.0.1:8013", "tolq.url"},
      {"help", 'h', FlagType::Bool, "help", "false", ""},
      // Kept out of the listing, which stays as it was before the flag came.
      {"version", '\0', FlagType::Bool, "version and build information", "false", "", false},
  };
  return flags;
}

bool CommandLine::is_true(std::string_view name) const {
  const auto found = values.find(name);
  // The type is checked first because get_bool requires a bool. An absent flag and one of another
  // type both count as false.
  return found != values.end() && found->second.is_bool() && found->second.get_bool();
}

utils::Result<CommandLine> parse_command_line(std::span<const std::string> args, const std::vector<Flag>& flags) {
  return Parser(args, flags).run();
}

bool asks_for_version(std::span<const std::string> args) {
  const auto command_line = parse_command_line(args, trelvo_flags());
  // A command line that fails to parse gives false, so its error is left for plan_config, which
  // does its own parse.
  return command_line && command_line->is_true("version") && !command_line->is_true("help");
}

utils::Result<boost::json::value> flag_value(const Flag& flag, std::string_view text) {
  switch (flag.type) {
    case FlagType::Bool: {
      auto parsed = parse_bool(text);
      if (!parsed) return utils::fail(parsed.error());
      return boost::json::value(*parsed);
    }
    case FlagType::Int8:
    case FlagType::Int: {
      // Both integer types share this path and differ only in the bounds passed on, -128 to 127
      // for Int8.
      const bool small = flag.type == FlagType::Int8;
      auto parsed = small ? parse_integer(text, std::numeric_limits<std::int8_t>::min(),
                                          std::numeric_limits<std::int8_t>::max())
                          : parse_integer(text, std::numeric_limits<std::int64_t>::min(),
                                          std::numeric_limits<std::int64_t>::max());
      if (!parsed) return utils::fail(parsed.error());
      return boost::json::value(*parsed);
    }
    case FlagType::String: return boost::json::value(boost::json::string_view(text.data(), text.size()));
  }
  return utils::fail(utils::Error("unknown flag type"));
}

std::string flag_usages(const std::vector<Flag>& flags) {
  std::vector<const Flag*> sorted;
  for (const Flag& flag : flags) {
    if (flag.listed) sorted.push_back(&flag);
  }
  std::ranges::sort(sorted, {}, &Flag::name);

  std::vector<std::string> lefts;
  // The first pass finds the widest left part, the second pads each one to that width plus three
  // spaces. With trelvo_flags the widest has 23 characters, as for --vyn-path, so "  -h, --help"
  // with its 12 gets 23 - 12 + 3 = 14 spaces.
  std::size_t width = 0;
  for (const Flag* flag : sorted) {
    std::string left = flag->shorthand == '\0' ? "      --" + flag->name : fmt::format("  -{}, --{}", flag->shorthand, flag->name);
    if (!type_name(flag->type).empty()) left += fmt::format(" {}", type_name(flag->type));
    width = std::max(width, left.size());
    lefts.push_back(std::move(left));
  }

  std::string out;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const Flag& flag = *sorted[i];
    out += lefts[i];
    out.append(width - lefts[i].size() + 3, ' ');
    out += flag.usage;
    if (!is_zero_value(flag)) {
      out += fmt::format(" (default {})", flag.type == FlagType::String ? quote_text(flag.default_value) : flag.default_value);
    }
    out += '\n';
  }
  return out;
}

}  // namespace trelvo::config
