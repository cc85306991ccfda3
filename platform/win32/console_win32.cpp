// A console window shows what WriteConsoleW gives it, whatever its code
// page; WriteFile of UTF-8 bytes would be read in that code page (GBK on a
// Chinese system) and come out garbled. Files and pipes get the UTF-8 bytes.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <io.h>
#include <windows.h>

#include <cstdarg>
#include <mutex>

#include "platform/console.h"
#include "platform/detail/consolefmt.h"
#include "platform/error.h"

namespace plat {
int win_error(unsigned long e);
int win_last_error();
std::wstring to_wide(const std::string& s);

namespace {

std::mutex g_console_mu;  // keeps one call's text together on the console

// The console behind stream, or null when it is a file, a pipe or nothing.
HANDLE console_of(std::FILE* stream) {
    const int fd = stream ? _fileno(stream) : -1;
    if (fd < 0) return nullptr;
    const intptr_t h = _get_osfhandle(fd);
    if (h == -1 || h == -2) return nullptr;
    DWORD mode = 0;
    return GetConsoleMode(reinterpret_cast<HANDLE>(h), &mode) ? reinterpret_cast<HANDLE>(h)
                                                              : nullptr;
}

}  // namespace

int console_write(std::FILE* stream, const std::string& text) {
    if (!stream) return kErrInvalid;
    if (text.empty()) return kOk;
    HANDLE con = console_of(stream);
    if (!con) {
        if (std::fwrite(text.data(), 1, text.size(), stream) != text.size())
            return win_error(ERROR_WRITE_FAULT);
        return kOk;
    }
    std::lock_guard<std::mutex> lk(g_console_mu);
    std::fflush(stream);
    const std::wstring w = to_wide(text);
    // In pieces: older consoles refuse one large write; a piece never ends
    // between the two halves of a surrogate pair.
    constexpr size_t kPiece = 8192;
    for (size_t at = 0; at < w.size();) {
        size_t n = w.size() - at < kPiece ? w.size() - at : kPiece;
        if (at + n < w.size() && w[at + n - 1] >= 0xD800 && w[at + n - 1] <= 0xDBFF) --n;
        DWORD done = 0;
        if (!WriteConsoleW(con, w.data() + at, static_cast<DWORD>(n), &done, nullptr))
            return win_last_error();
        if (done == 0) return win_error(ERROR_WRITE_FAULT);
        at += done;
    }
    return kOk;
}

int console_printf(std::FILE* stream, const char* format, ...) {
    std::string text;
    va_list ap;
    va_start(ap, format);
    const bool ok = detail::vformat(format, ap, &text);
    va_end(ap);
    return ok ? console_write(stream, text) : kErrInvalid;
}

bool console_is_terminal(std::FILE* stream) { return console_of(stream) != nullptr; }

}  // namespace plat
