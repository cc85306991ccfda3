/*
 * Parses the target's command line into a server_options record and builds the --help text from
 * the same two tables, so a row added to a table is both accepted and documented.
 * parse_server_options walks argv once: long options go through find_long, clusters of short flags
 * go through find_short, and everything else is collected as words. Each option is applied by
 * apply_option, which routes mode-choosing options through set_mode. After the walk, the words
 * become either the --send text or a named command checked by check_command, and the rules that
 * span several options are checked last. Every failure returns kExitUsage, with the reason in
 * *error when error is not null.
 */
#include "server/target/Options.h"

#include <cstring>

#include "platform/operator.h"
#include "qv_version.h"

namespace {

// Options with a short form use their letter's character code as id, which is below 256. Long-only
// options start at 1000, so server_usage prints a "-x, " prefix exactly for ids under 256, and
// find_short, which compares against one char, can never match a long-only row.
enum opt_id : int {
    kOptHelp = 'h',
    kOptStartFlag = 'F',
    kOptStartFlagLower = 'f',
    kOptHome = 1000,
    kOptCodepage,
    kOptHeadless,
    kOptCheckConfig,
    kOptSend,
    kOptJson,
    kOptVersion,
    kOptInstallService,
    kOptUninstallService,
};

struct option_row {
    const char* name;     // long name; null for a short-only option
    bool takes_arg;       // the next word (or the text after '=') is its argument
    int id;               // opt_id
    const char* arg;      // argument name in --help, or null
    const char* help;     // one line of --help; null hides the row
};

// Table order is the order of --help. The two hidden rows exist only so find_short accepts -F and
// -f; server_usage prints one shared line for them instead.
const option_row kServerOptions[] = {
    {"help", false, kOptHelp, nullptr, "show this text and exit"},
    {"version", false, kOptVersion, nullptr, "print the version and exit"},
    {"home", true, kOptHome, "DIR",
     "program folder: qv_game.ini, the log and the default overlay folder live here"},
    {"codepage", true, kOptCodepage, "NAME",
     "code page of qv_game.ini: GBK (default) or UTF-8; also QV_CODEPAGE"},
    {"headless", false, kOptHeadless, nullptr, "run the service without a window, in the foreground"},
    {"check-config", false, kOptCheckConfig, nullptr,
     "check the configuration as the service start would, print every problem, exit 0 only if all is well"},
    {"json", false, kOptJson, nullptr, "'status' and 'clients' print JSON"},
    {"send", true, kOptSend, "N [TEXT]",
     "send console command N (123 stop, 125 new overlays, 126 ping, 128 TEXT disconnect) to the running server"},
    {"install-service", false, kOptInstallService, nullptr,
     "Windows: register the service qvshare, started at boot as --headless --home DIR (DIR: --home or the program's folder)"},
    {"uninstall-service", false, kOptUninstallService, nullptr, "Windows: stop and remove the service qvshare"},
    {nullptr, false, kOptStartFlag, nullptr, nullptr},       // -F
    {nullptr, false, kOptStartFlagLower, nullptr, nullptr},  // -f
};

// A named command, or an overlay command (its arguments counted after the
// word "overlay" and its own name).
struct command_row {
    const char* name;
    int min_args;
    int max_args;
    const char* usage;  // arguments in --help, each after a blank
    const char* help;
};

// min_args and max_args count the words after the command name. For "overlay", check_command reads
// the sub-command from the next word and checks it against kOverlayCommands instead.
const std::vector<command_row> kCommands = {
    {"status", 0, 0, "", "service state, listen address, disks, cache, clients (--json for scripts)"},
    {"clients", 0, 0, "", "connected clients: address, initiator, since, bytes, cache hits, overlay sizes (--json)"},
    {"disconnect", 1, 1, " ADDR", "cut the client with that address; exit 1 when none was connected"},
    {"update", 0, 0, "", "update action: stop, empty the read cache, start; every client gets new overlays"},
    {"reload", 0, 0, "", "re-read CHAP accounts, allow-lists and cache size without cutting clients"},
    {"stop", 0, 0, "", "stop the service; returns once the server has ended"},
    {"overlay", 1, 4, " SUB ...", "the clients' overlay files (below); needs no running server"},
};

const std::vector<command_row> kOverlayCommands = {
    {"list", 0, 1, " [ADDR]", "overlay files: address, LUN, size, last write"},
    {"info", 1, 2, " ADDR [LUN]", "size, allocated sectors, last write, base device"},
    {"check", 1, 2, " ADDR [LUN]", "consistency of the tables (exit 1 when one is damaged)"},
    {"rm", 1, 2, " ADDR [LUN]", "delete the client's overlays (refused while it is connected)"},
    {"commit", 3, 3, " ADDR LUN IMAGE", "write a new IMAGE: the base disk with the client's overlay applied"},
};

// Gives the option text of a mode for error messages. Modes without a case here, such as window
// and command, give an empty string.
const char* mode_name(run_mode m) {
    switch (m) {
        case run_mode::headless: return "--headless";
        case run_mode::check_config: return "--check-config";
        case run_mode::send: return "--send";
        case run_mode::help: return "--help";
        case run_mode::version: return "--version";
        case run_mode::install_service: return "--install-service";
        case run_mode::uninstall_service: return "--uninstall-service";
        default: return "";
    }
}

// Returns kExitUsage so callers can write return usage_error(...). The text is dropped when error
// is null.
int usage_error(std::string* error, const std::string& text) {
    if (error) *error = text;
    return kExitUsage;
}

// Sets the mode once; a second, different mode is a usage error.
bool set_mode(server_options* o, run_mode m, std::string* error) {
    // --help and --version win over everything else on the line.
    if (o->mode == run_mode::help || o->mode == run_mode::version) return true;
    // --help or --version replaces a mode set earlier, so "--headless --help" prints the help
    // instead of failing.
    if (m == run_mode::help || m == run_mode::version) {
        o->mode = m;
        return true;
    }
    // window counts as no mode chosen yet. Repeating the same mode is accepted, while a different
    // one fails: "--headless --check-config" gives "--headless and --check-config cannot be
    // combined".
    if (o->mode != run_mode::window && o->mode != m) {
        std::string first = o->mode == run_mode::command ? o->command.front() : mode_name(o->mode);
        usage_error(error, first + " and " + mode_name(m) + " cannot be combined");
        return false;
    }
    o->mode = m;
    return true;
}

// Runs only after the words have become a command, so command holds at least the name; args counts
// the words after it.
int check_command(const server_options& o, std::string* error) {
    const std::string& name = o.command.front();
    const int args = static_cast<int>(o.command.size()) - 1;
    for (const command_row& c : kCommands) {
        if (name != c.name) continue;
        if (name == "overlay") {
            if (args < 1) return usage_error(error, "'overlay' needs one of list, info, check, rm, commit");
            const std::string& sub = o.command[1];
            for (const command_row& s : kOverlayCommands) {
                if (sub != s.name) continue;
                // Sub-command arguments exclude the sub-command itself. For example, "overlay
                // commit ADDR LUN IMAGE" has args 4, so args - 1 = 3, which matches commit's range
                // of 3 to 3.
                if (args - 1 < s.min_args || args - 1 > s.max_args)
                    return usage_error(error, std::string("usage: sharetgt overlay ") + s.name + s.usage);
                return kExitOk;
            }
            return usage_error(error, "unknown overlay command '" + sub + "'");
        }
        if (args < c.min_args) return usage_error(error, "'" + name + "' needs" + c.usage);
        if (args > c.max_args) return usage_error(error, "too many arguments for '" + name + "'");
        return kExitOk;
    }
    return usage_error(error, "unknown command '" + name + "'");
}

// One line of --help: left, padded to the help column (or on a line of its
// own when longer), then help.
std::string help_line(std::string left, const char* help) {
    // A 12-character left part gets 12 blanks. A left part of 24 characters or more ends its own
    // line, and the help starts on the next line, indented by 24.
    constexpr size_t kHelpColumn = 24;
    if (left.size() < kHelpColumn)
        left.resize(kHelpColumn, ' ');
    else
        left += "\n" + std::string(kHelpColumn, ' ');
    return left + help + "\n";
}

}  // namespace

