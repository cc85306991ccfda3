#include "client/menu/Catalogue.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <mutex>

#include "platform/process.h"
#include "platform/system.h"
#include "platform/translit.h"

namespace menu {

const char kServerGameSuffix[] = "(服务器游戏)";

namespace {

bool SameTextAscii(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 32);
        if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 32);
        if (x != y) return false;
    }
    return true;
}

char UpperChar(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// "g:\" -> "G:\qv_game.ini" resolved to the native file, "" when unreachable.
std::string DriveIniFile(const TDriveMap& map, const std::string& root) {
    return ResolveDrivePath(map, root + "qv_game.ini");
}

// Whether a catalogue path names an existing file on this PC.
bool GameFileExists(const TDriveMap& map, const std::string& path) {
    std::string native = ResolveDrivePath(map, path);
    return !native.empty() && plat::file_exists(native);
}

void AddMappingAndCategories(const std::string& ini, char folder_letter, TMenuCatalogue* out) {
    TCatalogue c = ReadCatalogue(ini);
    std::string dirpami = UpperText(c.dirpami);
    if (!dirpami.empty() && folder_letter != 0) {
        std::string m;
        m += dirpami[0];
        m += '=';
        m += UpperChar(folder_letter);
        out->serclientdir.push_back(m);
    }
    for (const std::string& page : c.categories) {
        if (std::find(out->showpages.begin(), out->showpages.end(), page) == out->showpages.end())
            out->showpages.push_back(page);
    }
}

// Folder texts compared as the same folder: ASCII case, the kind of
// separator and a trailing separator do not count.
std::string FolderKey(const std::string& folder) {
    std::string k = UpperText(folder);
    std::replace(k.begin(), k.end(), '\\', '/');
    while (k.size() > 1 && k.back() == '/') k.pop_back();
    return k;
}

// own_folder: for the program folder's file, the texts that name that folder
// (native and drive-letter form); empty for a drive's file.
void AddGames(const std::string& ini, bool remote, const TDriveMap& map,
              const std::vector<std::string>& own_folder, TMenuCatalogue* out) {
    TCatalogue c = ReadCatalogue(ini);
    std::string dirpami = UpperText(c.dirpami);
    if (dirpami.empty()) return;
    bool all = false;
    for (const std::string& f : own_folder)
        if (!f.empty() && FolderKey(f) == FolderKey(c.dirpami)) all = true;
    for (const TGameEntry& e : c.games) {
        if (e.path.empty() || (!all && UpperChar(e.path[0]) != dirpami[0])) continue;
        TGameRecord g{e.name, e.path, e.args, e.prerun, e.category, dirpami};
        if (remote) {
            for (const std::string& m : out->serclientdir) {
                if (m.size() < 3) continue;
                if (GameFileExists(map, g.path) || m[0] != UpperChar(g.path[0])) continue;
                g.path[0] = m[2];
                if (!g.prerun.empty()) g.prerun[0] = m[2];
                g.name = TrimText(g.name) + kServerGameSuffix;
            }
        }
        bool dup = std::any_of(out->games.begin(), out->games.end(),
                               [&](const TGameRecord& o) { return SameTextAscii(o.path, g.path); });
        if (!dup) out->games.push_back(std::move(g));
    }
}

}  // namespace

std::string TrimText(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
    return s.substr(b, e - b);
}

std::string UpperText(const std::string& s) {
    std::string u = s;
    for (char& c : u) c = UpperChar(c);
    return u;
}

std::vector<std::string> EnumerateDrives(const TDriveMap& map) {
    std::vector<std::string> roots;
    for (std::string root : plat::local_drive_roots()) {
        root[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(root[0])));
        roots.push_back(root);
    }
    for (const auto& [letter, entry] : map) {
        if (letter < 'C' || letter > 'Z') continue;
        if (entry.folder.empty() || !plat::dir_exists(entry.folder)) continue;
        std::string root;
        root += static_cast<char>(letter + 32);
        root += ":\\";
        roots.push_back(root);
    }
    std::sort(roots.begin(), roots.end());
    roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
    return roots;
}

