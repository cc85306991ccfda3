// Helpers of the console's widget tests: a scratch program folder with a disk
// image, configuration text, free ports and the real iSCSI tools.
#pragma once

#include <QAbstractItemModel>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QThread>
#include <cstdlib>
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

// A run of one of those tools. Under Wine a Windows program that starts a
// Linux program gets no handle of it (Wine's CreateProcess hands out none
// for a binary that is not a Windows one), so QProcess would neither see it
// end nor read its output or exit code, and could not stop it. There the
// tool runs under Linux's sh, which writes its output and exit code into a
// folder of /tmp that both sides see (Z:/tmp); its end is the exit code's
// file appearing, and `timeout` ends it after limit_s, so that no tool
// outlives the test. On Linux it is a plain QProcess.
class Tool {
  public:
    Tool() = default;
    Tool(const Tool&) = delete;
    Tool& operator=(const Tool&) = delete;
    ~Tool() {
        if (!dir_.empty()) {
            std::error_code ec;
            fs::remove_all(dir_, ec);
        }
    }

    // True once started.
    bool Start(const QString& program, const QStringList& args, int limit_s) {
        if (plat::path_sep() != '\\') {
            process_.setProcessChannelMode(QProcess::MergedChannels);
            process_.start(program, args);
            limit_ms_ = limit_s * 1000;
            return process_.waitForStarted(10000);
        }
        if (dir_.empty()) {
            std::random_device rd;
            dir_ = fs::path("Z:/tmp") / ("qv-console-tool-" + std::to_string(rd()));
            fs::create_directories(dir_);
        }
        ++run_;
        const std::string unix_dir = "/tmp/" + dir_.filename().string();
        auto quoted = [](QString a) {
            return "'" + a.replace(QLatin1Char('\''), QStringLiteral("'\\''")).toStdString() + "'";
        };
        QString unix_program = program;
        if (unix_program.startsWith(QStringLiteral("Z:"), Qt::CaseInsensitive)) unix_program.remove(0, 2);
        std::string line = "timeout -k 5 " + std::to_string(limit_s) + " " + quoted(unix_program);
        for (const QString& a : args) line += " " + quoted(a);
        const std::string n = std::to_string(run_);
        // Nothing of the Windows side's descriptors stays with the tool.
        WriteFile(dir_ / ("run" + n + ".sh"),
                  "exec </dev/null >" + unix_dir + "/out" + n + " 2>&1\n" + line + "\n" +
                      "echo $? >" + unix_dir + "/rc" + n + ".part && mv " + unix_dir + "/rc" + n +
                      ".part " + unix_dir + "/rc" + n + "\n");
        return QProcess::startDetached(QStringLiteral("Z:/bin/sh"),
                                       {QString::fromStdString(unix_dir + "/run" + n + ".sh")});
    }

    bool Finished() {
        if (plat::path_sep() != '\\') return process_.state() == QProcess::NotRunning;
        return fs::exists(dir_ / ("rc" + std::to_string(run_)));
    }

    // Waits for the end (the process's end, not a time), at most the run's
    // limit and a little more; false if it did not come.
    bool WaitFinished() {
        if (plat::path_sep() != '\\') {
            if (process_.waitForFinished(limit_ms_)) return true;
            process_.kill();
            process_.waitForFinished(5000);
            return false;
        }
        for (int i = 0; i < 1200 && !Finished(); ++i) QThread::msleep(100);
        return Finished();
    }

    // Exit code once finished (-1 if it crashed or never ended).
    int ExitCode() {
        if (plat::path_sep() != '\\')
            return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
        const std::string rc = ReadAll(dir_ / ("rc" + std::to_string(run_)));
        return rc.empty() ? -1 : std::atoi(rc.c_str());
    }

    QString Output() {
        if (plat::path_sep() != '\\') return QString::fromLocal8Bit(process_.readAll());
        return QString::fromLocal8Bit(QByteArray::fromStdString(ReadAll(dir_ / ("out" + std::to_string(run_)))));
    }

  private:
    QProcess process_;
    int limit_ms_ = 0;
    fs::path dir_;
    int run_ = 0;
};

// Runs a tool to its end (at most 60 s) and returns its output.
inline QString Run(const QString& program, const QStringList& args, int* exit_code) {
    Tool t;
    if (!t.Start(program, args, 60)) {
        *exit_code = -1;
        return QString();
    }
    if (!t.WaitFinished()) {
        *exit_code = -1;
        return t.Output();
    }
    *exit_code = t.ExitCode();
    return t.Output();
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
