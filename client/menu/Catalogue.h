// The menu's game catalogue, collected from the qv_game.ini copies at the
// roots of the drives and from the menu's own folder. Paths stay in
// drive-letter form ("G:\Games\x.exe") because Windows clients read the same
// files; they are resolved through the drive map only when a file is checked,
// shown or started. No Qt here: the window's model wraps these records.
#pragma once

#include <string>
#include <vector>

#include "shared/config/Config.h"

namespace menu {

// Text appended to the name of a game moved to the drive letter under which
// this PC sees the server partition.
extern const char kServerGameSuffix[];

// One game of the catalogue (an item of GamePaes; its category is the item text).
struct TGameRecord {
    std::string name;      // display name, with the server suffix when moved
    std::string path;      // program path, drive-letter form, after the mapping
    std::string args;      // command-line arguments, given to the launcher after the path
    std::string prerun;    // pre-run program, mapped like path, or ""
    std::string category;  // category the game is shown under
    std::string dirpami;   // gamemi/dirpami of the file it came from (upper-cased)
};

// The catalogue as the window holds it between refreshes.
struct TMenuCatalogue {
    std::vector<TGameRecord> games;         // GamePaes, in load order
    std::vector<std::string> showpages;     // categories in order of first appearance
    std::vector<std::string> serclientdir;  // mappings "S=C": server drive S is seen here as C
};

// driaa: roots of the drives to search, "c:\" .. "z:\" (lower case, ascending):
// the machine's fixed, network and RAM drives where the system has drive
// letters, and the letters C..Z of the drive map whose mounted folder
// exists. Thread-safe.
std::vector<std::string> EnumerateDrives(const TDriveMap& map);

// The drive letter (upper case) whose mounted folder holds folder, by the
// longest matching folder; else the letter of a folder in drive-letter form
// ("G:\menu\" -> 'G'); 0 when neither. Thread-safe.
char DriveLetterOfFolder(const TDriveMap& map, const std::string& folder);

// The text the menu's settings write as gamemi/dirpami of its own file: the
// menu folder in drive-letter form when it lies in a mapped drive's folder,
// else the native folder (with its trailing separator). The loader takes
// every game of a program-folder file whose dirpami names the folder itself.
std::string LocalCatalogueFolderText(const TDriveMap& map, const std::string& program_folder);

// Collects the catalogue into *out (cleared first): mappings and categories
// from every drive root of driaa holding qv_game.ini, last drive first, then
// from program_folder; then the games of the same files in the same order,
// drive files as remote files (server drive letters mapped, suffix added),
// the program folder's file as the local file: all its games when its
// dirpami names the program folder (written by the menu's own settings),
// else those on the drive letter of its dirpami. A game whose path (compared
// without regard to ASCII case) is already listed is skipped. Texts are kept
// whole. program_folder is a native folder ending with a separator.
// Returns the number of games. Thread-safe (reads files only).
int LoadMenuCatalogue(const std::vector<std::string>& driaa, const std::string& program_folder,
                      const TDriveMap& map, TMenuCatalogue* out);

// Indexes of the games whose category equals category exactly, in order.
std::vector<int> GamesOfCategory(const TMenuCatalogue& cat, const std::string& category);

// The form of a name (or a typed search text) that search compares: the
// server suffix at its end dropped, full-width ASCII forms and the
// ideographic space folded to their ASCII counterparts, ASCII letters in
// lower case, blanks around removed. UTF-8 in and out. Pure function.
std::string SearchKey(const std::string& name);

// How a Chinese name is spoken, for typing it in Latin letters: the reading
// (pinyin, no tones) of every Han character run together, with the ASCII
// letters and digits of the name in place ("英雄联盟" gives "yingxionglianmeng"
// and "yxlm"; "QQ飞车" gives "qqfeiche" and "qqfc"). Both empty for a name
// without Han characters, or where the system has no ICU. Thread-safe.
struct TPinyinKeys {
    std::string full;      // readings run together
    std::string initials;  // first letter of each reading
};
TPinyinKeys PinyinKeys(const std::string& name);
// True when readings are available here (ICU present).
bool PinyinAvailable();

// As the customer types: indexes of the games whose search key holds the
// key of text, or, for a key of ASCII letters and digits, whose reading or
// initials hold it (nothing for an empty key), in catalogue order.
std::vector<int> SearchGames(const TMenuCatalogue& cat, const std::string& text);

// "查找": the games whose search key equals that of text when there are
// such; otherwise the same as SearchGames.
std::vector<int> FindGamesByName(const TMenuCatalogue& cat, const std::string& text);

// The hint of a game: program path, a line break, category, two spaces, dirpami.
std::string GameHint(const TGameRecord& g);

// Text with blanks (spaces, tabs, control characters) removed at both ends.
std::string TrimText(const std::string& s);
// ASCII upper case; other bytes unchanged (UTF-8 safe).
std::string UpperText(const std::string& s);

}  // namespace menu
