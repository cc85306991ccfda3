// Helpers of the console's widget tests: a scratch program folder with a disk
// image, configuration text, free ports and the real iSCSI tools.
#pragma once

#include <QAbstractItemModel>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "platform/net.h"
#include "platform/system.h"

namespace console_test {

namespace fs = std::filesystem;

inline const char kIqn[] = "iqn.2026-12.test.qvshare:console";

inline std::string ReadAll(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline void WriteFile(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

// A port of 127.0.0.1 that was free a moment ago.
inline int FreePort() {
    int s = plat::net_socket_tcp4();
    if (s < 0) return 0;
    uint32_t addr = 0;
    uint16_t port = 0;
    if (plat::net_bind4(s, "127.0.0.1", 0) != 0 || plat::net_local_addr4(s, &addr, &port) != 0)
        port = 0;
    plat::net_close(s);
    return port;
}

// Where the iSCSI tools of the Linux machine are. Under Wine a Windows
// program starts them by their path on drive Z: (the Linux root), so the
// Windows build's tests drive the console with the same Linux initiators.
inline QString ToolPath(const char* name) {
    const QString found = QStandardPaths::findExecutable(QString::fromLatin1(name));
    if (!found.isEmpty() || plat::path_sep() != '\\') return found;
    for (const char* dir : {"Z:/usr/bin/", "Z:/usr/sbin/"}) {
        const QString path = QString::fromLatin1(dir) + QString::fromLatin1(name);
        if (QFileInfo(path).isFile()) return path;
    }
    return QString();
}

inline bool HaveTool(const char* name) { return !ToolPath(name).isEmpty(); }

// Runs a tool to its end (bounded) and returns its output.
inline QString Run(const QString& program, const QStringList& args, int* exit_code) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished(5000);
        *exit_code = -1;
        return QString::fromLocal8Bit(p.readAll());
    }
    *exit_code = p.exitCode();
    return QString::fromLocal8Bit(p.readAll());
}

inline QString Cell(QAbstractItemModel* m, int row, int col) {
    return m->index(row, col).data().toString();
}

// A program folder of its own with an 8 MiB disk image, the program folder
// set to it, and autostart entries kept inside it.
class ScratchHome {
  public:
    fs::path home_;
    fs::path image_;
    int port_ = 0;

    void Create(const char* prefix) {
        std::random_device rd;
        home_ = fs::temp_directory_path() / (std::string(prefix) + std::to_string(rd()));
        fs::create_directories(home_);
        plat::set_program_dir(HomeDir());
        qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString((home_ / "xdg").string()));
        image_ = home_ / "disk.img";
        WriteFile(image_, std::string(8 << 20, '\0'));
    }
    void Remove() {
        std::error_code ec;
        fs::remove_all(home_, ec);
    }

    fs::path Ini() const { return home_ / "qv_game.ini"; }
    std::string HomeDir() const { return home_.string() + "/"; }
    // qv_game.ini with n shared disks on drive D (the image) and the port.
    void WriteServiceConfig(int disks) {
        std::ostringstream f;
        f << "[shuben]\r\n";
        for (int i = 0; i < disks; ++i) f << "a" << i << "=d" << i << ";D:\\;1;0;x;\r\n";
        f << "[liptahs]\r\nlipaths=" << (home_ / "tmp").string() << "\r\n";
        f << "[drivemap]\r\nD=" << image_.string() << ";;\r\n";
        f << "[iscsi]\r\ntarget_iqn=" << kIqn << "\r\nlisten=127.0.0.1\r\nport=" << port_ << "\r\n";
        WriteFile(Ini(), f.str());
        fs::permissions(Ini(), fs::perms::owner_read | fs::perms::owner_write);
    }
    QString Url(int lun = 0) const {
        return QStringLiteral("iscsi://127.0.0.1:%1/%2/%3")
            .arg(port_)
            .arg(QString::fromLatin1(kIqn))
            .arg(lun);
    }
};

}  // namespace console_test
