#include "client/menu/MenuMain.h"

#include <QApplication>
#include <QStringList>
#include <cstdio>
#include <string>
#include <vector>

#include "client/billing/Datamodule.h"
#include "client/menu/MenuWindow.h"
#include "platform/console.h"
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
    (void)plat::console_write(stderr, "gamemenu: " + text + "\nTry 'gamemenu --help'.\n");
    return 2;
}

}  // namespace

int menu_cli_main(int argc, char** argv) {
    // UTF-8 words: a --home folder named in Chinese survives (see
    // plat::command_line_args).
    const std::vector<std::string> args = plat::command_line_args(argc, argv);
    const int count = static_cast<int>(args.size());
    bool rekey = false, help = false, version = false;
    for (int i = 1; i < count; ++i) {
        const std::string& a = args[i];
        if (a == "--home" || a == "--codepage") {
            if (i + 1 >= count) return usage_error("option '" + a + "' needs an argument");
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
        (void)plat::console_write(stdout, kUsage);
        return 0;
    }
    if (version) {
        (void)plat::console_write(stdout, std::string("gamemenu ") + QV_VERSION + "\n");
        return 0;
    }
    if (!rekey) {
        if (!plat::display_available()) {
            (void)plat::console_write(stderr, "gamemenu: no display to show the menu on (see 'gamemenu --help')\n");
            return 1;
        }
        return -1;
    }
    for (int i = 1; i < count; ++i) {
        if (args[i] == "--home") {
            plat::set_program_dir(args[++i]);
        } else if (args[i] == "--codepage") {
            ++i;  // the database has no text in the configuration's code page
        }
    }
    std::string out, err;
    const int rc = RekeyMain(plat::program_dir(), &out, &err);
    (void)plat::console_write(stdout, out);
    (void)plat::console_write(stderr, err);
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
            (void)plat::console_write(
                stderr, "usage: gamemenu [--home DIR] [--codepage GBK|UTF-8] | [--home DIR] --rekey\n");
            return 2;
        }
    }
    if (InitConfigCodePage(codepage.toStdString()) != 0)
        (void)plat::console_write(stderr, "gamemenu: unknown code page, using GBK\n");

    const std::string folder = plat::program_dir();
    TDialogs dialogs;
    TDataModule1 db;
    std::string password, error;
    int rc = ReadDbPassword(folder, &password, &error);
    if (rc == 0) rc = db.DataModuleCreate(folder, password);
    if (rc != 0) {
        const std::string& text = error.empty() ? db.ErrorText() : error;
        dialogs.Message(nullptr, "提示：", QString::fromStdString(text), TDialogs::kError);
    } else if (!db.Notice().empty()) {
        // Opened, but the operator must know: a file kept aside, sessions
        // a dead menu left open.
        dialogs.Message(nullptr, "提示：", QString::fromStdString(db.Notice()), TDialogs::kWarning);
    }

    TForm5 window(folder, &dialogs, &db);
    window.show();
    return app.exec();
}
