/*
 * Checks the configuration folder's ini file and appends every problem it finds to the caller's
 * vector, without clearing it. check_config_file runs the checks in a fixed order: section and key
 * names against the known_sections table (with near-miss suggestions from an edit distance),
 * letters shared twice or images shared twice among the first eight shared disks, listen addresses
 * this machine cannot bind, and a cache size larger than memory allows. Each problem carries a
 * fatal flag that tells whether it should stop the start. log_file_writable is a separate test
 * that the log can be opened for appending.
 */
#include "server/target/ConfigCheck.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <system_error>

#include "platform/error.h"
#include "platform/net.h"
#include "platform/system.h"
#include "platform/volume.h"
#include "server/target/Mylog.h"
#include "server/target/Sockthread.h"
#include "shared/config/Config.h"

namespace {

// How check_names treats a section's keys: kAnyKey sections get no key-name or repeat checks at
// all.
enum key_rule {
    kKeysListed,    // only the keys listed
    kAnyKey,        // a list: a0, a1, ... or any name (read in file order)
    kDriveLetters,  // one drive letter each
};

// Every section either program reads or writes. server: the service reads
// it, so a key given twice (one of them silently ignored) stops the start.
struct known_section {
    // Lower case, because lookups compare the lowered text read from the file against it.
    const char* name;
    key_rule rule;
    bool server;
    // Lower case as well; only consulted for kKeysListed sections and for telling which section a
    // stray key belongs in.
    std::vector<const char*> keys;
};

// Built once, on the first call, as a function-local static, and shared by every later check.
const std::vector<known_section>& known_sections() {
    static const std::vector<known_section> k = {
        {"shuben", kAnyKey, true, {}},
        {"liptahs", kKeysListed, true, {"lipaths"}},
        {"srvesw", kKeysListed, true, {"cahesize", "overlay_max_bytes", "write_pause_ms"}},
        {"iscsi",
         kKeysListed,
         true,
         {"target_iqn", "listen", "port", "chap_user", "chap_secret", "chap_target_user", "chap_target_secret",
          "allow_addresses", "allow_initiators", "ms_cmd_window", "login_timeout"}},
        {"drivemap", kDriveLetters, true, {}},
        {"pagea", kAnyKey, false, {}},
        {"gamepage", kAnyKey, false, {}},
        {"gamemi", kKeysListed, false, {"dirpami"}},
        {"sysset", kKeysListed, false, {"yesjisi", "dixian", "autoexec", "yespass", "pass", "bordbmp"}},
        {"console", kKeysListed, false, {"restart", "restarttime", "checkclient", "autorun", "website"}},
        {"menu", kKeysListed, false, {"launcher", "opener", "regimport", "webpage", "website"}},
    };
    return k;
}

std::string lower(std::string s) {
    // The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values,
    // which would be undefined.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(const std::string& s) {
    // Only spaces and tabs count as blank; a line of nothing else gives "". Example: " a b\t"
    // gives "a b".
    const size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return std::string();
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// Edits (insert, delete, replace, swap of neighbours) from a to b, ASCII
// case ignored.
size_t distance(const std::string& a0, const std::string& b0) {
    // Optimal string alignment distance: d[i][j] is the edit count between the first i characters
    // of a and the first j of b. Example: "prot" against "port" is 1, one swap. Memory grows with
    // the product of the two lengths.
    const std::string a = lower(a0), b = lower(b0);
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i)
        for (size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
            // A swap counts as one edit only when the two characters are next to each other in
            // both strings.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

// The name of names nearest to word, when near enough to be a slip: at most
// two edits, or a third of the word for long names. "" otherwise.
std::string nearest(const std::string& word, const std::vector<const char*>& names) {
    std::string best;
    // Starting one above the limit accepts only distances of at most max(2, size/3). Example: an
    // 11-character word allows 3 edits and a 4-character one allows 2. On a tie the earlier name
    // in the list wins, because the test is strict.
    size_t best_d = std::max<size_t>(2, word.size() / 3) + 1;
    for (const char* n : names) {
        const size_t d = distance(word, n);
        if (d < best_d) {
            best_d = d;
            best = n;
        }
    }
    return best;
}

const known_section* find_section(const std::string& name) {
    for (const known_section& s : known_sections())
        if (lower(name) == s.name) return &s;
    return nullptr;
}

// Paths are UTF-8 everywhere in the program; say so to the library, which
// would take a narrow string in the ANSI code page on Windows.
std::filesystem::path utf8_path(const std::string& s) {
    // Reinterpreting the bytes as char8_t makes the path constructor decode them as UTF-8 rather
    // than in the local code page.
    return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(s.data()), s.size()));
}

bool is_secret(const std::string& key) {
    const std::string k = lower(key);
    // Values of these keys are reported as "(not shown)" instead of their text.
    return k.find("secret") != std::string::npos || k == "pass";
}

bool is_drive_key(const std::string& key) {
    std::string k = key;
    // Accepts "D" or "D:" in either case; the colon is dropped before the letter test.
    if (k.size() == 2 && k[1] == ':') k.pop_back();
    return k.size() == 1 && std::isalpha(static_cast<unsigned char>(k[0]));
}

// Why a key unknown to its section may be there, as the end of a sentence.
std::string unknown_key_why(const known_section& sec, const std::string& key) {
    // A slip within the key's own section is suggested first; only then is the key looked up as an
    // exact match in any other section.
    const std::string near = nearest(key, sec.keys);
    if (!near.empty()) return "unknown key; did you mean " + near + "?";
    for (const known_section& other : known_sections())
        for (const char* k : other.keys)
            if (lower(key) == k) return std::string("unknown key in [") + sec.name + "]; it belongs in [" + other.name + "]";
    return std::string("unknown key in [") + sec.name + "]; it is not read";
}

void check_names(const std::string& file, std::vector<config_problem>* out) {
    auto add = [&](int line, const std::string& section, const std::string& key, const std::string& value,
                   const std::string& why, bool fatal) {
        out->push_back(config_problem{file, section, key, value, why, fatal, line});
    };
    // Line numbers in reports are 1-based positions in this list, with blank and ';' lines still
    // counted.
    const std::vector<std::string> lines = IniReadLines(file);
    std::map<std::string, int> sections_seen;  // lower-case name -> its first line
    const known_section* sec = nullptr;        // the section being read, null when unknown or none
    std::string sec_name;                      // as written
    bool in_section = false;
    bool skip = false;  // a repeated or unknown section: its keys were reported with it
    // Cleared at every section header, so repeats are only detected within one occurrence of a
    // section.
    std::map<std::string, std::pair<int, std::string>> keys_seen;  // lower-case key -> first line, value
    for (size_t i = 0; i < lines.size(); ++i) {
        const int n = static_cast<int>(i) + 1;
        const std::string t = trim(lines[i]);
        if (t.empty() || t[0] == ';') continue;
        if (t[0] == '[') {
            const size_t close = t.find(']');
            // The section state is left as it was, so the keys that follow are still checked
            // against the previous section.
            if (close == std::string::npos) {
                // The keys below would be read as the previous section's.
                add(n, "", "", "", "'" + t + "' is not a section line (no closing ']')", true);
                continue;
            }
            sec_name = trim(t.substr(1, close - 1));
            sec = find_section(sec_name);
            in_section = true;
            keys_seen.clear();
            skip = false;
            const auto seen = sections_seen.find(lower(sec_name));
            // A repeated section is fatal when it is unknown or the service reads it; skip then
            // suppresses reports for its keys.
            if (seen != sections_seen.end()) {
                add(n, sec_name, "", "",
                    "the section appears again (first on line " + std::to_string(seen->second) +
                        "): only the first one is read, the keys below are ignored",
                    !sec || sec->server);
                skip = true;
                continue;
            }
            sections_seen[lower(sec_name)] = n;
            // An unknown section is fatal only when its nearest known name is iscsi, as a likely
            // misspelling of the service's own settings.
            if (!sec) {
                std::vector<const char*> names;
                for (const known_section& s : known_sections()) names.push_back(s.name);
                const std::string near = nearest(sec_name, names);
                add(n, sec_name, "", "",
                    near.empty() ? "unknown section: its keys are not read"
                                 : "unknown section: its keys are not read; did you mean [" + near + "]?",
                    near == "iscsi");
                skip = true;
            }
            continue;
        }
        if (skip) continue;
        const size_t eq = t.find('=');
        if (eq == std::string::npos) {
            add(n, in_section ? sec_name : "", "", "",
                "'" + t + "' is not a key=value line; it is ignored", sec && std::string(sec->name) == "iscsi");
            continue;
        }
        const std::string key = trim(t.substr(0, eq));
        const std::string value = trim(t.substr(eq + 1));
        const std::string shown = is_secret(key) ? "(not shown)" : value;
        // A key before any section header is reported but is never fatal.
        if (!in_section) {
            add(n, "", key, "", "the key is outside any section; it is not read", false);
            continue;
        }
        if (!sec) continue;
        if (sec->rule == kKeysListed &&
            std::none_of(sec->keys.begin(), sec->keys.end(), [&](const char* k) { return lower(key) == k; })) {
            // Unknown keys are fatal only in [iscsi]; in other sections they are warnings.
            add(n, sec_name, key, shown, unknown_key_why(*sec, key), std::string(sec->name) == "iscsi");
            continue;
        }
        if (sec->rule == kDriveLetters && !is_drive_key(key)) {
            add(n, sec_name, key, shown, "not a drive letter (like D); it is ignored", false);
            continue;
        }
        if (sec->rule == kAnyKey) continue;
        // Drive keys are folded so that "D", "d" and "D:" all count as one drive. Example: "D:"
        // becomes "d:" and then "d".
        std::string id = lower(key);
        if (sec->rule == kDriveLetters && id.size() == 2) id.pop_back();
        const auto first = keys_seen.find(id);
        if (first == keys_seen.end()) {
            keys_seen[id] = {n, value};
            continue;
        }
        // The readers take the first value of a key, the drive map the last.
        if (sec->rule == kDriveLetters) {
            // The report goes on the earlier line, whose value loses. keys_seen then moves on to
            // the latest line, so a third occurrence reports the second.
            add(first->second.first, sec_name, key, first->second.second,
                "the drive appears again on line " + std::to_string(n) + ", whose value is used: this one is ignored",
                sec->server);
            keys_seen[id] = {n, value};
        } else {
            // keys_seen keeps the first line, so every later repeat cites it.
            add(n, sec_name, key, shown,
                "the key appears again (first on line " + std::to_string(first->second.first) +
                    ", whose value is used): this value is ignored",
                sec->server);
        }
    }
}

// Two LUNs on one drive letter, or two letters on one image.
void check_disks(const std::string& dir, std::vector<config_problem>* out) {
    // Only the first eight [shuben] lines are examined, and a line's position is used as its LUN
    // number.
    const std::string file = ConfigFilePath(dir);
    const std::vector<std::string> lines = IniReadSection(file, "shuben");
    const TDriveMap map = ReadDriveMap(dir);
    std::map<char, size_t> lun_of_letter;
    std::vector<std::pair<char, std::string>> devices;  // letter, device, in LUN order
    for (size_t i = 0; i < lines.size() && i < 8; ++i) {
        const std::string part = DecodeSharedDisk(lines[i]).partition;
        if (part.size() < 2 || part[1] != ':') continue;  // reported by the value checks
        const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(part[0])));
        const size_t eq = lines[i].find('=');
        const std::string key = lines[i].substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : lines[i].substr(eq + 1);
        const auto seen = lun_of_letter.find(letter);
        // The later LUN is reported, and its device is not compared in the image check below.
        if (seen != lun_of_letter.end()) {
            out->push_back(config_problem{file, "shuben", key, value,
                                          std::string("drive ") + letter + ": is shared already as LUN " +
                                              std::to_string(seen->second) +
                                              "; a client would see one disk twice (Windows takes one offline)"});
            continue;
        }
        lun_of_letter[letter] = i;
        const std::string device = DriveDevice(map, std::string(1, letter) + ":");
        if (!device.empty()) devices.emplace_back(letter, device);
    }
    for (size_t i = 0; i < devices.size(); ++i)
        for (size_t j = 0; j < i; ++j) {
            std::error_code ec;
            // equivalent sets ec when a path cannot be examined, for example when it does not
            // exist; such pairs are not reported.
            if (!std::filesystem::equivalent(utf8_path(devices[i].second), utf8_path(devices[j].second), ec) || ec)
                continue;
            const std::string letter(1, devices[i].first);
            out->push_back(config_problem{file, "drivemap", letter, IniReadString(file, "drivemap", letter, ""),
                                          std::string("the same image or device as drive ") + devices[j].first +
                                              ": (" + devices[j].second +
                                              "); each shared disk needs its own"});
            // Each device is reported once, against the earliest equal device before it.
            break;
        }
}

