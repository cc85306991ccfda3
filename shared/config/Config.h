// The configuration file qv_game.ini that both programs read and write, its
// entry encodings, the catalogue copies on the shared partitions and the
// start-with-Windows entries.
//
// Conventions of this API
// - Every file operation opens the file, does its work and closes it again;
//   nothing is cached between calls, so a reader always sees the current file.
// - Names of sections and keys compare without regard to ASCII case.
// - In memory every text is UTF-8. On disk the file is in the configuration
//   code page (see SetConfigCodePage) with CR LF line ends.
// - Reads never fail: a missing file, section or key gives the default.
// - Writes return 0 or a negative plat code (platform/error.h). When the file
//   system refuses a write, *error (if not null) receives
//   "无法写入文件：<path>"; text the file's encoding cannot hold is refused
//   the same way (see below). Nothing is written then.
// - No call throws. None is thread-safe against another write of the same
//   file; each program touches the file from its GUI thread only.
#pragma once

#include <map>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------
// Code page of the file on disk.
//
// A file keeps the encoding it has: one that starts with a UTF-8 byte order
// mark, or whose bytes are valid UTF-8 and not all ASCII (an operator edited
// it on Linux), is read and written back as UTF-8; any other file with
// non-ASCII bytes is GBK. The code page setting decides for files that are
// new or pure ASCII, and for the catalogue copies on the shared partitions,
// which SaveServerConfigCopies always writes in it for the Windows clients.
// Default "GBK", "UTF-8" on request. Both programs call
// InitConfigCodePage(value of --codepage, or "") once at start, before any
// thread; it takes the option, else the environment variable QV_CODEPAGE,
// else GBK. A write whose text GBK cannot hold fails with *error
// "“<text>”中有GBK编码写不出的字符，没有写入<path>", naming the smallest
// ';'-separated part of the value that holds it; nothing becomes '?'.
// ---------------------------------------------------------------------------

// Sets the code page by name: "GBK" (also "CP936", "GB2312", "GB18030"
// accepted as GBK) or "UTF-8" ("UTF8"), any case. Returns 0, or
// plat::kErrInvalid for another name (the code page is then unchanged).
// Not thread-safe: call before threads start.
[[nodiscard]] int SetConfigCodePage(const std::string& name);
// Option value wins, then QV_CODEPAGE, then GBK. Returns what SetConfigCodePage
// returned for the chosen name (on kErrInvalid the code page stays GBK).
[[nodiscard]] int InitConfigCodePage(const std::string& option_value);
// "GBK" or "UTF-8".
std::string ConfigCodePage();

// ---------------------------------------------------------------------------
// Profile ("ini") file operations on a file path.
// ---------------------------------------------------------------------------

// Value of key in section: text after the first '=' of its line, blanks
// around it removed; def when the file, section or key is missing.
std::string IniReadString(const std::string& path, const std::string& section,
                          const std::string& key, const std::string& def);
// Decimal integer value; def when missing or not a number.
int IniReadInt(const std::string& path, const std::string& section, const std::string& key, int def);
// True when the value is a non-zero number; def when missing or not a number.
bool IniReadBool(const std::string& path, const std::string& section, const std::string& key, bool def);
// The section's lines as "key=value" texts, in file order; empty when missing.
std::vector<std::string> IniReadSection(const std::string& path, const std::string& section);
// Names of all sections in file order.
std::vector<std::string> IniReadSectionNames(const std::string& path);
// Every line of the file as the readers see it (decoded to UTF-8, line ends
// removed), in file order, so a check can name a line by its number; empty
// when the file is missing or cannot be read.
std::vector<std::string> IniReadLines(const std::string& path);

// Writes key=value: in place when the key exists (the first such line),
// else at the end of its section; a missing section is added at the end of
// the file; a missing file is created (its folder must exist). Every other
// line of the file is kept as it was. 0 or a negative plat code (see top).
[[nodiscard]] int IniWriteString(const std::string& path, const std::string& section, const std::string& key,
                                 const std::string& value, std::string* error);
[[nodiscard]] int IniWriteInt(const std::string& path, const std::string& section, const std::string& key,
                              int value, std::string* error);
// Writes "1" or "0".
[[nodiscard]] int IniWriteBool(const std::string& path, const std::string& section, const std::string& key,
                               bool value, std::string* error);
// Removes the section line and all its keys (every section of that name).
// A missing file or section is success and the file is not created.
[[nodiscard]] int IniEraseSection(const std::string& path, const std::string& section, std::string* error);

// ---------------------------------------------------------------------------
// Entries: five texts, each followed by ';', nothing escaped.
// ---------------------------------------------------------------------------

// The five fields in order, each with ';' after it.
std::string EncodeEntry(const std::string& f1, const std::string& f2, const std::string& f3,
                        const std::string& f4, const std::string& f5);
