#include "shared/config/Config.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <sstream>

#include "platform/autostart.h"
#include "platform/codepage.h"
#include "platform/error.h"
#include "platform/fspath.h"
#include "platform/system.h"

namespace {

const char kFileName[] = "qv_game.ini";
const char kBom[] = "\xEF\xBB\xBF";

// Set once at start, before any thread (see InitConfigCodePage).
std::string g_codepage = "GBK";

std::string upper_ascii(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

bool iequals(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// Strict decimal: optional sign and digits only, within int.
bool parse_int(const std::string& text, int* out) {
    std::string t = trim(text);
    if (t.empty()) return false;
    size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0;
    if (i == t.size()) return false;
    for (size_t j = i; j < t.size(); ++j)
        if (!std::isdigit(static_cast<unsigned char>(t[j]))) return false;
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(t.c_str(), &end, 10);
    if (errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
    *out = static_cast<int>(v);
    return true;
}

bool ends_with_sep(const std::string& s) { return !s.empty() && (s.back() == '\\' || s.back() == '/'); }

// One ini file held in memory between a read and a write. Lines are UTF-8
// without their line ends.
struct IniDoc {
    std::vector<std::string> lines;
    bool bom = false;   // the file began with a UTF-8 mark (kept on writing)
    bool utf8 = false;  // the file is UTF-8 on disk, else GBK
    // Lines whose bytes do not survive decoding and encoding again, by their
    // decoded text: written back as they were read while left unchanged.
    std::map<std::string, std::string> raw;
    // 0 when read, kErrNotFound when there is no file, kErrInvalid for a
    // folder of its name; another code when the file exists but could not be
    // read: it is then never written over, which would keep only what this
    // write adds.
    int read_rc = 0;
};

bool setting_is_utf8() { return g_codepage == "UTF-8"; }

bool all_ascii(const std::string& bytes) {
    for (unsigned char c : bytes)
        if (c >= 0x80) return false;
    return true;
}

bool valid_utf8(const std::string& bytes) {
    std::string out;
    return plat::convert_text("UTF-8", "UTF-8", bytes, &out) == 0 && out == bytes;
}

std::string decode_line(const IniDoc& d, const std::string& bytes) {
    std::string text;
    if (plat::convert_text(d.utf8 ? "UTF-8" : "GBK", "UTF-8", bytes, &text) != 0) return bytes;
    return text;
}

std::string encode_line(const IniDoc& d, const std::string& text) {
    if (d.utf8) return text;
    std::string out;
    if (plat::convert_text("UTF-8", "GBK", text, &out) != 0) return text;
    return out;
}

// True when GBK holds every character of text.
bool gbk_holds(const std::string& text) {
    std::string bytes, back;
    if (plat::convert_text("UTF-8", "GBK", text, &bytes) != 0) return false;
    if (plat::convert_text("GBK", "UTF-8", bytes, &back) != 0) return false;
    return back == text;
}

// The part of a line to name when GBK cannot hold it: the first
// ';'-separated part of its value that holds such a character.
std::string unencodable_part(const std::string& line) {
    size_t eq = line.find('=');
    std::string value = eq == std::string::npos ? line : line.substr(eq + 1);
    size_t start = 0;
    for (;;) {
        size_t semi = value.find(';', start);
        std::string part = value.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
        if (!gbk_holds(part)) return part;
        if (semi == std::string::npos) return line;
        start = semi + 1;
    }
}

bool section_line(const std::string& line, std::string* name) {
    std::string t = trim(line);
    if (t.empty() || t[0] != '[') return false;
    size_t close = t.find(']');
    if (close == std::string::npos) return false;
    *name = trim(t.substr(1, close - 1));
    return true;
}

// A key line: not blank, not a comment, not a section, holds '='.
bool key_line(const std::string& line, std::string* key, std::string* value) {
    std::string t = trim(line);
    if (t.empty() || t[0] == ';' || t[0] == '[') return false;
    size_t eq = t.find('=');
    if (eq == std::string::npos) return false;
    *key = trim(t.substr(0, eq));
    *value = trim(t.substr(eq + 1));
    return true;
}

constexpr size_t npos = std::string::npos;

size_t find_section(const IniDoc& d, const std::string& section, size_t from = 0) {
    std::string name;
    for (size_t i = from; i < d.lines.size(); ++i)
        if (section_line(d.lines[i], &name) && iequals(name, section)) return i;
    return npos;
}

size_t section_end(const IniDoc& d, size_t header) {
    std::string name;
    for (size_t i = header + 1; i < d.lines.size(); ++i)
        if (section_line(d.lines[i], &name)) return i;
    return d.lines.size();
}

IniDoc load_doc(const std::string& path) {
    IniDoc d;
    d.utf8 = setting_is_utf8();
    std::string bytes;
    d.read_rc = plat::read_file(path, &bytes);
    // A reader takes an unreadable file for a missing one (the defaults).
    if (d.read_rc < 0) return d;
    size_t start = 0;
    if (bytes.compare(0, 3, kBom) == 0) {
        d.bom = true;
        start = 3;
    }
    // A file keeps its own encoding; only one that says nothing about it
    // follows the setting.
    const std::string body = bytes.substr(start);
    if (d.bom)
        d.utf8 = true;
    else if (all_ascii(body))
        d.utf8 = setting_is_utf8();
    else
        d.utf8 = valid_utf8(body);
    // Split before decoding: '\n' is never part of a GBK character.
    while (start < bytes.size()) {
        size_t nl = bytes.find('\n', start);
        std::string line = bytes.substr(start, nl == npos ? npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string text = decode_line(d, line);
        if (encode_line(d, text) != line) d.raw.emplace(text, line);
        d.lines.push_back(text);
        if (nl == npos) break;
        start = nl + 1;
    }
    return d;
}

const char kCannotWrite[] = "无法写入文件：";
const char kCannotRead[] = "无法读取文件：";
const char kNothingWritten[] = "，为免丢失其中的设置，没有写入";

// Why a write was refused, in the operator's words.
std::string write_failure_reason(const std::string& path, int rc) {
    if (plat::dir_exists(path)) return "那里有一个同名的文件夹";
    const size_t sep = path.find_last_of("/\\");
    const std::string folder = sep == std::string::npos ? std::string() : path.substr(0, sep);
    if (!folder.empty() && plat::file_exists(folder) && !plat::dir_exists(folder))
        return folder + " 不是文件夹";
    switch (rc) {
        case plat::kErrAccess:
            return "没有写入权限，或是只读挂载的文件系统";
        case plat::kErrNoSpace:
            return "磁盘已满";
        case plat::kErrNotFound:
            return "文件夹不存在";
        case plat::kErrInUse:
            return "文件正被其他程序占用";
        default:
            return "系统错误，错误号 " + std::to_string(plat::last_os_error());
    }
}

// *reason (a catalogue copy's problem) also says why; *error keeps the
// platform's own message.
int fail_write(const std::string& path, int rc, std::string* error, std::string* reason = nullptr) {
    if (error) *error = kCannotWrite + path;
    if (reason) *reason = kCannotWrite + path + "（" + write_failure_reason(path, rc) + "）";
    return rc < 0 ? rc : plat::kErrGeneric;
}

// Writes d to path in its encoding. A line GBK cannot hold stops the write
// before anything reaches the disk. *reason (if not null) gets the cause
// without the path when it is the text.
int save_doc(const std::string& path, const IniDoc& d, std::string* error, std::string* reason = nullptr) {
    // A folder in the file's place is left to the write to refuse.
    if (d.read_rc < 0 && d.read_rc != plat::kErrNotFound && d.read_rc != plat::kErrInvalid) {
        const std::string why = kCannotRead + path + "（" + plat::last_error_text() + "）";
        if (error) *error = why + kNothingWritten;
        if (reason) *reason = why;
        return d.read_rc;
    }
    std::string bytes = d.bom ? std::string(kBom) : std::string();
    for (const std::string& l : d.lines) {
        auto it = d.raw.find(l);
        if (it != d.raw.end()) {
            bytes += it->second + "\r\n";
            continue;
        }
        if (!d.utf8 && !gbk_holds(l)) {
            const std::string why = "“" + unencodable_part(l) + "”中有GBK编码写不出的字符";
            if (error) *error = why + "，没有写入" + path;
            if (reason) *reason = why;
            return plat::kErrInvalid;
        }
        bytes += encode_line(d, l) + "\r\n";
    }
    int rc = plat::replace_file(path, bytes.data(), bytes.size());
    if (rc < 0) return fail_write(path, rc, error, reason);
    return 0;
}

std::string doc_read(const IniDoc& d, const std::string& section, const std::string& key, const std::string& def) {
    size_t h = find_section(d, section);
    if (h == npos) return def;
    size_t end = section_end(d, h);
    std::string k, v;
    for (size_t i = h + 1; i < end; ++i)
        if (key_line(d.lines[i], &k, &v) && iequals(k, key)) return v;
    return def;
}

std::vector<std::string> doc_section(const IniDoc& d, const std::string& section) {
    std::vector<std::string> out;
    size_t h = find_section(d, section);
    if (h == npos) return out;
    size_t end = section_end(d, h);
    std::string k, v;
    for (size_t i = h + 1; i < end; ++i)
        if (key_line(d.lines[i], &k, &v)) out.push_back(k + "=" + v);
    return out;
}

void doc_write(IniDoc* d, const std::string& section, const std::string& key, const std::string& value) {
    size_t h = find_section(*d, section);
    if (h == npos) {
        d->lines.push_back("[" + section + "]");
        d->lines.push_back(key + "=" + value);
        return;
    }
    size_t end = section_end(*d, h);
    std::string k, v;
    for (size_t i = h + 1; i < end; ++i) {
        if (key_line(d->lines[i], &k, &v) && iequals(k, key)) {
            d->lines[i] = k + "=" + value;  // the key keeps its spelling
            return;
        }
    }
    // After the section's last non-blank line, so a blank separator stays.
    size_t pos = end;
    while (pos > h + 1 && trim(d->lines[pos - 1]).empty()) --pos;
    d->lines.insert(d->lines.begin() + static_cast<std::ptrdiff_t>(pos), key + "=" + value);
}

bool doc_erase(IniDoc* d, const std::string& section) {
    bool changed = false;
    for (size_t h = find_section(*d, section); h != npos; h = find_section(*d, section, h)) {
        size_t end = section_end(*d, h);
        d->lines.erase(d->lines.begin() + static_cast<std::ptrdiff_t>(h),
                       d->lines.begin() + static_cast<std::ptrdiff_t>(end));
        changed = true;
    }
    return changed;
}

std::string bool_text(bool b) { return b ? "1" : "0"; }

// Writers of the entry sections erase first, so keys run a0, a1, ... and a
// category keeps its position even when an empty one before it is skipped.
void doc_write_games(IniDoc* d, const std::vector<TGameEntry>& games) {
    doc_erase(d, "pagea");
    for (size_t i = 0; i < games.size(); ++i) doc_write(d, "pagea", "a" + std::to_string(i), EncodeGame(games[i]));
}

void doc_write_categories(IniDoc* d, const std::vector<std::string>& cats) {
    doc_erase(d, "gamepage");
    for (size_t i = 0; i < cats.size(); ++i)
        if (!cats[i].empty()) doc_write(d, "gamepage", "a" + std::to_string(i), cats[i]);
}

std::vector<TGameEntry> doc_games(const IniDoc& d) {
    std::vector<TGameEntry> out;
    for (const std::string& line : doc_section(d, "pagea")) out.push_back(DecodeGame(line));
    return out;
}

std::vector<std::string> doc_categories(const IniDoc& d) {
    std::vector<std::string> out;
    for (const std::string& line : doc_section(d, "gamepage")) out.push_back(line.substr(line.find('=') + 1));
    return out;
}

// Separator to add to a folder text: a Windows-form text keeps backslashes.
char folder_sep_for(const std::string& text) {
    if (IsDrivePath(text) || (text.find('\\') != npos && text.find('/') == npos)) return '\\';
    return plat::path_sep();
}

std::string native_folder(const TDriveMap& map, const std::string& folder) {
    return IsDrivePath(folder) ? ResolveDrivePath(map, folder) : folder;
}

}  // namespace

// ---------------------------------------------------------------------------
// Code page

int SetConfigCodePage(const std::string& name) {
    std::string n = upper_ascii(trim(name));
    if (n == "GBK" || n == "CP936" || n == "GB2312" || n == "GB18030") {
        g_codepage = "GBK";
    } else if (n == "UTF-8" || n == "UTF8") {
        g_codepage = "UTF-8";
    } else {
        return plat::kErrInvalid;
    }
    return 0;
}

int InitConfigCodePage(const std::string& option_value) {
    g_codepage = "GBK";
    if (!option_value.empty()) return SetConfigCodePage(option_value);
    const char* env = std::getenv("QV_CODEPAGE");
    if (env && *env) return SetConfigCodePage(env);
    return 0;
}

std::string ConfigCodePage() { return g_codepage; }

// ---------------------------------------------------------------------------
// Profile operations

std::string IniReadString(const std::string& path, const std::string& section, const std::string& key,
                          const std::string& def) {
    return doc_read(load_doc(path), section, key, def);
}

int IniReadInt(const std::string& path, const std::string& section, const std::string& key, int def) {
    int v = 0;
    return parse_int(IniReadString(path, section, key, std::string()), &v) ? v : def;
}

bool IniReadBool(const std::string& path, const std::string& section, const std::string& key, bool def) {
    return IniReadInt(path, section, key, def ? 1 : 0) != 0;
}

std::vector<std::string> IniReadSection(const std::string& path, const std::string& section) {
    return doc_section(load_doc(path), section);
}

std::vector<std::string> IniReadSectionNames(const std::string& path) {
    std::vector<std::string> out;
    std::string name;
    for (const std::string& l : load_doc(path).lines)
        if (section_line(l, &name)) out.push_back(name);
    return out;
}

std::vector<std::string> IniReadLines(const std::string& path) { return load_doc(path).lines; }

int IniWriteString(const std::string& path, const std::string& section, const std::string& key,
                   const std::string& value, std::string* error) {
    IniDoc d = load_doc(path);
    doc_write(&d, section, key, value);
    return save_doc(path, d, error);
}

int IniWriteInt(const std::string& path, const std::string& section, const std::string& key, int value,
                std::string* error) {
    return IniWriteString(path, section, key, std::to_string(value), error);
}

int IniWriteBool(const std::string& path, const std::string& section, const std::string& key, bool value,
                 std::string* error) {
    return IniWriteString(path, section, key, bool_text(value), error);
}

int IniEraseSection(const std::string& path, const std::string& section, std::string* error) {
    IniDoc d = load_doc(path);
    if (!doc_erase(&d, section)) return 0;
    return save_doc(path, d, error);
}

// ---------------------------------------------------------------------------
// Entries

std::string EncodeEntry(const std::string& f1, const std::string& f2, const std::string& f3,
                        const std::string& f4, const std::string& f5) {
    return f1 + ";" + f2 + ";" + f3 + ";" + f4 + ";" + f5 + ";";
}

std::string EncodeEntry(const std::vector<std::string>& fields) {
    std::string out;
    for (size_t i = 0; i < 5; ++i) out += (i < fields.size() ? fields[i] : std::string()) + ";";
    return out;
}

std::vector<std::string> DecodeEntryValue(const std::string& value) {
    std::vector<std::string> fields;
    std::string rest = value;
    for (int i = 0; i < 5; ++i) {
        size_t semi = rest.find(';');
        if (semi == npos) {
            fields.emplace_back();
            continue;
        }
        fields.push_back(rest.substr(0, semi));
        rest = rest.substr(semi + 1);
    }
    return fields;
}

std::vector<std::string> DecodeEntry(const std::string& line) {
    size_t eq = line.find('=');
    return DecodeEntryValue(eq == npos ? line : line.substr(eq + 1));
}

std::string EncodeSharedDisk(const TSharedDiskEntry& e) {
    return EncodeEntry(e.name, e.partition, bool_text(e.save_temp), bool_text(e.removable), e.remark);
}

TSharedDiskEntry DecodeSharedDisk(const std::string& line) {
    std::vector<std::string> f = DecodeEntry(line);
    return TSharedDiskEntry{f[0], f[1], f[2] == "1", f[3] == "1", f[4]};
}

std::string EncodeGame(const TGameEntry& e) { return EncodeEntry(e.name, e.path, e.args, e.prerun, e.category); }

TGameEntry DecodeGame(const std::string& line) {
    std::vector<std::string> f = DecodeEntry(line);
    return TGameEntry{f[0], f[1], f[2], f[3], f[4]};
}

// ---------------------------------------------------------------------------
// Drive letters

TDriveMap ReadDriveMap(const std::string& folder) {
    TDriveMap map;
    for (const std::string& line : IniReadSection(ConfigFilePath(folder), "drivemap")) {
        size_t eq = line.find('=');
        std::string key = line.substr(0, eq);
        if (key.size() == 2 && key[1] == ':') key.pop_back();
        if (key.size() != 1 || !std::isalpha(static_cast<unsigned char>(key[0]))) continue;
        std::vector<std::string> f = DecodeEntryValue(line.substr(eq + 1));
        map[static_cast<char>(std::toupper(static_cast<unsigned char>(key[0])))] = TDriveMapEntry{f[0], f[1]};
    }
    return map;
}

int WriteDriveMap(const std::string& folder, const TDriveMap& map, std::string* error) {
    std::string path = ConfigFilePath(folder);
    IniDoc d = load_doc(path);
    doc_erase(&d, "drivemap");
    for (const auto& [letter, e] : map)
        doc_write(&d, "drivemap", std::string(1, letter), e.device + ";" + e.folder + ";");
    return save_doc(path, d, error);
}

bool IsDrivePath(const std::string& path) {
    if (path.size() < 2 || !std::isalpha(static_cast<unsigned char>(path[0])) || path[1] != ':') return false;
    return path.size() == 2 || path[2] == '\\' || path[2] == '/';
}

std::string ResolveDrivePath(const TDriveMap& map, const std::string& path) {
    if (!IsDrivePath(path)) return path;
    char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])));
    auto it = map.find(letter);
    if (it == map.end() || it->second.folder.empty()) return plat::path_sep() == '\\' ? path : std::string();
    std::string folder = it->second.folder;
    while (folder.size() > 1 && ends_with_sep(folder)) folder.pop_back();
    std::string rest = path.substr(2);
    for (char& c : rest)
        if (c == '\\' || c == '/') c = plat::path_sep();
    return folder + rest;
}

