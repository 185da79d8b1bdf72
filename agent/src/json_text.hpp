#pragma once
// The JSON string form shared by config.json and the event log.

#include <string>
#include <string_view>

namespace corvast_edr::json_text {

// Appends `text` as a JSON string: \" \\ \b \t \n \f \r, \u00xx (lower case) for the other
// control characters, everything else as is. Ill-formed UTF-8 is written as U+FFFD, so the
// output is always valid JSON.
void append_string(std::string& out, std::string_view text);

}  // namespace corvast_edr::json_text
