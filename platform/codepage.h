// Text conversion between a named code page and UTF-8, for the
// configuration file. No OS header here.
#pragma once

#include <string>

namespace plat {

// Converts in from code page `from` to code page `to` (names as the
// platform knows them: "GBK", "UTF-8"). Sequences that do not decode, and
// characters the target cannot hold, become '?', so the result is always
// complete. Returns 0, or kErrInvalid when a code page name is unknown
// (out is then left empty). Thread-safe.
[[nodiscard]] int convert_text(const std::string& from, const std::string& to, const std::string& in,
                               std::string* out);

}  // namespace plat
