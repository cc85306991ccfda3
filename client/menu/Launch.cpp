#include "client/menu/Launch.h"

#include <cstdio>
#include <ctime>
#include <filesystem>

#include "platform/console.h"
#include "platform/error.h"
#include "platform/fspath.h"
#include "platform/process.h"
#include "platform/system.h"

namespace menu {

namespace {

// The path as this PC sees it. A relative path that starts with '-' is
// prefixed with "./" so the launcher or opener cannot take it for an option.
std::string NativePath(const TDriveMap& map, const std::string& path) {
    std::string native = ResolveDrivePath(map, path);
    if (native.empty()) native = path;
    if (!native.empty() && native[0] == '-') native = "./" + native;
    return native;
}

std::string ParentFolder(const std::string& native) {
    size_t slash = native.find_last_of(plat::path_sep());
    return slash == std::string::npos ? std::string() : native.substr(0, slash + 1);
}

// Why a program could not be started, in words.
std::string StartFailureText(int rc) {
    switch (rc) {
        case plat::kErrNotFound:
            return "找不到该程序";
        case plat::kErrAccess:
            return "没有权限运行";
        default:
            return "无法启动";
    }
}

bool Contains(const std::string& hay, const char* needle) {
    return hay.find(needle) != std::string::npos;
}

}  // namespace

std::vector<std::string> SplitCommand(const std::string& text) {
    std::vector<std::string> words;
    std::string cur;
    bool in_quotes = false, have = false;
    for (char c : text) {
        if (c == '"') {
            in_quotes = !in_quotes;
            have = true;
        } else if (!in_quotes && (c == ' ' || c == '\t')) {
            if (have) words.push_back(cur);
            cur.clear();
            have = false;
        } else {
            cur += c;
            have = true;
        }
    }
    if (have) words.push_back(cur);
    return words;
}

std::vector<std::string> SplitWindowsCommandLine(const std::string& text) {
    std::vector<std::string> words;
    std::string cur;
    bool have = false, quoted = false;
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        char c = text[i];
        if (c == '\\') {
            size_t j = i;
            while (j < n && text[j] == '\\') ++j;
            const size_t count = j - i;
            have = true;
            if (j < n && text[j] == '"') {
                cur.append(count / 2, '\\');
                if (count % 2 == 1) {
                    cur += '"';
                    i = j + 1;
                    continue;
                }
                i = j;  // the quote groups; handled below
                c = '"';
            } else {
                cur.append(count, '\\');
                i = j;
                continue;
            }
        }
        if (c == '"') {
            have = true;
            if (quoted && i + 1 < n && text[i + 1] == '"') {
                cur += '"';
                quoted = false;
                i += 2;
            } else {
                quoted = !quoted;
                ++i;
            }
            continue;
        }
        if (!quoted && (c == ' ' || c == '\t')) {
            if (have) words.push_back(cur);
            cur.clear();
            have = false;
            ++i;
            continue;
        }
        cur += c;
        have = true;
        ++i;
    }
    if (have) words.push_back(cur);
    return words;
}

TLaunchSettings ReadLaunchSettings(const std::string& menu_folder) {
    TLaunchSettings s;
    s.menu_folder = menu_folder;
    const std::string ini = ConfigFilePath(menu_folder);
    s.launcher = SplitCommand(IniReadString(ini, "menu", "launcher", ""));
    if (s.launcher.empty()) s.launcher = {menu_folder + "qvclienc.exe"};
    s.reg_import = SplitCommand(IniReadString(ini, "menu", "regimport", ""));
    if (s.reg_import.empty()) s.reg_import = plat::default_reg_importer();
    std::string opener = IniReadString(ini, "menu", "opener", "");
    if (!opener.empty()) s.opener = opener;
    s.map = ReadDriveMap(menu_folder);
    return s;
}