std::string EncodeEntry(const std::vector<std::string>& fields);  // first five used; missing ones empty
// Splits a "key=value" line as the readers do: everything up to and
// including its first '=' is dropped (a line without '=' is taken whole),
// then five times the text before the next ';' is a field. A field with no
// ';' after it is empty and the rest stays; text after the fifth ';' is
// ignored. Always five fields.
std::vector<std::string> DecodeEntry(const std::string& line);
// The same on a bare value (nothing is dropped; a value may hold '=').
std::vector<std::string> DecodeEntryValue(const std::string& value);

// One shared disk (section shuben; its position is the LUN number).
struct TSharedDiskEntry {
    std::string name;       // the operator's name for the disk
    std::string partition;  // "D:\" as the dialog writes it
    bool save_temp = false; // "1"/"0": keep the overlay files
    bool removable = false; // always written "0"
    std::string remark;     // free text, the add dialog proposes "游戏共享"
};
std::string EncodeSharedDisk(const TSharedDiskEntry& e);
// From a "key=value" line (DecodeEntry rules). "1" (exactly) reads as true.
TSharedDiskEntry DecodeSharedDisk(const std::string& line);

// One game of the catalogue (section pagea).
struct TGameEntry {
    std::string name;      // display name
    std::string path;      // full path of the .exe, .lnk or .bat
    std::string args;      // command-line arguments
    std::string prerun;    // program to run before the game, or empty
    std::string category;  // category name (any text)
};
std::string EncodeGame(const TGameEntry& e);
// From a "key=value" line (DecodeEntry rules).
TGameEntry DecodeGame(const std::string& line);

// ---------------------------------------------------------------------------
// Drive letters on platforms without them (section drivemap of the program
// folder's file): key = drive letter, value "device or image;mounted folder;".
// ---------------------------------------------------------------------------

struct TDriveMapEntry {
    std::string device;  // block device or image file that backs the drive
    std::string folder;  // folder where the drive's file system is mounted; may be empty
};
using TDriveMap = std::map<char, TDriveMapEntry>;  // key: upper-case letter 'A'..'Z'

// Reads section drivemap of folder + "qv_game.ini". Keys that are not a single
// letter (an optional trailing ':' is accepted) are ignored.
TDriveMap ReadDriveMap(const std::string& folder);
// Erases and rewrites section drivemap of folder + "qv_game.ini".
[[nodiscard]] int WriteDriveMap(const std::string& folder, const TDriveMap& map, std::string* error);
// True for "D:", "D:\", "d:\games\x.exe" ...
bool IsDrivePath(const std::string& path);
// "D:\games\x.exe" -> mapped folder of D + "/games/x.exe" (backslashes become
// the platform separator). A path not in drive-letter form is returned as it
// is. A drive-letter path whose letter has no mapped folder is returned as it
// is on platforms with drive letters and as "" elsewhere (callers treat ""
// as "cannot be reached").
std::string ResolveDrivePath(const TDriveMap& map, const std::string& path);
// The drive-letter form of a native path, as the catalogue stores a file for
// the clients: a path inside the mounted folder of a letter of map
// ("/mnt/d/games/x.exe" with D mounted on /mnt/d) gives "D:\games\x.exe";
// the deepest such folder wins, and symbolic links are followed when the
// plain text does not match. A path already in drive-letter form comes back
// with an upper-case letter and backslashes. "" when the path lies in no
// mounted folder (clients could never reach it). Qt-free; both programs'
// file choosers call it. Thread-safe.
std::string ToDrivePath(const TDriveMap& map, const std::string& native_path);
// Device or image of the drive text ("D:" or "D:\"); "" when unmapped.
std::string DriveDevice(const TDriveMap& map, const std::string& drive);

// Path of the configuration file in folder: folder + "qv_game.ini", with a
// separator added when folder lacks one. folder is a native path.
std::string ConfigFilePath(const std::string& folder);

// ---------------------------------------------------------------------------
// Server
// ---------------------------------------------------------------------------

// The server settings dialog's view of the file.
struct TServerConfig {
    std::string lipaths;                  // temporary-file folder as typed (liptahs/lipaths)
    int cahesize = 50;                    // read-cache size in MB (srvesw/cahesize)
    std::vector<TSharedDiskEntry> disks;  // shuben, in LUN order
    std::vector<TGameEntry> games;        // pagea
    std::vector<std::string> categories;  // gamepage; an empty one keeps its position but is not written
};

// What the service start needs.
struct TServiceStartConfig {
    std::string temp_folder_text;     // lipaths + "\data\" rule, as text (ends with a separator)
    std::string temp_folder;          // the same resolved to a native path (drive map applied)
    int cache_mb = 50;                // srvesw/cahesize, default 50
    std::vector<std::string> drives;  // field 2 of each shuben entry up to its ':' ("D:"), or ""
};

// Reads the service values of program_folder's qv_game.ini and creates the
// temporary-file folder with its parents. Returns 0; when the folder cannot
// be created, its negative plat code (the values are still filled).
// temp_folder is "" when a drive-letter folder has no mapped folder.
[[nodiscard]] int ReadServiceStartConfig(const std::string& program_folder, TServiceStartConfig* out);

