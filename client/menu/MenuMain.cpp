#include "client/menu/MenuMain.h"

#include <QApplication>
#include <QStringList>
#include <cstdio>

#include "client/billing/Datamodule.h"
#include "client/menu/MenuWindow.h"
#include "platform/system.h"
#include "shared/config/Config.h"
#include "shared/gamelist/Dialogs.h"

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
            std::fprintf(stderr, "usage: gamemenu [--home DIR] [--codepage GBK|UTF-8]\n");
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
