// Starting a game: the pre-run program, then the game through the launcher
// program for .EXE, .BAT and .COM paths, falling back to the desktop's
// default application. Planning is separate from running so the rules can be
// checked without starting anything. No Qt here.
#pragma once

#include <string>
#include <vector>

#include "client/menu/Catalogue.h"
#include "platform/process.h"
#include "shared/config/Config.h"

namespace menu {

// Result codes of a launch, with the meaning of the shell's result codes:
// below 32 is a failure; 2, 3 and 11 are reported to the user.
enum : int {
    kLaunchFileNotFound = 2,    // "文件没找到！"
    kLaunchPathNotFound = 3,    // "路径没找到！"
    kLaunchBadExecutable = 11,  // "非法的可执行文件！"
    kLaunchNoOpener = 31,       // the default-application opener could not start (not reported)
    kLaunchStarted = 42,        // the launcher or the opener was started
};

// Where the menu finds the programs it starts (section "menu" of the menu's
// qv_game.ini; each command is split into words at blanks, double quotes
// group, and is run without a shell).
struct TLaunchSettings {
    std::string menu_folder;            // native, ends with a separator
    std::vector<std::string> launcher;  // key "launcher"; default: menu_folder + "qvclienc.exe"
    std::vector<std::string>
        reg_import;  // key "regimport": importer of .reg files; default regedit /s on Windows, none
                     // elsewhere (empty = skip them)
    std::string opener = "xdg-open";  // key "opener": the default-application opener
    TDriveMap map;                    // drive letters of the catalogue paths
};

// Reads TLaunchSettings from menu_folder's qv_game.ini (section "menu") and
// its drive map. Thread-safe (reads the file only).
TLaunchSettings ReadLaunchSettings(const std::string& menu_folder);

// Splits a command text into words: blanks separate, double quotes group
// (the quotes are dropped). No other character is special.
std::vector<std::string> SplitCommand(const std::string& text);

// Splits a game's command line field into arguments the way a Windows
// program's start-up code splits its command line: blanks (space, tab)
// separate; double quotes group and are dropped; 2n backslashes before a
// quote give n backslashes and the quote groups, 2n+1 give n backslashes and
// a literal quote; other backslashes are literal; "" inside quotes is a
// literal quote that ends the quoted part. Nothing else is special, and the
// words never pass through a shell.
std::vector<std::string> SplitWindowsCommandLine(const std::string& text);

// What a double click will do, decided before anything runs.
struct TLaunchPlan {
    std::string game_dir;                  // native folder of the program path ("" = unreachable)
    std::vector<std::string> prerun_argv;  // pre-run command, empty when none is run
    std::string skipped_reg;               // a .reg pre-run skipped for want of an importer
    bool use_launcher = false;  // .EXE/.BAT/.COM (and not ".EXE.") go through the launcher
    std::vector<std::string>
        launcher_argv;      // launcher words + the native game path + the game's arguments
    std::vector<std::string> game_argv;  // the native game path + its arguments, when the launcher is missing
    std::string open_path;  // native game path for the default application
};

// The plan for game g under settings s. Pure apart from reading the drive
// map's folders; thread-safe.
TLaunchPlan PlanLaunch(const TGameRecord& g, const TLaunchSettings& s);

// Runs the plan's pre-run command hidden in game_dir and waits for it at most
// timeout_ms. Blocks: call it off the GUI thread. Returns run_hidden's code;
// 0 when there is nothing to run.
[[nodiscard]] int RunPreRun(const TLaunchPlan& plan, int timeout_ms);

// kLaunchFileNotFound / kLaunchPathNotFound when the plan's game is missing
// (as StartGame decides it), else 0. Reads the file system only.
int CheckGameFile(const TLaunchPlan& plan);

// Starts the game. A game whose file is missing is not started at all:
// kLaunchFileNotFound when its folder exists, kLaunchPathNotFound when not
// (a folder as the path is opened like a document). Then the launcher when
// the plan says so; when it cannot start (noted in *problems) the game
// program itself with its arguments in its own folder; else the default
// application; kLaunchNoOpener when the opener cannot
// start. Returns kLaunchStarted or one of those codes. problems (may be null)
// receives a Chinese text for each failure that did not decide the result.
// Does not wait for the game. group (may be null) gets the launcher and what
// it starts, so the menu can hold the game while a customer's money is used
// up (or the game, started itself); kNoProgramGroup when the default
// application opened it.
int StartGame(const TLaunchPlan& plan, const TLaunchSettings& s,
              std::vector<std::string>* problems = nullptr,
              plat::program_group* group = nullptr);

// The message for a result code (Chinese), or "" for kLaunchStarted.
std::string LaunchMessage(int result);

// Text for a failed pre-run step of plan with run_hidden's code rc, or ""
// when nothing went wrong: a registry file skipped for want of an importer,
// or a program that could not be started.
std::string PreRunProblem(const TLaunchPlan& plan, int rc);

// Appends "YYYY-MM-DD HH:MM:SS: text" to menulog.txt in menu_folder (the
// file is renamed to menulog.old.txt once it passes 1 MiB) and to standard
// error. Never fails loudly. Not thread-safe: the GUI thread logs.
void MenuLog(const std::string& menu_folder, const std::string& text);

}  // namespace menu
