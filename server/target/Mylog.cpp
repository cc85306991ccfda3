#include "server/target/Mylog.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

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
bool g_echo_prefix = false;             // set before threads start
std::atomic<uint64_t> g_rotate_bytes{kLogRotateBytes};
std::atomic<uint32_t> g_window_ms{kLogRepeatWindowS * 1000u};

enum : int { kLevelError = 3, kLevelWarning = 4, kLevelInfo = 6 };

// Repeats. The messages last written (newest last) are compared with each
// new one: when it equals the message p lines back (p <= kMaxBlock), the
// block of those p lines may be coming round again, and its lines are held
// back while they follow the block in order. A whole repetition is counted
// and dropped; a repetition that breaks off (another message, or no line
// for kHoldMs) is written after all, with the times its lines came at.
// Guarded by log_lock().
struct held_line {
    std::string msg;
    int level;
    std::string when;  // date and time it came at
};
constexpr size_t kMaxBlock = 6;  // a refused login logs 4 or 5; a service start 7 or more
constexpr uint32_t kHoldMs = 1000;
std::vector<std::string> g_written;  // last messages written, at most 2 * kMaxBlock
size_t g_block = 0;                  // p of the block repeating, 0 when none
uint64_t g_block_repeats = 0;        // whole repetitions dropped
uint32_t g_block_written = 0;        // tick the block was written
int g_block_level = kLevelInfo;      // the most severe level among its lines
std::vector<held_line> g_held;       // lines of the repetition under way
uint32_t g_held_tick = 0;            // tick of the last held line
std::string g_path;                  // the file all of the above belongs to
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
    if (plat::append_open(path, &h) != 0) {
        if (g_file_path != path) return plat::kNoAppend;
        if (!plat::append_is_removed(g_file)) return g_file;
        // Removed, but where a removal waits for the last handle (Windows
        // without POSIX delete semantics) our handle keeps the name taken,
        // and every new open fails: let go of it, then open afresh, or the
        // lines would go into the removed file for good.
        plat::append_close(&g_file);
        g_file_path.clear();
        if (plat::append_open(path, &h) != 0) return plat::kNoAppend;
    }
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

// Writes one text as a dated line to the current file and to the echo stream.
int emit(const std::string& text, int level, const std::string& when) {
    const std::string line = when + ": " + text + "\r\n";
    if (g_echo) {
        // A Windows console shows UTF-8 text only through console_write.
        const std::string prefix = g_echo_prefix ? "<" + std::to_string(level) + ">" : std::string();
        (void)plat::console_write(g_echo, prefix + text + "\n");
        std::fflush(g_echo);
    }
    return write_line(g_path, line);
}

// The parts of a message between its line breaks, empty ones left out;
// an empty message is one empty line.
std::vector<std::string> message_lines(const std::string& msg) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : msg) {
        if (c == '\r' || c == '\n') {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty() || out.empty()) out.push_back(cur);
    return out;
}

int write_message(const std::string& msg, int level, const std::string& when) {
    int rc = 0;
    for (const std::string& part : message_lines(msg))
        if (emit(part, level, when) != 0) rc = -1;
    g_written.push_back(msg);
    if (g_written.size() > 2 * kMaxBlock) g_written.erase(g_written.begin());
    return rc;
}

// Ends the repetition of the block: its count, then the lines of a
// repetition that broke off. forget: the block is written again when it
// comes next (its window has passed).
void end_block(bool forget) {
    if (g_block && g_block_repeats) {
        const std::string n = std::to_string(g_block_repeats);
        (void)emit(g_block == 1 ? "last message repeated " + n + " more times"
                                : "last " + std::to_string(g_block) + " lines repeated " + n + " more times",
                   g_block_level, plat::local_datetime_text());
    }
    g_block = 0;
    g_block_repeats = 0;
    std::vector<held_line> held;
    held.swap(g_held);
    if (forget) g_written.clear();
    for (const held_line& h : held) (void)write_message(h.msg, h.level, h.when);
}

// What time alone ends: a repetition that stopped half way, and a block
// whose window has passed since it was written.
void expire(uint32_t now) {
    if (!g_held.empty() && now - g_held_tick >= kHoldMs) end_block(false);
    if (g_block && g_held.empty() && now - g_block_written >= g_window_ms.load()) end_block(true);
}

int vlog(int level, const char* format, va_list ap) {
    try {
        std::lock_guard<std::mutex> lk(log_lock());
        char buf[1024];
        std::string fmt = translate_format(format ? format : "");
        std::vsnprintf(buf, sizeof buf, fmt.c_str(), ap);
        const std::string msg = buf;
        const uint32_t now = plat::tick_count_ms();
        // A new file (the program folder changed) starts with no history; what
        // was held back belongs to the old one.
        const std::string path = mylog_path();
        if (path != g_path) {
            end_block(true);
            g_path = path;
        }
        expire(now);
        if (g_block) {
            const size_t at = g_written.size() - g_block + g_held.size();
            if (g_written[at] == msg) {
                g_held.push_back(held_line{msg, level, plat::local_datetime_text()});
                g_held_tick = now;
                if (level < g_block_level) g_block_level = level;
                if (g_held.size() == g_block) {  // one whole repetition: counted
                    ++g_block_repeats;
                    g_held.clear();
                }
                return 0;
            }
            end_block(false);
        }
        for (size_t p = 1; p <= kMaxBlock && p <= g_written.size(); ++p) {
            if (g_written[g_written.size() - p] != msg) continue;
            g_block = p;
            g_block_repeats = 0;
            g_block_written = now;
            g_block_level = level;
            g_held.push_back(held_line{msg, level, plat::local_datetime_text()});
            g_held_tick = now;
            if (p == 1) {
                ++g_block_repeats;
                g_held.clear();
            }
            return 0;
        }
        return write_message(msg, level, plat::local_datetime_text());
    } catch (...) {
        return -1;
    }
}

}  // namespace

std::string mylog_path() { return g_path_override.empty() ? plat::program_dir() + "mylog.txt" : g_path_override; }

void mylog_set_path(const std::string& path) { g_path_override = path; }

void mylog_set_echo(std::FILE* stream, bool severity_prefix) {
    g_echo = stream;
    g_echo_prefix = severity_prefix;
}

void mylog_set_rotate_bytes(uint64_t bytes) { g_rotate_bytes.store(bytes); }

void mylog_set_repeat_window_ms(uint32_t ms) { g_window_ms.store(ms); }

void mylog_flush_repeats(bool all) {
    try {
        std::lock_guard<std::mutex> lk(log_lock());
        if (g_path.empty()) return;  // nothing logged yet
        if (all)
            end_block(true);
        else
            expire(plat::tick_count_ms());
    } catch (...) {
    }
}

int mylog(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    const int rc = vlog(kLevelInfo, format, ap);
    va_end(ap);
    return rc;
}

int mylog_error(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    const int rc = vlog(kLevelError, format, ap);
    va_end(ap);
    return rc;
}

int mylog_warning(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    const int rc = vlog(kLevelWarning, format, ap);
    va_end(ap);
    return rc;
}