// A listen address this machine does not have cannot be listened on; the
// port is left out (0), so a running service's own port does not count.
void check_listen(const std::string& file, std::vector<config_problem>* out) {
    const std::string listen = IniReadString(file, "iscsi", "listen", "");
    // When the network layer fails to start, the check is skipped without a report.
    if (listen.empty() || plat::net_startup() != 0) return;
    for (const std::string& a : listen_address_list(listen)) {
        if (!plat::net_is_address(a, nullptr)) continue;  // reported by the value checks
        // Each address is tried in turn with a new TCP socket; the first failure is reported and
        // ends the check.
        const int s = plat::net_socket_tcp_for(a.c_str());
        if (s < 0) {
            out->push_back(config_problem{file, "iscsi", "listen", listen,
                                          "cannot listen on '" + a + "': " + plat::last_error_text()});
            return;
        }
        // Binding to port 0 tests that the address belongs to this machine without needing a free
        // port.
        if (plat::net_bind(s, a.c_str(), 0) != 0) {
            out->push_back(config_problem{file, "iscsi", "listen", listen,
                                          "'" + a + "' is not an address of this machine (" +
                                              plat::last_error_text() + ")"});
            (void)plat::net_close(s);
            return;
        }
        (void)plat::net_close(s);
    }
}

}  // namespace

