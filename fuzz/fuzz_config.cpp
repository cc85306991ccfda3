// The configuration file reader and the entry decoder: the input is a
// qv_game.ini as it may arrive on a shared partition (any bytes, either code
// page). Every reader runs over it; then a key is written into it and must
// read back, and entries must survive encoding and decoding.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/FuzzUtil.h"
#include "shared/config/Config.h"

namespace {

// Letters and digits only: a name every reader and writer must handle.
std::string plain(const std::string& s, size_t max) {
    std::string out;
    for (char c : s) {
        if (out.size() >= max) break;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out += c;
    }
    return out;
}

std::string no_semicolon(std::string s) {
    for (char& c : s)
        if (c == ';') c = ',';
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const uint8_t flags = in.ConsumeIntegral<uint8_t>();
    (void)SetConfigCodePage((flags & 1) ? "UTF-8" : "GBK");
    const std::string section = plain(in.ConsumeRandomLengthString(16), 12);
    const std::string key = plain(in.ConsumeRandomLengthString(16), 12);
    const std::string value = plain(in.ConsumeRandomLengthString(40), 32);
    std::vector<std::string> fields;
    for (int i = 0; i < 5; ++i) fields.push_back(no_semicolon(in.ConsumeRandomLengthString(24)));
    const std::string text = in.ConsumeRemainingBytesAsString();

    // Entries: five fields without ';' come back as they went in.
    FUZZ_REQUIRE(DecodeEntryValue(EncodeEntry(fields)) == fields);
    FUZZ_REQUIRE(DecodeEntry("k=" + EncodeEntry(fields)) == fields);
    FUZZ_REQUIRE(DecodeEntry(text).size() == 5);
    (void)DecodeSharedDisk(text);
    (void)DecodeGame(text);

    const std::string folder = fuzz::scratch_dir() + "cfg/";
    fuzz::fs::create_directories(folder);
    const std::string path = ConfigFilePath(folder);
    fuzz::write_file(path, reinterpret_cast<const uint8_t*>(text.data()), text.size());

    for (const std::string& name : IniReadSectionNames(path))
        for (const std::string& line : IniReadSection(path, name)) (void)DecodeEntry(line);
    (void)IniReadString(path, "srvesw", "cahesize", "x");
    (void)IniReadInt(path, "srvesw", "cahesize", 50);
    (void)IniReadBool(path, "sysset", "yespass", false);
    (void)ReadCatalogue(path);
    (void)LoadServerConfig(folder);
    (void)LoadClientConfig(folder);
    (void)ReadIscsiConfig(folder);
    const TDriveMap map = ReadDriveMap(folder);
    for (const auto& [letter, entry] : map) {
        FUZZ_REQUIRE(letter >= 'A' && letter <= 'Z');
        (void)ResolveDrivePath(map, std::string(1, letter) + ":\\games\\x.exe");
    }

    // A written key reads back, whatever the rest of the file holds.
    if (!section.empty() && !key.empty()) {
        std::string error;
        if (IniWriteString(path, section, key, value, &error) == 0)
            FUZZ_REQUIRE(IniReadString(path, section, key, "\x01missing") == value);
    }
    return 0;
}
