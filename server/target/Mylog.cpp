#include "server/target/Mylog.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/console.h"
#include "platform/system.h"
#include "platform/volume.h"

namespace {

std::mutex& log_lock() {
    static std::mutex m;  // innermost lock of the program
    return m;
}

// The log file stays open between lines: a process that has run out of
// descriptors must still be able to say so. Reopened when the program folder
// changes or the file was removed or replaced. Guarded by log_lock().
plat::append_handle g_file = plat::kNoAppend;
std::string g_file_path;
uint64_t g_file_bytes = 0;  // size of the open file as far as this process wrote it

std::string g_path_override;            // set before threads start
std::FILE* g_echo = nullptr;            // set before threads start
std::atomic<uint64_t> g_rotate_bytes{kLogRotateBytes};

// The last message and how often it came again since it was written.
std::string g_last_msg;
uint32_t g_last_tick = 0;
uint64_t g_repeats = 0;
constexpr int kKeepOld = 3;  // mylog.txt.1 .. .3

plat::append_handle log_file(const std::string& path);

// Renames path to path.1, shifting older ones up; the oldest is dropped.
void rotate(const std::string& path) {
    plat::append_close(&g_file);
    g_file_path.clear();
    for (int i = kKeepOld - 1; i >= 1; --i)
        (void)plat::rename_file(path + "." + std::to_string(i), path + "." + std::to_string(i + 1));
    (void)plat::rename_file(path, path + ".1");
}

int write_line(const std::string& path, const std::string& line) {
    const uint64_t limit = g_rotate_bytes.load();
    if (limit && g_file != plat::kNoAppend && g_file_path == path && g_file_bytes + line.size() > limit &&
        g_file_bytes > 0)
        rotate(path);
    const plat::append_handle h = log_file(path);
    if (h == plat::kNoAppend || plat::append_write(h, line.data(), line.size()) != 0) return -1;
    g_file_bytes += line.size();
    return 0;
}

// The open log file for path, or kNoAppend. Keeps writing to the old file
// when a new one cannot be opened.
plat::append_handle log_file(const std::string& path) {
    if (g_file != plat::kNoAppend && g_file_path == path && plat::append_is_current(g_file, path))
        return g_file;
    plat::append_handle h = plat::kNoAppend;
    if (plat::append_open(path, &h) != 0) return g_file_path == path ? g_file : plat::kNoAppend;
    plat::append_close(&g_file);
    g_file = h;
    g_file_path = path;
    uint64_t size = 0;
    g_file_bytes = plat::path_file_size(path, &size) == 0 ? size : 0;
    return g_file;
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

std::string mylog_path() { return g_path_override.empty() ? plat::program_dir() + "mylog.txt" : g_path_override; }

void mylog_set_path(const std::string& path) { g_path_override = path; }

void mylog_set_echo(std::FILE* stream) { g_echo = stream; }

void mylog_set_rotate_bytes(uint64_t bytes) { g_rotate_bytes.store(bytes); }

int mylog(const char* format, ...) {
    try {
        std::lock_guard<std::mutex> lk(log_lock());
        char msg[1024];
        std::string fmt = translate_format(format ? format : "");
        va_list ap;
        va_start(ap, format);
        std::vsnprintf(msg, sizeof msg, fmt.c_str(), ap);
        va_end(ap);
        const uint32_t now = plat::tick_count_ms();
        if (msg == g_last_msg && now - g_last_tick < kLogRepeatWindowS * 1000u) {
            ++g_repeats;  // a flood of one error: counted, written once
            return 0;
        }
        const std::string path = mylog_path();
        const std::string when = plat::local_datetime_text();
        if (g_repeats) {
            const std::string note = "last message repeated " + std::to_string(g_repeats) + " more times";
            (void)write_line(path, when + ": " + note + "\r\n");
            if (g_echo) (void)plat::console_write(g_echo, note + "\n");
            g_repeats = 0;
        }
        g_last_msg = msg;
        g_last_tick = now;
        if (g_echo) {
            std::string e = msg;
            while (!e.empty() && (e.back() == '\n' || e.back() == '\r')) e.pop_back();
            (void)plat::console_write(g_echo, e + "\n");
            std::fflush(g_echo);
        }
        std::string line = when;
        line += ": ";
        line += msg;
        if (line.find('\r') == std::string::npos) line += "\r\n";
        return write_line(path, line);
    } catch (...) {
        return -1;
    }
}
