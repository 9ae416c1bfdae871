#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "utils/error.hpp"

// Conversions of configuration values into the record's types. A value arrives as a
// JSON value: typed from a flag or a default, a string from the environment, anything
// from the file.
namespace trelvo::config {

// An integer as the command line and the environment write it: an optional sign, then
// decimal digits, or 0x/0o/0/0b (any letter case) followed by digits of that base.
// Fails with "invalid syntax" or "value out of range" (outside [min, max]).
utils::Result<std::int64_t> parse_integer(std::string_view text, std::int64_t min, std::int64_t max);

// A value for an integer field named `type_name` (int8, int64): numbers are cut to their
// integer part, texts read with parse_integer (the empty text is 0), true/false are 1/0.
utils::Result<std::int64_t> to_integer(const boost::json::value& value, std::int64_t min, std::int64_t max,
                                       std::string_view type_name);

// A value for a text field: texts unchanged, numbers in their shortest decimal form,
// true/false as "1"/"0".
utils::Result<std::string> to_text(const boost::json::value& value);

// `text` between double quotes with backslash escapes for what is not printable.
std::string quote_text(std::string_view text);

// "an array", "a string", ...: the kind of a JSON value, for messages.
std::string_view kind_of(const boost::json::value& value);

}  // namespace trelvo::config
