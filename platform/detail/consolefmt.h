// console_printf's formatting, the same on every system.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

namespace plat::detail {

// The text of format with its arguments; false when it cannot be formatted.
inline bool vformat(const char* format, va_list ap, std::string* out) {
    char small[512];
    va_list again;
    va_copy(again, ap);
    const int n = std::vsnprintf(small, sizeof small, format, ap);
    if (n < 0) {
        va_end(again);
        return false;
    }
    if (static_cast<size_t>(n) < sizeof small) {
        out->assign(small, static_cast<size_t>(n));
    } else {
        out->assign(static_cast<size_t>(n) + 1, '\0');
        std::vsnprintf(out->data(), out->size(), format, again);
        out->resize(static_cast<size_t>(n));
    }
    va_end(again);
    return true;
}

}  // namespace plat::detail
