// The billing records database of the Windows build from the command line,
// for the test that moves records files between Linux and Windows:
//   records_tool DIR KEY write SECONDS   adds one ended session of 收银台-01
//   records_tool DIR KEY list            one line per row: mi|ustime|wali|exited
// DIR is the menu's program folder (the file is DIR\data\qvdata.dat).
// Exit 0, or 1 with the reason on standard error.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/billing/Billing.h"
#include "client/billing/Datamodule.h"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: records_tool DIR KEY write SECONDS | list\n");
        return 2;
    }
    const std::string dir = argv[1], key = argv[2], what = argv[3];
    TDataModule1 db;
    if (db.DataModuleCreate(dir, key) != 0) {
        std::fprintf(stderr, "open: %s\n", db.ErrorText().c_str());
        return 1;
    }
    if (what == "write" && argc == 5) {
        TLlves engine("收银台-01");
        engine.setUsetime(std::atoi(argv[4]));
        int64_t id = 0;
        if (db.RecordStart(engine, &id) != 0 || db.RecordUpdate(id, engine, true) != 0) {
            std::fprintf(stderr, "write failed\n");
            return 1;
        }
        return 0;
    }
    if (what == "list") {
        std::vector<TJiluRow> rows;
        if (db.ReadRecords(&rows) != 0) {
            std::fprintf(stderr, "read failed\n");
            return 1;
        }
        for (const TJiluRow& r : rows)
            std::printf("%s|%d|%s|%d\n", r.mi.c_str(), r.ustime, r.wali.c_str(), r.exited ? 1 : 0);
        return 0;
    }
    std::fprintf(stderr, "usage: records_tool DIR KEY write SECONDS | list\n");
    return 2;
}
