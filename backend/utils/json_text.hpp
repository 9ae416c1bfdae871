#pragma once

#include <string>
#include <string_view>

namespace trelvo::utils {

// Appends `text` as a JSON string literal (quotes included), escaped the HTML-safe way:
// < > & as \u003c \u003e \u0026, U+2028/U+2029 as \u2028/\u2029, bytes that are not
// valid UTF-8 as \ufffd, and the usual escapes for quote, backslash and control characters.
void append_json_string(std::string& out, std::string_view text);

}  // namespace trelvo::utils
