#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "client/menu/Catalogue.h"
#include "platform/system.h"
#include "tests/client/menu/MenuTestUtil.h"

namespace {

using menu::TMenuCatalogue;
using menutest::WriteCatalogue;

// A menu folder and drive letters backed by scratch folders.
class MenuCatalogueTest : public ::testing::Test {
  protected:
    void SetUp() override { menu_ = dirs_.Folder("menu"); }

    // Maps letter to a new scratch folder and returns that folder.
    std::string Drive(char letter) {
        std::string folder = dirs_.Folder(std::string("drive_") + letter);
        map_[letter] = TDriveMapEntry{"/dev/fake" + std::string(1, letter),
                                      folder.substr(0, folder.size() - 1)};
        std::string err;
        EXPECT_EQ(WriteDriveMap(menu_, map_, &err), 0) << err;
        return folder;
    }

    TMenuCatalogue Load() {
        TMenuCatalogue c;
        menu::LoadMenuCatalogue(menu::EnumerateDrives(map_), menu_, map_, &c);
        return c;
    }

    menutest::ScratchDir dirs_;
    std::string menu_;
    TDriveMap map_;
};

TEST_F(MenuCatalogueTest, ServerGameMovesToTheClientDriveLetter) {
    std::string g = Drive('G');
    WriteCatalogue(g, "D:\\", {{"  Hero ", "D:\\Games\\x.exe", "-w", "D:\\fix\\patch.reg", "网游"}},
                   {"网游"});

    TMenuCatalogue c = Load();
    ASSERT_EQ(c.games.size(), 1u);
    EXPECT_EQ(c.serclientdir, std::vector<std::string>{"D=G"});
    EXPECT_EQ(c.games[0].name, std::string("Hero") + menu::kServerGameSuffix);
    EXPECT_EQ(c.games[0].path, "G:\\Games\\x.exe");
    EXPECT_EQ(c.games[0].prerun, "G:\\fix\\patch.reg");
    EXPECT_EQ(c.games[0].dirpami, "D:\\");
    EXPECT_EQ(menu::GameHint(c.games[0]), "G:\\Games\\x.exe\n网游  D:\\");
}

TEST_F(MenuCatalogueTest, GameThatExistsUnderItsServerPathStaysThere) {
    std::string g = Drive('G');
    std::string d = Drive('D');
    menutest::WriteText(d + "Games/x.exe", "");
    WriteCatalogue(g, "D:\\", {{"Hero", "D:\\Games\\x.exe", "", "", "网游"}}, {"网游"});

    TMenuCatalogue c = Load();
    ASSERT_EQ(c.games.size(), 1u);
    EXPECT_EQ(c.games[0].path, "D:\\Games\\x.exe");
    EXPECT_EQ(c.games[0].name, "Hero");
}

TEST_F(MenuCatalogueTest, DuplicatePathsKeepTheFileReadFirst) {
    if (plat::path_sep() == '\\')
        GTEST_SKIP() << "the menu's own folder lies on no drive here only where drives are mapped folders; "
                        "on Windows it is on C:, which adds a mapping this case does not expect";
    // Two drives carry copies of the same partition: H is read before G.
    WriteCatalogue(Drive('G'), "D:\\", {{"from G", "D:\\x.exe", "", "", "A"}}, {"A"});
    WriteCatalogue(Drive('H'), "D:\\", {{"from H", "D:\\x.exe", "", "", "A"}}, {"A"});
    // The local file names the same game in another case and a new one.
    Drive('C');
    WriteCatalogue(menu_, "H:\\",
                   {{"local", "h:\\X.EXE", "", "", "A"}, {"own", "H:\\own.exe", "", "", "B"}},
                   {"B", "A"});

    TMenuCatalogue c = Load();
    EXPECT_EQ(c.serclientdir, (std::vector<std::string>{"D=H", "D=G"}));
    ASSERT_EQ(c.games.size(), 2u);
    EXPECT_EQ(c.games[0].name, std::string("from H") + menu::kServerGameSuffix);
    EXPECT_EQ(c.games[0].path, "H:\\x.exe");
    EXPECT_EQ(c.games[1].name, "own");
    EXPECT_EQ(c.showpages, (std::vector<std::string>{"A", "B"}));
}

struct LocalRuleCase {
    const char* dirpami;
    std::vector<TGameEntry> games;
    std::vector<std::string> expected_names;
};

TEST_F(MenuCatalogueTest, LocalFileTakesOnlyPathsOnItsOwnDrive) {
    const LocalRuleCase cases[] = {
        {"c:\\menu\\",
         {{"a", "C:\\a.exe", "", "", "X"},
          {"b", "E:\\b.exe", "", "", "X"},
          {"c", "c:\\c.exe", "", "", "X"}},
         {"a", "c"}},
        {"", {{"a", "C:\\a.exe", "", "", "X"}}, {}},
        {"C:\\", {{"empty path", "", "", "", "X"}, {"a", "C:\\a.exe", "", "", "X"}}, {"a"}},
    };
    for (const LocalRuleCase& lc : cases) {
        std::filesystem::remove(ConfigFilePath(menu_));
        WriteCatalogue(menu_, lc.dirpami, lc.games, {"X"});
        TMenuCatalogue c = Load();
        std::vector<std::string> names;
        for (const auto& g : c.games) names.push_back(g.name);
        EXPECT_EQ(names, lc.expected_names) << "dirpami " << lc.dirpami;
        // The local file is never mapped, so no suffix.
        for (const auto& g : c.games)
            EXPECT_EQ(g.name.find(menu::kServerGameSuffix), std::string::npos);
    }
}

// The menu's own settings write dirpami = the menu folder: every game of
// that file is one this PC added for itself, on whatever drive it lies.
TEST_F(MenuCatalogueTest, LocalFileWrittenForThisFolderTakesEveryGame) {
    if (plat::path_sep() == '\\')
        GTEST_SKIP() << "folders of the drive map stand in for drive letters on Linux; on Windows the "
                        "menu's folder has its own letter";
    std::string g = Drive('G');
    const std::vector<TGameEntry> games = {{"on G", "G:\\Games\\a.exe", "", "", "X"},
                                           {"native", "/opt/games/b.sh", "", "", "X"},
                                           {"no path", "", "", "", "X"},
                                           {"on C", "C:\\c.exe", "", "", "X"}};
    const struct {
        std::string dirpami;
        std::vector<std::string> names;
    } cases[] = {
        {menu_, {"on G", "native", "on C"}},  // this folder, native form
        {menu_.substr(0, menu_.size() - 1), {"on G", "native", "on C"}},  // without the separator
        {"C:\\qvmenu\\", {"on C"}},  // another folder: letter rule
        {"G:\\", {"on G"}},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(ConfigFilePath(menu_));
        WriteCatalogue(menu_, c.dirpami, games, {"X"});
        std::string err;
        ASSERT_EQ(WriteDriveMap(menu_, map_, &err), 0);
        TMenuCatalogue cat = Load();
        std::vector<std::string> names;
        for (const auto& game : cat.games) names.push_back(game.name);
        EXPECT_EQ(names, c.names) << c.dirpami;
    }
    // The menu folder inside a mapped drive is written in drive-letter form.
    std::string inside = dirs_.Folder("drive_G/menu2");
    std::string err;
    ASSERT_EQ(WriteDriveMap(inside, map_, &err), 0);
    EXPECT_EQ(menu::LocalCatalogueFolderText(map_, inside), "G:\\menu2\\");
    EXPECT_EQ(menu::LocalCatalogueFolderText(map_, menu_), menu_);
    WriteCatalogue(inside, "G:\\menu2\\", games, {"X"});
    TMenuCatalogue cat;
    menu::LoadMenuCatalogue({}, inside, map_, &cat);
    EXPECT_EQ(cat.games.size(), 3u);
}

TEST_F(MenuCatalogueTest, RemovedDriveDisappearsOnReload) {
    std::string g = Drive('G');
    WriteCatalogue(g, "D:\\", {{"Hero", "D:\\x.exe", "", "", "A"}}, {"A"});
    WriteCatalogue(Drive('K'), "E:\\", {{"Other", "E:\\y.exe", "", "", "B"}}, {"B"});
    ASSERT_EQ(Load().games.size(), 2u);

    std::filesystem::remove_all(g);  // the shared disk went away
    TMenuCatalogue c = Load();
    ASSERT_EQ(c.games.size(), 1u);
    EXPECT_EQ(c.games[0].path, "K:\\y.exe");
    EXPECT_EQ(c.showpages, std::vector<std::string>{"B"});
    const std::vector<std::string> roots = menu::EnumerateDrives(map_);
    if (plat::path_sep() == '/') {
        EXPECT_EQ(roots, std::vector<std::string>{"k:\\"});
    } else {  // the machine's own drives are there too
        EXPECT_EQ(std::count(roots.begin(), roots.end(), "g:\\"), 0);
        EXPECT_EQ(std::count(roots.begin(), roots.end(), "k:\\"), 1);
    }
}

TEST_F(MenuCatalogueTest, CategoryMatchesExactly) {
    WriteCatalogue(Drive('G'), "D:\\",
                   {{"Hero", "D:\\a.exe", "", "", "A"},
                    {"Hero2", "D:\\b.exe", "", "", "a"},
                    {"Zed", "D:\\c.exe", "", "", "A"}},
                   {"A", "a"});
    TMenuCatalogue c = Load();
    EXPECT_EQ(menu::GamesOfCategory(c, "A"), (std::vector<int>{0, 2}));
    EXPECT_EQ(menu::GamesOfCategory(c, "a"), (std::vector<int>{1}));
}

// Names as a customer types them: any part of the name, Latin letters in
// either case, full-width or half-width, the server suffix ignored.
TEST(MenuSearch, SubstringIgnoringCaseWidthAndServerSuffix) {
    const std::string sfx = menu::kServerGameSuffix;
    TMenuCatalogue c;
    for (const char* n : {"Hero", "Hero2", "CS 1.6", "英雄联盟", "ＱＱ飞车"})
        c.games.push_back({n + sfx, "G:\\x.exe", "", "", "A", "D:\\"});
    c.games.push_back({"Tetris", "C:\\t.exe", "", "", "A", "C:\\"});  // a local game, no suffix
    const struct {
        const char* typed;
        std::vector<int> search;  // as you type: every name holding the text
        std::vector<int> find;    // Find: exact names when there are, else as above
    } cases[] = {
        {"hero", {0, 1}, {0}},
        {"HERO2", {1}, {1}},
        {"ｈｅｒｏ", {0, 1}, {0}},  // full-width Latin letters
        {"qq", {4}, {4}},           // full-width in the name, half-width typed
        {"ＱＱ飞车", {4}, {4}},
        {"  er ", {0, 1}, {0, 1}},  // blanks around are dropped
        {"cs　1.6", {2}, {2}},      // ideographic space
        {"英雄", {3}, {3}},
        {"Hero(服务器游戏)", {0, 1}, {0}},  // the suffix typed out still finds the game
        {"服务器", {}, {}},                 // ... but is no part of the name itself
        {"o(", {}, {}},
        {"tetris", {5}, {5}},
        {"", {}, {}},
        {"zzz", {}, {}},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(menu::SearchGames(c, tc.typed), tc.search) << tc.typed;
        EXPECT_EQ(menu::FindGamesByName(c, tc.typed), tc.find) << tc.typed;
    }
}

// Customers type Chinese names in Latin letters: the initials of the
// reading ("yxlm") or the reading itself ("yingxiong"), in either case and
// in part, as well as the Chinese and any part of it.
TEST(MenuSearch, ChineseNamesByTheirReadingAndInitials) {
    if (!menu::PinyinAvailable())
        GTEST_SKIP() << "this system has no ICU transliterator (Wine without icu.dll): "
                        "names cannot be read in Latin letters here";
    const menu::TPinyinKeys lol = menu::PinyinKeys("英雄联盟");
    EXPECT_EQ(lol.full, "yingxionglianmeng");
    EXPECT_EQ(lol.initials, "yxlm");
    EXPECT_EQ(menu::PinyinKeys("ＱＱ飞车").initials, "qqfc");
    EXPECT_EQ(menu::PinyinKeys("Tank 2").full, "");  // nothing to read

    const std::string sfx = menu::kServerGameSuffix;
    TMenuCatalogue c;
    for (const char* n : {"英雄联盟", "ＱＱ飞车", "穿越火线", "Tank", "地下城与勇士"})
        c.games.push_back({n + sfx, "G:\\x.exe", "", "", "A", "D:\\"});
    const struct {
        const char* typed;
        std::vector<int> found;
    } cases[] = {
        {"yxlm", {0}},         {"YXLM", {0}},      {"yx", {0}},         {"yingxiong", {0}},
        {"lianmeng", {0}},     {"qqfc", {1}},      {"feiche", {1}},     {"cyhx", {2}},
        {"chuanyue", {2}},     {"dxcyys", {4}},    {"英雄", {0}},       {"联盟", {0}},
        {"tank", {3}},         {"ｙｘｌｍ", {0}},  {"xlm", {0}},        {"yxlmz", {}},
        {"yingxiongz", {}},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(menu::SearchGames(c, tc.typed), tc.found) << tc.typed;
        EXPECT_EQ(menu::FindGamesByName(c, tc.typed), tc.found) << tc.typed;
    }
}

TEST_F(MenuCatalogueTest, ProgramFolderOnAMappedDriveGivesItsLetter) {
    // Folders in the platform's own form.
    auto native = [](std::string p) {
        for (char& c : p)
            if (c == '/') c = plat::path_sep();
        return p;
    };
    TDriveMap map;
    map['C'] = {"", native("/srv/c")};
    map['E'] = {"", native("/srv/c/games")};
    EXPECT_EQ(menu::DriveLetterOfFolder(map, native("/srv/c/menu/")), 'C');
    EXPECT_EQ(menu::DriveLetterOfFolder(map, native("/srv/c/games/menu/")), 'E');
    EXPECT_EQ(menu::DriveLetterOfFolder(map, native("/srv/cx/")), 0);
    // A folder in drive-letter form (every folder on Windows) gives its own letter.
    EXPECT_EQ(menu::DriveLetterOfFolder(TDriveMap{}, "g:\\menu\\"), 'G');
}

// Where the system has drive letters its own drives are searched too, in
// letter order with the mapped ones; the drive map alone elsewhere.
TEST_F(MenuCatalogueTest, DrivesSearchedAreTheMachinesAndTheMappedOnes) {
    Drive('K');
    std::vector<std::string> roots = menu::EnumerateDrives(map_);
    EXPECT_TRUE(std::is_sorted(roots.begin(), roots.end()));
    EXPECT_NE(std::find(roots.begin(), roots.end(), "k:\\"), roots.end());
    const bool has_c = std::find(roots.begin(), roots.end(), "c:\\") != roots.end();
    EXPECT_EQ(has_c, plat::path_sep() == '\\');  // the system drive exists on every Windows
}

}  // namespace