// The dialog's view with its defaults: lipaths = program folder, cahesize =
// physical memory in MB / 4 when missing or not a number.
TServerConfig LoadServerConfig(const std::string& program_folder);

// Writes lipaths, cahesize, dirpami = folder (the text as given), then erases
// and writes shuben, pagea and gamepage into folder's qv_game.ini; other
// sections stay. folder may be a drive-letter text ("D:\"), resolved with
// map. Returns 0 or a negative plat code with *error set (see top).
[[nodiscard]] int SaveServerConfig(const std::string& folder, const TServerConfig& cfg, std::string* error,
                                   const TDriveMap& map = {});

// A catalogue copy that SaveServerConfigCopies could not write.
struct TCopyProblem {
    std::string name;       // the disk's name as listed (may be empty)
    std::string partition;  // its partition text, "D:\"
    std::string text;       // one line for the operator naming the disk and why
};

// SaveServerConfig for program_folder first; when that fails nothing else is
// written and its negative code is returned (*error set). Then one copy per
// distinct partition text of the disks, in list order (drive map of
// program_folder applied), written in the code page setting. A disk whose
// letter has no mounted folder gets no copy; a copy that cannot be written
// is skipped; either way the others are still written, and each such disk
// is reported once in *problems (if not null) and as a line of *error.
// Returns the number of copies not written (0 = all written). The copies
// never carry the iscsi section: it is erased from any copy that is not the
// program folder's own file.
[[nodiscard]] int SaveServerConfigCopies(const std::string& program_folder, const TServerConfig& cfg,
                                         std::string* error, std::vector<TCopyProblem>* problems = nullptr);

// Section iscsi of the server's file. The secrets stay in the program folder.
struct TIscsiConfig {
    std::string target_iqn;          // name of the single target
    std::string listen = "0.0.0.0";  // listen address, any by default
    int port = 3260;                 // TCP port
    std::string chap_user;           // initiator's CHAP name ("" = CHAP not required)
    std::string chap_secret;         // initiator's CHAP secret
    std::string chap_target_user;    // target's name for mutual CHAP
    std::string chap_target_secret;  // target's secret for mutual CHAP
    std::string allow_addresses;     // client addresses/subnets allowed to log in ("" = all)
    std::string allow_initiators;    // initiator names allowed to log in ("" = all)
    int ms_cmd_window = 1;           // commands a Windows initiator may have outstanding (1..63)
    int login_timeout = 15;          // seconds a connection may take to finish its login (1..3600)
};
// Reads section iscsi of folder's qv_game.ini; missing keys keep the defaults
// above (port also when not a number in 1..65535, ms_cmd_window when not one
// in 1..63, login_timeout when not one in 1..3600).
TIscsiConfig ReadIscsiConfig(const std::string& folder);
// True when folder's qv_game.ini can be read by users other than its owner,
// so the server can warn that its secrets are exposed.
bool ConfigReadableByOthers(const std::string& folder);

// ---------------------------------------------------------------------------
// Client
// ---------------------------------------------------------------------------

struct TClientConfig {
    bool yesjisi = false;   // standalone billing is on
    bool dixian = false;    // the menu window stays below the others
    bool autoexec = false;  // the menu starts with the system
    bool yespass = false;   // the settings ask for the password
    std::string pass;       // protected password text, "" = none
    std::string bordbmp;    // background picture path, "" = default
    std::vector<TGameEntry> games;        // pagea
    std::vector<std::string> categories;  // gamepage
};

// The catalogue part of any qv_game.ini (a copy on a drive or the local one).
struct TCatalogue {
    std::string dirpami;                  // gamemi/dirpami, as written
    std::vector<TGameEntry> games;        // pagea in file order
    std::vector<std::string> categories;  // values of gamepage in file order
};
TCatalogue ReadCatalogue(const std::string& ini_path);

TClientConfig LoadClientConfig(const std::string& menu_folder);
// Writes the six sysset keys (yesjisi, dixian, autoexec, yespass, pass,
// bordbmp), then erases and writes pagea and gamepage. 0 or negative (see top).
[[nodiscard]] int SaveClientConfig(const std::string& menu_folder, const TClientConfig& cfg, std::string* error);

// Start with the session (XDG autostart entry "qvshar" on Linux) with the
// menu program's full path, created or removed; a failure there is ignored.
// Then writes sysset/autoexec = on. Returns that write's result.
[[nodiscard]] int SetClientAutoRun(const std::string& menu_folder, bool on, std::string* error);
// Start with the session (XDG autostart entry "qviscsp" on Linux): on = the
// server's full path, "--home" home and the start flag "-F", so it comes back
// with the program folder in force; the autostart folder is created when
// missing. off = the entry removed (a missing one is success). Returns 0 or
// a negative plat code.
[[nodiscard]] int SetServerAutoRun(bool on, const std::string& home);
// True when the entry "qviscsp" exists and runs this program with home, as
// SetServerAutoRun(true, home) writes it.
bool ServerAutoRunInstalled(const std::string& home);