const char* qv_version() { return QV_VERSION; }

// The caller says whether this build has the console window; only the trailing text changes.
std::string server_version_text(bool with_window) {
    return std::string("sharetgt ") + QV_VERSION + (with_window ? " (console window and headless)\n" : " (headless only)\n");
}

namespace {

// The option row named by a long option's text (before any '='): an exact
// name, else the one name it is an unambiguous prefix of. Null with *error
// set otherwise.
const option_row* find_long(const std::string& name, const std::string& shown, std::string* error) {
    const option_row* prefix_of = nullptr;
    int prefixes = 0;
    for (const option_row& r : kServerOptions) {
        if (!r.name) continue;
        // An exact name returns at once, even when earlier rows already matched as prefixes.
        // Otherwise prefixes are counted: "--ho" finds home, while "--he" matches both help and
        // headless and is ambiguous.
        if (name == r.name) return &r;
        // An empty name, as in "--=x", matches no prefix and is reported as "unknown option '--'".
        if (!name.empty() && std::strncmp(r.name, name.c_str(), name.size()) == 0) {
            prefix_of = &r;
            ++prefixes;
        }
    }
    if (prefixes == 1) return prefix_of;
    usage_error(error, prefixes > 1 ? "option '" + shown + "' is ambiguous" : "unknown option '" + shown + "'");
    return nullptr;
}

const option_row* find_short(char c) {
    for (const option_row& r : kServerOptions)
        if (r.id == static_cast<unsigned char>(c)) return &r;
    return nullptr;
}

// Applies one option with its argument (null for a flag).
bool apply_option(const option_row& r, const char* arg, server_options* out, std::string* error) {
    // arg is set by the caller for every row with takes_arg. home, codepage and the send number
    // are stored as the text given.
    switch (r.id) {
        case kOptHelp: return set_mode(out, run_mode::help, error);
        case kOptVersion: return set_mode(out, run_mode::version, error);
        case kOptStartFlag:
        case kOptStartFlagLower: out->start_flag = true; return true;
        case kOptHome: out->home = arg; return true;
        case kOptCodepage: out->codepage = arg; return true;
        case kOptHeadless: return set_mode(out, run_mode::headless, error);
        case kOptCheckConfig: return set_mode(out, run_mode::check_config, error);
        case kOptSend:
            // The mode is checked first, so a clash leaves send_number untouched.
            if (!set_mode(out, run_mode::send, error)) return false;
            out->send_number = arg;
            return true;
        case kOptJson: out->json = true; return true;
        case kOptInstallService: return set_mode(out, run_mode::install_service, error);
        case kOptUninstallService: return set_mode(out, run_mode::uninstall_service, error);
    }
    usage_error(error, "unhandled option");
    return false;
}

}  // namespace

