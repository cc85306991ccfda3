#include "server/console/Console.h"

#include <QApplication>
#include <string>

#include "platform/system.h"
#include "server/console/MainForm.h"
#include "server/target/Mylog.h"
#include "server/target/Service.h"
#include "shared/config/Config.h"
#include "shared/gamelist/Dialogs.h"

int console_main(int argc, char** argv) {
    bool start_flag = false;
    bool first_other = true;
    std::string codepage;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if ((a == "--home" || a == "--codepage") && i + 1 < argc) {
            if (a == "--home") {
                std::string dir = argv[++i];
                if (!dir.empty() && dir.back() != plat::path_sep()) dir += plat::path_sep();
                plat::set_program_dir(dir);
            } else {
                codepage = argv[++i];
            }
            continue;
        }
        if (a == "--headless") continue;
        if (first_other) {
            std::string lower;
            for (char c : a) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            start_flag = lower == "-f";
            first_other = false;
        }
    }
    // sharetgt's main has already applied its own options; only an option
    // given here changes the code page again.
    if (!codepage.empty() && SetConfigCodePage(codepage) != 0)
        mylog("unknown code page %s, keeping %s", codepage.c_str(), ConfigCodePage().c_str());

    QApplication app(argc, argv);
    Service svc;
    TDialogs dialogs;
    int rc = 0;
    {
        Tu_utgtsForm1 window(&svc, &dialogs, start_flag);
        (void)window.OpenCommandChannel(plat::program_dir());
        window.show();
        rc = app.exec();
    }
    return rc;
}
