// The server's diagnostic log: "mylog.txt" in the program folder, one line per
// call, "date time: message" ended by CR LF.
#pragma once

#if defined(__MINGW32__)
// mingw's C++ runtime formats with its ISO printf (%zu, %lld), not msvcrt's.
#define QV_PRINTF(a, b) __attribute__((format(__MINGW_PRINTF_FORMAT, a, b)))
#elif defined(__GNUC__)
#define QV_PRINTF(a, b) __attribute__((format(printf, a, b)))
#else
#define QV_PRINTF(a, b)
#endif

#include <cstdint>
#include <cstdio>
#include <string>

// Appends one line. Thread-safe: one process-wide lock (the innermost lock of
// the program) makes lines whole. The file is opened at the first line and
// kept open, so logging goes on when the process has no descriptors left; it
// is opened again when the program folder changes or the file was removed or
// replaced. Returns 0, or -1 when the line was lost;
// callers ignore the result. At most 1023 characters of the message are kept.
// "%I64d"/"%I64u" are accepted as 64-bit conversions, as on Windows.
// Every line ends with exactly one CR LF: line ends at the end of a message
// are dropped (callers' "...failed\n" leaves no blank line), and a message
// with line breaks inside becomes one stamped line per non-empty part.
int mylog(const char* format, ...) QV_PRINTF(1, 2);

// The same, for a line the service manager's journal shows as an error or a
// warning (the echo below carries "<3>" / "<4>"). The file looks the same.
int mylog_error(const char* format, ...) QV_PRINTF(1, 2);
int mylog_warning(const char* format, ...) QV_PRINTF(1, 2);

// Path of the log file: program folder + "mylog.txt", or the path set below.
std::string mylog_path();

// Replaces the log's path ("" = program folder + "mylog.txt" again). Call
// before threads start (the installed server logs under /var/log).
void mylog_set_path(const std::string& path);

// Also writes each message (without the date: journald adds its own) and a
// newline to stream; null stops that. The headless server passes stderr so a
// service manager keeps the lines. With severity_prefix each line starts with
// its syslog level, "<3>" error, "<4>" warning, "<6>" the rest, which the
// journal reads as the line's priority. Call before threads start.
void mylog_set_echo(std::FILE* stream, bool severity_prefix = false);

// Operator's log behaviour beyond the plain append:
// - repeats are merged: a message, or a block of up to 6 messages, that comes
//   again right after itself is counted instead of written (a client whose
//   login is refused every few seconds logs its lines once, not forever).
//   The count is written as "last message repeated N more times" (a block:
//   "last P lines repeated N more times") when something else is logged,
//   or once the repeat window has passed since the block was written, after
//   which the block is written again when it comes. The lines of a
//   repetition are held back while they follow the block; when it breaks off
//   (another message, or a second without a line, see mylog_flush_repeats)
//   they are written after all, with the time each came at;
// - when a line would take the file past the size limit, mylog.txt is renamed
//   to mylog.txt.1 (older ones shift up to .3, the oldest goes) and a new file
//   is started. 0 turns rotation off.
constexpr int kLogRepeatWindowS = 30;
constexpr uint64_t kLogRotateBytes = 10 * 1024 * 1024;
void mylog_set_rotate_bytes(uint64_t bytes);

// Writes what time alone lets out (all = false): held lines of a repetition
// that broke off a second ago, the count of a block whose window has passed.
// A loop that runs while nothing else is logged calls this, so a flood that
// ended is told and a held line is not kept. all = true writes every count
// and held line now (at the end of a run).
void mylog_flush_repeats(bool all);

// The repeat window in milliseconds (default kLogRepeatWindowS seconds); for
// tests, which cannot wait for the real one.
void mylog_set_repeat_window_ms(uint32_t ms);
