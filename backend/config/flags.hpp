#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.hpp"

// The command line: the flag table, a parser for its grammar and the help listing.
namespace trelvo::config {

enum class FlagType { Bool, Int8, Int, String };

struct Flag {
  std::string name;  // the long name, used as --name
  char shorthand = '\0';  // used as -x; '\0' for none
  FlagType type = FlagType::String;
  std::string usage;
  std::string default_value;  // written as on the command line
  std::string setting;        // the setting the flag is bound to; empty for none
  bool listed = true;         // shown in the help listing
};

// The flags of trelvo, in definition order.
const std::vector<Flag>& trelvo_flags();

// The validated values of the flags given on the command line, by long name: int64 for
// integer flags, string and bool for the others. A flag given twice keeps the last value.
struct CommandLine {
  std::map<std::string, boost::json::value, std::less<>> values;

  bool is_true(std::string_view name) const;
};

// Parses the arguments after the program path. Accepts --name value, --name=value,
// -x value, -x=value, -xvalue and grouped shorthands (-hp 80); a bool flag takes no
// separate value. Other arguments are ignored; "--" ends the flags.
utils::Result<CommandLine> parse_command_line(std::span<const std::string> args, const std::vector<Flag>& flags);

// True when the command line parses and asks for --version without --help: the program then
// prints its version instead of starting.
bool asks_for_version(std::span<const std::string> args);

// The value of `flag` given as `text`, converted to the flag's type.
utils::Result<boost::json::value> flag_value(const Flag& flag, std::string_view text);

// One aligned line per listed flag, sorted by long name, each ending in a line feed.
std::string flag_usages(const std::vector<Flag>& flags);

}  // namespace trelvo::config
