#include "client/menu/MenuMain.h"

#include <QApplication>
#include <QStringList>
#include <cstdio>
#include <cstring>

#include "client/billing/Datamodule.h"
#include "client/menu/MenuWindow.h"
#include "platform/system.h"
#include "shared/config/Config.h"
#include "shared/gamelist/Dialogs.h"

int menu_rekey_main(int argc, char** argv) {
    bool rekey = false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--rekey") == 0) rekey = true;
    if (!rekey) return -1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--home") == 0 && i + 1 < argc) {
            plat::set_program_dir(argv[++i]);
        } else if (std::strcmp(argv[i], "--rekey") != 0) {
            std::fprintf(stderr, "usage: gamemenu [--home DIR] --rekey\n");
            return 2;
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
    } else if (!db.Notice().empty()) {
        // Opened, but the operator must know: a file kept aside, sessions
        // a dead menu left open.
        dialogs.Message(nullptr, "提示：", QString::fromStdString(db.Notice()), TDialogs::kWarning);
    }

    TForm5 window(folder, &dialogs, &db);
    window.show();
    return app.exec();
}
