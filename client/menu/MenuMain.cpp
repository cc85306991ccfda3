#include "client/menu/MenuMain.h"

#include <QApplication>
#include <QStringList>
#include <cstdio>
#include <cstring>
#include <string>

#include "client/billing/Datamodule.h"
#include "client/menu/MenuWindow.h"
#include "platform/display.h"
#include "platform/system.h"
#include "qv_version.h"
#include "shared/config/Config.h"
#include "shared/gamelist/Dialogs.h"

namespace {

const char kUsage[] =
    "usage: gamemenu [--home DIR] [--codepage GBK|UTF-8]   the game menu\n"
    "       gamemenu [--home DIR] --rekey                  move the billing records to your own key and exit\n"
    "\n"
    "  --home DIR       program folder: qv_game.ini, data/qvdata.dat (default: the program's folder)\n"
    "  --codepage NAME  code page of qv_game.ini: GBK (default) or UTF-8; also QV_CODEPAGE\n"
    "  --rekey          re-key data/qvdata.dat to the key in data/qvdata.key or QV_DB_PASSWORD\n"
    "                   (QV_DB_OLD_PASSWORD: the file's old key when it is not the default); no window\n"
    "  --help           show this text and exit\n"
    "  --version        print the version and exit\n";

int usage_error(const std::string& text) {
    std::fprintf(stderr, "gamemenu: %s\nTry 'gamemenu --help'.\n", text.c_str());
    return 2;
}

}  // namespace

int menu_cli_main(int argc, char** argv) {
    bool rekey = false, help = false, version = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--home" || a == "--codepage") {
            if (i + 1 >= argc) return usage_error("option '" + a + "' needs an argument");
            ++i;
        } else if (a == "--rekey") {
            rekey = true;
        } else if (a == "--help" || a == "-h") {
            help = true;
        } else if (a == "--version") {
            version = true;
        } else {
            return usage_error(a.size() > 1 && a[0] == '-' ? "unknown option '" + a + "'"
                                                           : "unexpected argument '" + a + "'");
        }
    }
    if (help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (version) {
        std::printf("gamemenu %s\n", QV_VERSION);
        return 0;
    }
    if (!rekey) {
        if (!plat::display_available()) {
            std::fprintf(stderr, "gamemenu: no display to show the menu on (see 'gamemenu --help')\n");
            return 1;
        }
        return -1;
    }
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--home") == 0) {
            plat::set_program_dir(argv[++i]);
        } else if (std::strcmp(argv[i], "--codepage") == 0) {
            ++i;  // the database has no text in the configuration's code page
        }
    }
    std::string out, err;
    const int rc = RekeyMain(plat::program_dir(), &out, &err);
    std::fputs(out.c_str(), stdout);
    std::fputs(err.c_str(), stderr);
    return rc;
}

int menu_main(QApplication& app) {
    app.setApplicationName("gamemenu");
    QString codepage;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == "--home" && i + 1 < args.size()) {
            plat::set_program_dir(args[++i].toStdString());
        } else if (args[i] == "--codepage" && i + 1 < args.size()) {
            codepage = args[++i];
        } else {
            std::fprintf(
                stderr,
                "usage: gamemenu [--home DIR] [--codepage GBK|UTF-8] | [--home DIR] --rekey\n");
            return 2;
        }
    }
    if (InitConfigCodePage(codepage.toStdString()) != 0)
        std::fprintf(stderr, "gamemenu: unknown code page, using GBK\n");

    const std::string folder = plat::program_dir();
    TDialogs dialogs;
    TDataModule1 db;
    std::string password, error;
    int rc = ReadDbPassword(folder, &password, &error);
    if (rc == 0) rc = db.DataModuleCreate(folder, password);
    if (rc != 0) {
        const std::string& text = error.empty() ? db.ErrorText() : error;
        dialogs.Message(nullptr, "提示：", QString::fromStdString(text), TDialogs::kError);
    }

    TForm5 window(folder, &dialogs, &db);
    window.show();
    return app.exec();
}
