// The menu's catalogue loader over qv_game.ini copies found on the drives
// and in the menu's folder: the input is split into the three files. Checks
// what the window relies on: no two games share a path (ASCII case ignored),
// every game keeps a non-empty path on the drive its file names, and the
// lookups return indexes inside the list.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/menu/Catalogue.h"
#include "fuzz/FuzzUtil.h"
#include "shared/config/Config.h"

namespace {

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

bool same_ascii(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (upper(a[i]) != upper(b[i])) return false;
    return true;
}

std::string g_root;
TDriveMap g_map;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_log();
    g_root = fuzz::scratch_dir();
    for (const char* d : {"d", "e", "menu"}) fuzz::fs::create_directories(g_root + d);
    g_map['D'] = TDriveMapEntry{"", g_root + "d"};
    g_map['E'] = TDriveMapEntry{"", g_root + "e"};
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    (void)SetConfigCodePage((in.ConsumeIntegral<uint8_t>() & 1) ? "UTF-8" : "GBK");
    const std::string d = in.ConsumeRandomLengthString(4096);
    const std::string e = in.ConsumeRandomLengthString(4096);
    const std::string local = in.ConsumeRemainingBytesAsString();
    auto put = [](const std::string& folder, const std::string& text) {
        fuzz::write_file(ConfigFilePath(folder), reinterpret_cast<const uint8_t*>(text.data()), text.size());
    };
    put(g_root + "d", d);
    put(g_root + "e", e);
    put(g_root + "menu", local);

    menu::TMenuCatalogue cat;
    const std::vector<std::string> drives = menu::EnumerateDrives(g_map);
    const int n = menu::LoadMenuCatalogue(drives, g_root + "menu/", g_map, &cat);
    FUZZ_REQUIRE(n == static_cast<int>(cat.games.size()));
    for (size_t i = 0; i < cat.games.size(); ++i) {
        const menu::TGameRecord& g = cat.games[i];
        FUZZ_REQUIRE(!g.path.empty() && !g.dirpami.empty());
        for (size_t j = 0; j < i; ++j) FUZZ_REQUIRE(!same_ascii(cat.games[j].path, g.path));
        (void)menu::GameHint(g);
        for (int k : menu::GamesOfCategory(cat, g.category)) FUZZ_REQUIRE(k >= 0 && k < n);
        for (int k : menu::FindGamesByName(cat, g.name)) FUZZ_REQUIRE(k >= 0 && k < n);
    }
    for (const std::string& m : cat.serclientdir) FUZZ_REQUIRE(m.size() == 3 && m[1] == '=');
    return 0;
}
