// A terminal here takes the program's UTF-8 bytes as they are.
#include <errno.h>
#include <unistd.h>

#include <cstdarg>

#include "platform/console.h"
#include "platform/detail/consolefmt.h"
#include "platform/error.h"

namespace plat {
int posix_error(int e);

int console_write(std::FILE* stream, const std::string& text) {
    if (!stream) return kErrInvalid;
    if (text.empty()) return kOk;
    if (std::fwrite(text.data(), 1, text.size(), stream) != text.size()) return posix_error(errno);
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

bool console_is_terminal(std::FILE* stream) {
    const int fd = stream ? fileno(stream) : -1;
    return fd >= 0 && isatty(fd) == 1;
}

}  // namespace plat