int cache_mb_in_force(int cache_mb, std::string* why) {
    if (why) why->clear();
    const uint64_t mem_mb = plat::physical_memory_bytes() >> 20;
    // Dividing by 4 first rounds the limit down. Example: 16384 MB of memory gives 4096 * 3 =
    // 12288 MB.
    const uint64_t cap = mem_mb / 4 * 3;
    // An unknown memory size (0) or a cache size of zero or below is returned unchanged with why
    // empty. A capped result is below cache_mb, so it fits in int.
    if (mem_mb == 0 || cache_mb <= 0 || static_cast<uint64_t>(cache_mb) <= cap) return cache_mb;
    if (why)
        *why = std::to_string(cache_mb) + " MB is more than this machine can hold (" + std::to_string(mem_mb) +
               " MB of memory); the read cache gets " + std::to_string(cap) + " MB (three quarters)";
    return static_cast<int>(cap);
}

void check_config_file(const std::string& dir, std::vector<config_problem>* out) {
    const std::string file = ConfigFilePath(dir);
    check_names(file, out);
    check_disks(dir, out);
    check_listen(file, out);
    std::string why;
    // The cache size is reported only when the cap changed it; that report is never fatal, and 50
    // is used when the key is missing.
    const int cache_mb = IniReadInt(file, "srvesw", "cahesize", 50);
    if (cache_mb_in_force(cache_mb, &why) != cache_mb)
        out->push_back(config_problem{file, "srvesw", "cahesize", std::to_string(cache_mb), why, false});
}

bool log_file_writable(config_problem* problem) {
    const std::string path = mylog_path();
    plat::append_handle h = plat::kNoAppend;
    // The handle is closed at once; only whether opening for append succeeds matters.
    if (plat::append_open(path, &h) == 0) {
        plat::append_close(&h);
        return true;
    }
    if (problem)
        *problem = config_problem{path, "", "", "", "the log cannot be written: " + plat::last_error_text(), true};
    return false;
}
