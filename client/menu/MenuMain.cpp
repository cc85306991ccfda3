#include "client/menu/MenuMain.h"

#include <QApplication>
#include <QStringList>
#include <cstdio>
#include <string>
#include <vector>

#include "client/billing/Datamodule.h"
#include "client/menu/MenuWindow.h"
#include "platform/console.h"
#include "platform/system.h"
#include "shared/config/Config.h"
#include "shared/gamelist/Dialogs.h"

int menu_rekey_main(int argc, char** argv) {
    // UTF-8 words: a --home folder named in Chinese survives (see
    // plat::command_line_args).
    const std::vector<std::string> args = plat::command_line_args(argc, argv);
    bool rekey = false;
    for (size_t i = 1; i < args.size(); ++i)
        if (args[i] == "--rekey") rekey = true;
    if (!rekey) return -1;
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--home" && i + 1 < args.size()) {
            plat::set_program_dir(args[++i]);
        } else if (args[i] != "--rekey") {
            (void)plat::console_write(stderr, "usage: gamemenu [--home DIR] --rekey\n");
            return 2;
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
