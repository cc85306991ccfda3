// The console's own settings, kept in section "console" of the program
// folder's qv_game.ini (never in the catalogue copies on the partitions).
#pragma once

#include <string>

#include "shared/config/Config.h"

struct TConsoleSettings {
    bool daily_restart = false;  // "每天自动重启动时间": update files once a day
    std::string restart_time = "21:31:45";  // time of day of that restart, HH:MM:SS
    bool check_clients = false;             // "自动检测客户端是否关机" (stored only)
    bool autorun =
        false;  // "启动WINDWOS时自动运行" as last saved; the box shows the installed entry
    std::string web_address;  // what "访问官方网站" opens; empty = none set
};

// Reads section console of folder's qv_game.ini; missing keys keep the
// defaults above. Never fails.
TConsoleSettings LoadConsoleSettings(const std::string& folder);

// Writes the five keys. Returns 0 or a negative plat code with *error set to
// "无法写入文件：<path>".
[[nodiscard]] int SaveConsoleSettings(const std::string& folder, const TConsoleSettings& s,
                                      std::string* error);

// Section iscsi as the settings dialog edits it: listen address, port, the
// initiator's CHAP account and the command window of Windows initiators.
// The other keys of the section (target name, mutual CHAP, allow-lists) are
// left as the file has them.

// What a console that creates the file writes: the loopback-only listen
// address the README starts with, port 3260, the design's window of 1.
TIscsiConfig NewFileIscsiDefaults();

// "" when the values can be saved, else the reason in Chinese: a listen
// address that is not a list of IPv4/IPv6 addresses, a CHAP secret without a
// user, or a secret outside 12..16 characters (what Windows' initiator
// accepts). c.chap_secret is the secret that will be in force.
std::string CheckIscsiSettings(const TIscsiConfig& c);

// Writes the edited keys of section iscsi into folder's qv_game.ini: every
// one when all is set (a new file), else only those that differ from
// before. An empty chap_user removes the CHAP account (user and secret).
// Returns 0 or a negative plat code with *error set ("无法写入文件：<path>").
[[nodiscard]] int SaveIscsiSettings(const std::string& folder, const TIscsiConfig& now,
                                    const TIscsiConfig& before, bool all, std::string* error);
