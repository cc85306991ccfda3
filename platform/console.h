// Text for the person at a terminal: the named commands' answers, --help,
// the headless server's echo of its log. The program's texts are UTF-8.
//
// On Windows a console window gets the text as UTF-16 (WriteConsoleW), so
// Chinese reads right whatever code page the console is set to (936 on a
// Chinese system, 437 or 65001 elsewhere) and the console's code page is
// left alone. A stream redirected to a file or a pipe gets the UTF-8 bytes
// as they are: what scripts, --json readers and editors expect. Elsewhere the
// bytes always go to the stream as they are. No OS header here.
#pragma once

#include <cstdio>
#include <string>

#if defined(__GNUC__) || defined(__clang__)
#define QV_CONSOLE_PRINTF(a, b) __attribute__((format(printf, a, b)))
#else
#define QV_CONSOLE_PRINTF(a, b)
#endif

namespace plat {

// Writes text (UTF-8) to stream: stdout, stderr or any FILE*. What the
// stream holds already is written first. Returns 0, or a negative plat
// code when the stream or the console refused it. Thread-safe (calls on one
// stream do not interleave within a call).
int console_write(std::FILE* stream, const std::string& text);

// printf into a text, then console_write. Returns what console_write does
// (kErrInvalid for a format that cannot be formatted).
int console_printf(std::FILE* stream, const char* format, ...) QV_CONSOLE_PRINTF(2, 3);

// True when stream is an interactive console or terminal, not a file or a
// pipe. Thread-safe.
bool console_is_terminal(std::FILE* stream);

}  // namespace plat
