#include "server/console/Console.h"

#include <QApplication>

#include "platform/cmdchannel.h"
#include "platform/error.h"
#include "platform/system.h"
#include "server/console/MainForm.h"
#include "server/target/Mylog.h"
#include "server/target/Service.h"
#include "shared/config/Config.h"
#include "shared/gamelist/Dialogs.h"
#include "shared/gamelist/QtTranslations.h"

TConsoleArgs ParseConsoleArgs(int argc, char** argv) {
    TConsoleArgs out;
    bool first_other = true;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if ((a == "--home" || a == "--codepage") && i + 1 < argc) {
            (a == "--home" ? out.home : out.codepage) = argv[++i];
            continue;
        }
        if (a == "--headless") continue;
        if (first_other) {
            std::string lower;
            for (char c : a) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            out.start_flag = lower == "-f";
            first_other = false;
        }
    }
    return out;
}

int BringRunningConsoleForward(const std::string& folder) {
    int number = 0;
    std::string reply;
    const int rc = plat::cmdchannel_send(folder, kCmdShowConsole, "", 5000, &number, &reply);
    if (rc == 1 && number == kCmdShowConsole) return 1;
    if (rc == plat::kErrNotFound) return 0;
    return -1;  // the folder's channel is held, but not by a console that answers
}

int console_main(int argc, char** argv) {
    const TConsoleArgs args = ParseConsoleArgs(argc, argv);
    // sharetgt's main has usually taken these options already; given here
    // again they win.
    if (!args.home.empty()) {
        std::string dir = args.home;
        if (dir.back() != plat::path_sep()) dir += plat::path_sep();
        plat::set_program_dir(dir);
    }
    if (!args.codepage.empty() && SetConfigCodePage(args.codepage) != 0)
        mylog("unknown code page %s, keeping %s", args.codepage.c_str(), ConfigCodePage().c_str());

    QApplication app(argc, argv);
    (void)LoadQtTranslations(&app);
    TDialogs dialogs;
    // One console per program folder: a second one brings the first forward
    // rather than show a second window that thinks the service is stopped.
    const int running = BringRunningConsoleForward(plat::program_dir());
    if (running == 1) return 0;
    if (running < 0) {
        dialogs.Message(nullptr, QStringLiteral("提示："),
                        QStringLiteral("这个程序文件夹已经有服务在运行（无窗口方式，即 --headless "
                                       "或系统服务，或者它没有回应），不能再打开控制台窗口：\n%1")
                            .arg(QString::fromStdString(plat::program_dir())),
                        TDialogs::kWarning);
        return 1;
    }
    Service svc;
    int rc = 0;
    {
        Tu_utgtsForm1 window(&svc, &dialogs, args.start_flag);
        (void)window.OpenCommandChannel(plat::program_dir());
        window.ShowAtStart();
        rc = app.exec();
    }
    return rc;
}