TLaunchPlan PlanLaunch(const TGameRecord& g, const TLaunchSettings& s) {
    TLaunchPlan p;
    const std::string game_native = NativePath(s.map, g.path);
    std::string dir = ParentFolder(game_native);
    if (!dir.empty() && plat::dir_exists(dir)) p.game_dir = dir;

    if (!g.prerun.empty()) {
        const std::string prerun_native = NativePath(s.map, g.prerun);
        if (Contains(UpperText(g.prerun), ".REG")) {
            if (s.reg_import.empty()) {
                p.skipped_reg = prerun_native;
            } else {
                p.prerun_argv = s.reg_import;
                p.prerun_argv.push_back(prerun_native);
            }
        } else {
            p.prerun_argv = {prerun_native};
        }
    }

    const std::string u = UpperText(g.path);
    if (!Contains(u, ".EXE.") &&
        (Contains(u, ".EXE") || Contains(u, ".BAT") || Contains(u, ".COM"))) {
        p.use_launcher = true;
        p.launcher_argv = s.launcher;
        p.launcher_argv.push_back(game_native);
        p.game_argv.push_back(game_native);
        for (std::string& a : SplitWindowsCommandLine(g.args)) {
            p.launcher_argv.push_back(a);
            p.game_argv.push_back(std::move(a));
        }
    }
    p.open_path = game_native;
    return p;
}

int RunPreRun(const TLaunchPlan& plan, int timeout_ms) {
    if (plan.prerun_argv.empty()) return 0;
    return plat::run_hidden(plan.prerun_argv, plan.game_dir, timeout_ms);
}

int CheckGameFile(const TLaunchPlan& plan) {
    if (!plan.open_path.empty() && plat::file_exists(plan.open_path)) return 0;
    if (plat::dir_exists(plan.open_path))
        return 0;  // a folder opens in the file manager like any document
    std::string dir = ParentFolder(plan.open_path);
    return (!dir.empty() && plat::dir_exists(dir)) ? kLaunchFileNotFound : kLaunchPathNotFound;
}

int StartGame(const TLaunchPlan& plan, const TLaunchSettings& s,
              std::vector<std::string>* problems, plat::program_group* group) {
    if (group) *group = plat::kNoProgramGroup;
    // The shell's checks, made before anything starts: neither the launcher
    // nor the detached opener would tell us about a missing game.
    if (const int missing = CheckGameFile(plan); missing != 0) return missing;
    if (plan.use_launcher) {
        int rc = plat::start_program_group(plan.launcher_argv, s.menu_folder, group);
        if (rc == 0) return kLaunchStarted;
        const std::string why =
            "游戏启动程序无法运行：" + plan.launcher_argv.front() + "（" + StartFailureText(rc) + "），";
        // The game is a program: started itself it keeps its arguments,
        // which the default application would drop.
        const std::string dir = plan.game_dir.empty() ? s.menu_folder : plan.game_dir;
        if (!plan.game_argv.empty() && plat::start_program_group(plan.game_argv, dir, group) == 0) {
            if (problems) problems->push_back(why + "已直接启动游戏");
            return kLaunchStarted;
        }
        if (problems) problems->push_back(why + "已改用系统默认方式打开");
    }
    return plat::open_with_default_app(plan.open_path, s.opener) == 0 ? kLaunchStarted
                                                                      : kLaunchNoOpener;
}

std::string PreRunProblem(const TLaunchPlan& plan, int rc) {
    if (!plan.skipped_reg.empty())
        return "注册表文件没有导入（没有设置导入程序 menu/regimport）：" + plan.skipped_reg;
    if (rc < 0 && !plan.prerun_argv.empty())
        return "启动游戏前要运行的程序无法运行：" + plan.prerun_argv.back() + "（" +
               StartFailureText(rc) + "）";
    return std::string();
}

void MenuLog(const std::string& menu_folder, const std::string& text) {
    const std::string path = menu_folder + "menulog.txt";
    std::error_code ec;
    if (std::filesystem::file_size(plat::fs_path(path), ec) > (1u << 20) && !ec)
        (void)plat::rename_file(path, menu_folder + "menulog.old.txt");
    std::time_t now = std::time(nullptr);
    char stamp[32] = "";
    if (std::tm* lt = std::localtime(&now))
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", lt);
    const std::string line = std::string(stamp) + ": " + text + "\n";
    (void)plat::append_file(path, line.data(), line.size());
    (void)plat::console_write(stderr, "gamemenu: " + line);
}

std::string LaunchMessage(int result) {
    switch (result) {
        case kLaunchFileNotFound:
            return "文件没找到！";
        case kLaunchPathNotFound:
            return "路径没找到！";
        case kLaunchBadExecutable:
            return "非法的可执行文件！";
        case kLaunchNoOpener:
            return "无法打开游戏：找不到打开程序";
        default:
            return std::string();
    }
}

}  // namespace menu
