// sharetgtw: the console window of sharetgt on Windows, a window program of
// its own so that no console window opens beside it. The service, the named
// commands and --help stay with sharetgt.exe. Options: --home DIR,
// --codepage NAME, -F (start the service minimised). Having no console to
// print to, it shows a bad option in a message box.
#include <QApplication>
#include <QMessageBox>
#include <string>

#include "platform/system.h"
#include "server/console/Console.h"
#include "shared/config/Config.h"

int main(int argc, char** argv) {
    const TConsoleArgs args = ParseConsoleArgs(argc, argv);
    QString problem;
    if (!args.home.empty() && !plat::dir_exists(args.home))
        problem = QStringLiteral("--home：文件夹不存在：") + QString::fromStdString(args.home);
    else if (InitConfigCodePage(args.codepage) != 0)
        problem = QStringLiteral("--codepage：未知的代码页 %1（可用 GBK 或 UTF-8）").arg(QString::fromStdString(args.codepage));
    if (!problem.isEmpty()) {
        QApplication app(argc, argv);
        QMessageBox::critical(nullptr, QStringLiteral("澄川极速游戏共享"), problem);
        return 2;
    }
    return console_main(argc, argv);
}