namespace {

// A folder or file path as plain text for prefix comparison: lexically
// normal, without a trailing separator (except the root).
std::string plain_path(const std::string& text) {
    const std::u8string g = plat::fs_path(text).lexically_normal().generic_u8string();
    std::string s(g.begin(), g.end());
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

// The letter whose mounted folder holds file most deeply, with the rest of
// the path after that folder; false when none does.
bool deepest_mount(const TDriveMap& map, const std::string& file, bool follow_links, char* letter,
                   std::string* rest) {
    size_t best = 0;
    bool found = false;
    for (const auto& [l, e] : map) {
        if (e.folder.empty()) continue;
        std::string folder = e.folder;
        if (follow_links) {
            std::error_code ec;
            std::filesystem::path real = std::filesystem::weakly_canonical(plat::fs_path(folder), ec);
            if (ec) continue;
            folder = plat::fs_text(real);
        }
        folder = plain_path(folder);
        if (folder.empty() || folder[0] != '/') continue;
        const bool root = folder == "/";
        if (file != folder && file.compare(0, folder.size() + (root ? 0 : 1), root ? folder : folder + "/") != 0)
            continue;
        if (found && folder.size() <= best) continue;
        best = folder.size();
        found = true;
        *letter = l;
        *rest = file == folder ? std::string() : file.substr(folder.size() + (root ? 0 : 1));
    }
    return found;
}

}  // namespace

std::string ToDrivePath(const TDriveMap& map, const std::string& native_path) {
    if (IsDrivePath(native_path)) {
        std::string out = native_path;
        out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
        std::replace(out.begin(), out.end(), '/', '\\');
        if (out.size() == 2) out += '\\';
        return out;
    }
    if (native_path.empty() || native_path[0] != '/') return std::string();
    char letter = 0;
    std::string rest;
    bool found = deepest_mount(map, plain_path(native_path), false, &letter, &rest);
    if (!found) {
        std::error_code ec;
        std::filesystem::path real = std::filesystem::weakly_canonical(plat::fs_path(native_path), ec);
        if (!ec) found = deepest_mount(map, plain_path(plat::fs_text(real)), true, &letter, &rest);
    }
    if (!found) return std::string();
    std::replace(rest.begin(), rest.end(), '/', '\\');
    return std::string(1, letter) + ":\\" + rest;
}

std::string DriveDevice(const TDriveMap& map, const std::string& drive) {
    if (!IsDrivePath(drive)) return std::string();
    auto it = map.find(static_cast<char>(std::toupper(static_cast<unsigned char>(drive[0]))));
    return it == map.end() ? std::string() : it->second.device;
}

std::string ConfigFilePath(const std::string& folder) {
    if (folder.empty()) return kFileName;
    if (ends_with_sep(folder)) return folder + kFileName;
    return folder + folder_sep_for(folder) + kFileName;
}

// ---------------------------------------------------------------------------
// Server

int ReadServiceStartConfig(const std::string& program_folder, TServiceStartConfig* out) {
    IniDoc d = load_doc(ConfigFilePath(program_folder));
    TDriveMap map = ReadDriveMap(program_folder);

    std::string lip = doc_read(d, "liptahs", "lipaths", std::string());
    std::string base = lip.empty() ? program_folder : lip;
    char sep = folder_sep_for(base);
    if (!base.empty() && !ends_with_sep(base)) base += sep;
    out->temp_folder_text = base + "data" + sep;
    out->temp_folder = native_folder(map, out->temp_folder_text);

    int cache = 50;
    out->cache_mb = parse_int(doc_read(d, "srvesw", "cahesize", std::string()), &cache) ? cache : 50;

    out->drives.clear();
    for (const std::string& line : doc_section(d, "shuben")) {
        std::string part = DecodeEntry(line)[1];
        size_t colon = part.find(':');
        out->drives.push_back(colon == npos ? std::string() : part.substr(0, colon + 1));
    }

    if (out->temp_folder.empty()) return plat::kErrNotFound;
    return plat::make_dirs(out->temp_folder);
}

TServerConfig LoadServerConfig(const std::string& program_folder) {
    IniDoc d = load_doc(ConfigFilePath(program_folder));
    TServerConfig c;
    c.lipaths = doc_read(d, "liptahs", "lipaths", std::string());
    if (c.lipaths.empty()) c.lipaths = program_folder;
    int cache = 0;
    if (parse_int(doc_read(d, "srvesw", "cahesize", std::string()), &cache)) {
        c.cahesize = cache;
    } else {
        c.cahesize = static_cast<int>(plat::physical_memory_bytes() / 1000 / 1000 / 4);
    }
    for (const std::string& line : doc_section(d, "shuben")) c.disks.push_back(DecodeSharedDisk(line));
    c.games = doc_games(d);
    c.categories = doc_categories(d);
    return c;
}

namespace {

// for_clients: a catalogue copy on a partition; it never carries the iscsi
// section and is written in the code page setting, whatever it was before.
int save_server(const std::string& folder, const TServerConfig& cfg, std::string* error, const TDriveMap& map,
                bool for_clients, std::string* reason = nullptr) {
    std::string native = native_folder(map, folder);
    if (native.empty()) return fail_write(ConfigFilePath(folder), plat::kErrNotFound, error, reason);
    std::string path = ConfigFilePath(native);
    IniDoc d = load_doc(path);
    doc_write(&d, "liptahs", "lipaths", cfg.lipaths);
    doc_write(&d, "srvesw", "cahesize", std::to_string(cfg.cahesize));
    doc_write(&d, "gamemi", "dirpami", folder);
    doc_erase(&d, "shuben");
    for (size_t i = 0; i < cfg.disks.size(); ++i)
        doc_write(&d, "shuben", "a" + std::to_string(i), EncodeSharedDisk(cfg.disks[i]));
    doc_write_games(&d, cfg.games);
    doc_write_categories(&d, cfg.categories);
    if (for_clients) {
        doc_erase(&d, "iscsi");
        d.utf8 = setting_is_utf8();
        if (!d.utf8) d.bom = false;
    }
    return save_doc(path, d, error, reason);
}

std::string copy_problem_text(const TSharedDiskEntry& disk, const std::string& reason) {
    const std::string who = disk.name.empty() ? "共享盘 " + disk.partition + " "
                                               : "共享盘“" + disk.name + "”（" + disk.partition + "）";
    return who + "的游戏菜单没有写入：" + reason;
}

}  // namespace

int SaveServerConfig(const std::string& folder, const TServerConfig& cfg, std::string* error,
                     const TDriveMap& map) {
    return save_server(folder, cfg, error, map, false);
}

int SaveServerConfigCopies(const std::string& program_folder, const TServerConfig& cfg, std::string* error,
                           std::vector<TCopyProblem>* problems) {
    int rc = SaveServerConfig(program_folder, cfg, error);
    if (rc < 0) return rc;
    TDriveMap map = ReadDriveMap(program_folder);
    std::string own = ConfigFilePath(program_folder);
    std::vector<std::string> written;  // partition texts done, upper-cased
    std::vector<TCopyProblem> found;
    for (const TSharedDiskEntry& disk : cfg.disks) {
        const std::string key = upper_ascii(disk.partition);
        if (std::find(written.begin(), written.end(), key) != written.end()) continue;
        written.push_back(key);
        std::string reason;
        const std::string native = IsDrivePath(disk.partition) ? ResolveDrivePath(map, disk.partition) : "";
        if (!IsDrivePath(disk.partition)) {
            reason = "分区名“" + disk.partition + "”不是盘符";
        } else if (native.empty()) {
            // There is nowhere to put it: the disk's file system is not mounted here.
            reason = "该盘没有挂载目录";
        } else {
            std::error_code ec;
            // A partition root that is the program folder itself is the server's
            // own file: its secrets and its encoding stay.
            const bool same =
                std::filesystem::equivalent(plat::fs_path(own), plat::fs_path(ConfigFilePath(native)), ec);
            if (save_server(disk.partition, cfg, nullptr, map, !same, &reason) == 0) continue;
        }
        found.push_back(TCopyProblem{disk.name, disk.partition, copy_problem_text(disk, reason)});
    }
    if (!found.empty() && error) {
        error->clear();
        for (const TCopyProblem& p : found) *error += (error->empty() ? "" : "\n") + p.text;
    }
    const int count = static_cast<int>(found.size());
    if (problems) *problems = std::move(found);
    return count;
}

TIscsiConfig ReadIscsiConfig(const std::string& folder) {
    IniDoc d = load_doc(ConfigFilePath(folder));
    TIscsiConfig c;
    c.target_iqn = doc_read(d, "iscsi", "target_iqn", c.target_iqn);
    std::string listen = doc_read(d, "iscsi", "listen", std::string());
    if (!listen.empty()) c.listen = listen;
    int port = 0;
    if (parse_int(doc_read(d, "iscsi", "port", std::string()), &port) && port >= 1 && port <= 65535) c.port = port;
    c.chap_user = doc_read(d, "iscsi", "chap_user", std::string());
    c.chap_secret = doc_read(d, "iscsi", "chap_secret", std::string());
    c.chap_target_user = doc_read(d, "iscsi", "chap_target_user", std::string());
    c.chap_target_secret = doc_read(d, "iscsi", "chap_target_secret", std::string());
    c.allow_addresses = doc_read(d, "iscsi", "allow_addresses", std::string());
    c.allow_initiators = doc_read(d, "iscsi", "allow_initiators", std::string());
    int window = 0;
    if (parse_int(doc_read(d, "iscsi", "ms_cmd_window", std::string()), &window) && window >= 1 &&
        window <= 63)
        c.ms_cmd_window = window;
    int login_timeout = 0;
    if (parse_int(doc_read(d, "iscsi", "login_timeout", std::string()), &login_timeout) && login_timeout >= 1 &&
        login_timeout <= 3600)
        c.login_timeout = login_timeout;
    return c;
}

bool ConfigReadableByOthers(const std::string& folder) {
    return plat::file_readable_by_others(ConfigFilePath(folder));
}

// ---------------------------------------------------------------------------
// Client

TCatalogue ReadCatalogue(const std::string& ini_path) {
    IniDoc d = load_doc(ini_path);
    TCatalogue c;
    c.dirpami = doc_read(d, "gamemi", "dirpami", std::string());
    c.games = doc_games(d);
    c.categories = doc_categories(d);
    return c;
}

TClientConfig LoadClientConfig(const std::string& menu_folder) {
    IniDoc d = load_doc(ConfigFilePath(menu_folder));
    auto flag = [&](const char* key) {
        int v = 0;
        return parse_int(doc_read(d, "sysset", key, std::string()), &v) && v != 0;
    };
    TClientConfig c;
    c.yesjisi = flag("yesjisi");
    c.dixian = flag("dixian");
    c.autoexec = flag("autoexec");
    c.yespass = flag("yespass");
    c.pass = doc_read(d, "sysset", "pass", std::string());
    c.bordbmp = doc_read(d, "sysset", "bordbmp", std::string());
    c.games = doc_games(d);
    c.categories = doc_categories(d);
    return c;
}

int SaveClientConfig(const std::string& menu_folder, const TClientConfig& cfg, std::string* error) {
    std::string path = ConfigFilePath(menu_folder);
    IniDoc d = load_doc(path);
    doc_write(&d, "sysset", "yesjisi", bool_text(cfg.yesjisi));
    doc_write(&d, "sysset", "dixian", bool_text(cfg.dixian));
    doc_write(&d, "sysset", "autoexec", bool_text(cfg.autoexec));
    doc_write(&d, "sysset", "yespass", bool_text(cfg.yespass));
    doc_write(&d, "sysset", "pass", cfg.pass);
    doc_write(&d, "sysset", "bordbmp", cfg.bordbmp);
    doc_write_games(&d, cfg.games);
    doc_write_categories(&d, cfg.categories);
    return save_doc(path, d, error);
}

int SetClientAutoRun(const std::string& menu_folder, bool on, std::string* error) {
    // Like a Run key we may not write: the entry is best effort, the
    // setting is still saved.
    (void)plat::autostart_set("qvshar", plat::program_path(), {}, on, true);
    return IniWriteBool(ConfigFilePath(menu_folder), "sysset", "autoexec", on, error);
}

namespace {
std::vector<std::string> server_autorun_args(const std::string& home) { return {"--home", home, "-F"}; }
}  // namespace

int SetServerAutoRun(bool on, const std::string& home) {
    return plat::autostart_set("qviscsp", plat::program_path(), server_autorun_args(home), on, true);
}

bool ServerAutoRunInstalled(const std::string& home) {
    return plat::autostart_is("qviscsp", plat::program_path(), server_autorun_args(home));
}