// *out is reset first, so no value from an earlier parse survives into this one.
int parse_server_options(int argc, char** argv, server_options* out, std::string* error) {
    *out = server_options{};
    // Options and words in any order, as GNU programs take them: "--name",
    // "--name=value", "--name value", a unique prefix of a name, "-F", "-fF",
    // and "--" before words that begin with '-'.
    std::vector<std::string> words;
    bool only_words = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i] ? argv[i] : "";
        // A lone "-" or an empty argument is a word, as is everything after "--". A null argv
        // entry becomes an empty word.
        if (only_words || a.size() < 2 || a[0] != '-') {
            words.push_back(a);
            continue;
        }
        if (a == "--") {
            only_words = true;
            continue;
        }
        if (a[1] == '-') {
            const size_t eq = a.find('=');
            const std::string shown = a.substr(0, eq);
            // The name is the text between "--" and any '='. shown keeps the dashes and is what
            // lookup errors quote, while full uses the row's complete name, so "--js=1" is
            // reported as "option '--json' takes no argument".
            const option_row* r = find_long(a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2), shown,
                                            error);
            if (!r) return kExitUsage;
            const std::string full = std::string("--") + r->name;
            const char* arg = nullptr;
            if (eq != std::string::npos) {
                if (!r->takes_arg) return usage_error(error, "option '" + full + "' takes no argument");
                // The argument points into argv rather than into the copy a, which is destroyed at
                // the end of this iteration. "--home=" gives an empty argument.
                arg = argv[i] + eq + 1;
            } else if (r->takes_arg) {
                if (i + 1 >= argc) return usage_error(error, "option '" + full + "' needs an argument");
                // The next argument is taken even when it begins with '-'.
                arg = argv[++i];
            }
            if (!apply_option(*r, arg, out, error)) return kExitUsage;
            continue;
        }
        // One or more short flags after a single '-'.
        for (size_t k = 1; k < a.size(); ++k) {
            const option_row* r = find_short(a[k]);
            if (!r) return usage_error(error, std::string("unknown option '-") + a[k] + "'");
            const char* arg = nullptr;
            if (r->takes_arg) {  // "-xVALUE" or "-x VALUE"
                if (k + 1 < a.size())
                    arg = argv[i] + k + 1;
                else if (i + 1 < argc)
                    arg = argv[++i];
                else
                    return usage_error(error, std::string("option '-") + a[k] + "' needs an argument");
                // An argument ends the cluster, since the rest of the word or the next word was
                // consumed as that argument.
                k = a.size();
            }
            if (!apply_option(*r, arg, out, error)) return kExitUsage;
        }
    }
    // --help and --version end parsing successfully, ignoring any words and all the checks below.
    if (out->mode == run_mode::help || out->mode == run_mode::version) return kExitOk;
    // With --send, the option's argument is the number and a single leftover word is the text:
    // "--send 128 ADDR" gives send_number "128" and send_text "ADDR".
    if (out->mode == run_mode::send) {
        if (words.size() > 1) return usage_error(error, "--send takes one command number and at most one text");
        if (!words.empty()) {
            out->send_text = words[0];
        }
        return kExitOk;
    }
    // Leftover words form a named command, which no explicit mode may accompany, so "--headless
    // status" fails.
    if (!words.empty()) {
        out->command = words;
        if (out->mode != run_mode::window)
            return usage_error(error, std::string(mode_name(out->mode)) + " and " + words[0] + " cannot be combined");
        out->mode = run_mode::command;
        if (int rc = check_command(*out, error); rc != kExitOk) return rc;
    }
    // command[0] exists here because the command mode is set only when words is not empty.
    if (out->json && !(out->mode == run_mode::command &&
                       (out->command[0] == "status" || out->command[0] == "clients")))
        return usage_error(error, "--json goes with 'status' or 'clients'");
    // -F is accepted only while the mode is still window, which is the case when no option or
    // command chose another.
    if (out->start_flag && out->mode != run_mode::window)
        return usage_error(error, "-F starts the service of the window; use it without a command or mode");
    return kExitOk;
}