char DriveLetterOfFolder(const TDriveMap& map, const std::string& folder) {
    char best = 0;
    size_t best_len = 0;
    for (const auto& [letter, entry] : map) {
        std::string f = entry.folder;
        if (f.empty()) continue;
        if (f.back() != plat::path_sep()) f += plat::path_sep();
        std::string probe = folder;
        if (probe.empty() || probe.back() != plat::path_sep()) probe += plat::path_sep();
        if (probe.compare(0, f.size(), f) == 0 && f.size() > best_len) {
            best = letter;
            best_len = f.size();
        }
    }
    if (!best && IsDrivePath(folder)) best = static_cast<char>(std::toupper(static_cast<unsigned char>(folder[0])));
    return best;
}

std::string LocalCatalogueFolderText(const TDriveMap& map, const std::string& program_folder) {
    std::string letter_form = ToDrivePath(map, program_folder);
    if (letter_form.empty()) return program_folder;
    if (letter_form.back() != '\\') letter_form += '\\';
    return letter_form;
}

int LoadMenuCatalogue(const std::vector<std::string>& driaa, const std::string& program_folder,
                      const TDriveMap& map, TMenuCatalogue* out) {
    *out = TMenuCatalogue();
    // Files found once and read twice (mappings first, then games), so every
    // mapping is known before any remote game is placed.
    std::vector<std::string> drive_files;
    std::vector<char> drive_letters;
    for (auto it = driaa.rbegin(); it != driaa.rend(); ++it) {
        std::string ini = DriveIniFile(map, *it);
        if (ini.empty() || !plat::file_exists(ini)) continue;
        drive_files.push_back(ini);
        drive_letters.push_back(it->empty() ? 0 : (*it)[0]);
    }
    const std::string local_ini = ConfigFilePath(program_folder);
    const bool has_local = plat::file_exists(local_ini);

    for (size_t i = 0; i < drive_files.size(); ++i)
        AddMappingAndCategories(drive_files[i], drive_letters[i], out);
    if (has_local)
        AddMappingAndCategories(local_ini, DriveLetterOfFolder(map, program_folder), out);

    for (const std::string& ini : drive_files) AddGames(ini, true, map, {}, out);
    if (has_local)
        AddGames(local_ini, false, map,
                 {program_folder, LocalCatalogueFolderText(map, program_folder)}, out);
    return static_cast<int>(out->games.size());
}

std::vector<int> GamesOfCategory(const TMenuCatalogue& cat, const std::string& category) {
    std::vector<int> idx;
    for (size_t i = 0; i < cat.games.size(); ++i)
        if (cat.games[i].category == category) idx.push_back(static_cast<int>(i));
    return idx;
}

std::string SearchKey(const std::string& name) {
    std::string s = TrimText(name);
    const std::string suffix = kServerGameSuffix;
    if (s.size() >= suffix.size() &&
        s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0)
        s.resize(s.size() - suffix.size());
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // Full-width forms U+FF01..U+FF5E (EF BC 81 .. EF BD 9E) and the
        // ideographic space U+3000 (E3 80 80) are three bytes each.
        if (c == 0xEF && i + 2 < s.size()) {
            const unsigned cp = ((c & 0x0Fu) << 12) |
                                ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
                                (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
            if (cp >= 0xFF01 && cp <= 0xFF5E) {
                out += static_cast<char>(cp - 0xFF01 + 0x21);
                i += 3;
                continue;
            }
        } else if (c == 0xE3 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                   static_cast<unsigned char>(s[i + 2]) == 0x80) {
            out += ' ';
            i += 3;
            continue;
        }
        out += s[i];
        ++i;
    }
    for (char& ch : out)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    // Folding may have uncovered blanks or the suffix in its full-width form.
    if (out != s) return SearchKey(out);
    return out;
}

