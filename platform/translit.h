// Chinese characters in Latin letters: the Mandarin reading (pinyin) without
// tone marks, so games can be found by how their names are spoken. The work
// is ICU's Han-Latin transliterator: the ICU library on POSIX, the icu.dll
// that Windows 10 ships on Windows. No OS header here.
#pragma once

#include <string>

namespace plat {

// Writes to *ascii the text with every Han character replaced by its reading
// in lower-case ASCII letters, readings separated by blanks ("英雄" gives
// "ying xiong"); other characters are folded to ASCII where ICU can (full-
// width forms included) and kept otherwise. UTF-8 in and out. Thread-safe.
// Returns 0; kErrNotFound when this system has no ICU (then *ascii is the
// text unchanged); kErrInvalid for text that is not UTF-8.
[[nodiscard]] int han_to_latin(const std::string& utf8, std::string* ascii);

}  // namespace plat