std::string server_usage(const std::string& config_path, const std::string& log_path) {
    std::string s =
        "usage: sharetgt [OPTIONS] [-F]              the console window (-F: minimise and start the service)\n"
        "       sharetgt [OPTIONS] --headless        the service without a window\n"
        "       sharetgt [OPTIONS] --check-config    check the configuration and exit\n"
        "       sharetgt [OPTIONS] COMMAND [ARGS]    a named command to the running server\n"
        "       sharetgt [OPTIONS] --send N [TEXT]\n"
        "\nOptions (in any order, before or after the command):\n";
    for (const option_row& r : kServerOptions) {
        if (!r.help) continue;
        // r.id < 256 marks rows with a short letter, which gives a line such as "  -h, --help".
        s += help_line(std::string("  ") + (r.id < 256 ? std::string("-") + static_cast<char>(r.id) + ", " : "") +
                           "--" + r.name + (r.arg ? std::string(" ") + r.arg : ""),
                       r.id == kOptHeadless ? (std::string(r.help) + ", " + plat::headless_end_help()).c_str()
                                            : r.help);
    }
    // The hidden -F and -f rows share this single line.
    s += help_line("  -F, -f", "start flag of the window: minimise and start the service");
    s += "\nCommands (the running server with the same program folder answers them):\n";
    for (const command_row& c : kCommands) s += help_line(std::string("  ") + c.name + c.usage, c.help);
    s += "\nOverlay commands (sharetgt overlay SUB ...):\n";
    for (const command_row& c : kOverlayCommands) s += help_line(std::string("  ") + c.name + c.usage, c.help);
    s += std::string("\n") + plat::stop_reload_help() +
         "\nConfiguration file: " + config_path +
         "\nLog file:           " + log_path +
         "\n"
         "\nExit codes: 0 done, 1 failed (the reason is printed), 2 bad command line,\n"
         "78 --headless refused the configuration (a service manager does not restart it).\n";
    return s;
}