namespace {

// The next code point of UTF-8 text at *i (advanced past it); 0xFFFD for a
// broken sequence.
uint32_t NextCodePoint(const std::string& s, size_t* i) {
    const unsigned char c = static_cast<unsigned char>(s[*i]);
    const int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    if (extra < 0 || *i + static_cast<size_t>(extra) >= s.size()) {
        ++*i;
        return 0xFFFD;
    }
    uint32_t cp = extra == 0 ? c : c & (0x3Fu >> extra);
    for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[*i + k]) & 0x3Fu);
    *i += static_cast<size_t>(extra) + 1;
    return cp;
}

bool IsHan(uint32_t cp) {
    return (cp >= 0x3400 && cp <= 0x9FFF) || (cp >= 0xF900 && cp <= 0xFAFF) ||
           (cp >= 0x20000 && cp <= 0x2FFFF);
}

// The reading of one Han character, letters only ("" when there is none).
// Each character is asked of ICU once per process.
bool Reading(const std::string& han, std::string* out) {
    static std::mutex lock;
    static std::map<std::string, std::string> known;  // guarded by lock
    std::lock_guard<std::mutex> lk(lock);
    if (auto it = known.find(han); it != known.end()) {
        *out = it->second;
        return true;
    }
    std::string latin;
    if (plat::han_to_latin(han, &latin) != 0) return false;
    std::string letters;
    for (char c : latin)
        if (c >= 'a' && c <= 'z') letters += c;
    known.emplace(han, letters);
    *out = letters;
    return true;
}

bool AsciiWord(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    });
}

}  // namespace

TPinyinKeys PinyinKeys(const std::string& name) {
    TPinyinKeys keys;
    const std::string s = SearchKey(name);
    bool han = false;
    for (size_t i = 0; i < s.size();) {
        const size_t at = i;
        const uint32_t cp = NextCodePoint(s, &i);
        if (IsHan(cp)) {
            std::string reading;
            if (!Reading(s.substr(at, i - at), &reading)) return TPinyinKeys();
            han = true;
            keys.full += reading;
            if (!reading.empty()) keys.initials += reading[0];
        } else if ((cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9')) {
            keys.full += static_cast<char>(cp);
            keys.initials += static_cast<char>(cp);
        }
    }
    return han ? keys : TPinyinKeys();
}

bool PinyinAvailable() {
    std::string reading;
    return Reading("中", &reading) && !reading.empty();
}

std::vector<int> SearchGames(const TMenuCatalogue& cat, const std::string& text) {
    const std::string want = SearchKey(text);
    std::vector<int> idx;
    if (want.empty()) return idx;
    // Letters typed for a Chinese name: its full reading or its initials.
    const bool by_reading = AsciiWord(want);
    for (size_t i = 0; i < cat.games.size(); ++i) {
        const std::string& name = cat.games[i].name;
        bool found = SearchKey(name).find(want) != std::string::npos;
        if (!found && by_reading) {
            const TPinyinKeys keys = PinyinKeys(name);
            found = keys.full.find(want) != std::string::npos ||
                    keys.initials.find(want) != std::string::npos;
        }
        if (found) idx.push_back(static_cast<int>(i));
    }
    return idx;
}

std::vector<int> FindGamesByName(const TMenuCatalogue& cat, const std::string& text) {
    const std::string want = SearchKey(text);
    std::vector<int> idx;
    if (want.empty()) return idx;
    for (size_t i = 0; i < cat.games.size(); ++i)
        if (SearchKey(cat.games[i].name) == want) idx.push_back(static_cast<int>(i));
    return idx.empty() ? SearchGames(cat, text) : idx;
}

std::string GameHint(const TGameRecord& g) { return g.path + "\n" + g.category + "  " + g.dirpami; }

}  // namespace menu
