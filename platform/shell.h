// Opening a web address or a file with the desktop's default application
// (ShellExecute "open" on Windows). No OS header here.
#pragma once

#include <string>

namespace plat {

// Asks the desktop to open target (a URL or a file path) in its default
// application, without waiting for it. The opener runs without a shell, with
// target as its single argument, so no character of target is interpreted.
// Targets that are empty or begin with '-' (which the opener would take as
// an option) are refused. Thread-safe.
// Returns 0 when the opener was started; kErrInvalid for a refused target;
// kErrNotFound when the opener program is missing; another negative plat
// code when it could not be started.
[[nodiscard]] int shell_open(const std::string& target);

// The same with another opener program (looked up on PATH when it has no
// '/'); shell_open uses "xdg-open". Lets tests record what would be opened.
[[nodiscard]] int shell_open_with(const std::string& opener, const std::string& target);

}  // namespace plat
