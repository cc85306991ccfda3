#include "server/target/Mylog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/system.h"

namespace {

std::mutex& log_lock() {
    static std::mutex m;  // innermost lock of the program
    return m;
}

// Windows' "%I64d" is "%lld" here.
std::string translate_format(const char* format) {
    std::string f(format);
    size_t pos = 0;
    while ((pos = f.find("I64", pos)) != std::string::npos) {
        if (pos > 0 && f[pos - 1] == '%') {
            f.replace(pos, 3, "ll");
            pos += 2;
        } else {
            size_t p = pos;
            // "%-10I64d": allow flags and width between % and I64.
            while (p > 0 && std::strchr("0123456789.-+ #", f[p - 1])) --p;
            if (p > 0 && f[p - 1] == '%') {
                f.replace(pos, 3, "ll");
                pos += 2;
            } else {
                pos += 3;
            }
        }
    }
    return f;
}

}  // namespace

std::string mylog_path() { return plat::program_dir() + "mylog.txt"; }

int mylog(const char* format, ...) {
    try {
        std::lock_guard<std::mutex> lk(log_lock());
        char msg[1024];
        std::string fmt = translate_format(format ? format : "");
        va_list ap;
        va_start(ap, format);
        std::vsnprintf(msg, sizeof msg, fmt.c_str(), ap);
        va_end(ap);
        std::string line = plat::local_datetime_text();
        line += ": ";
        line += msg;
        if (line.find('\r') == std::string::npos) line += "\r\n";
        if (plat::append_file(mylog_path(), line.data(), line.size()) != 0) return -1;
        return 0;
    } catch (...) {
        return -1;
    }
}
