// Temporary folders standing in for drives: each letter of the menu's drive
// map points at a folder of its own under one scratch folder.
#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "shared/config/Config.h"
#include "platform/fspath.h"

namespace menutest {

// Types text into widget key by key, the way a keyboard delivers it: ASCII
// as key clicks, other characters as key events carrying their text.
// Defined only where Qt Test is included.
#ifdef QTEST_H
inline void TypeText(QWidget* widget, const QString& text) {
    for (QChar c : text) {
        if (c.unicode() < 128)
            QTest::keyClick(widget, c.toLatin1());
        else
            QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, QString(c), Qt::NoModifier);
    }
}

// Saves picture as name under $QV_SCREENSHOT_DIR when that is set (the
// pictures in doc/images are made this way); does nothing otherwise.
inline bool SavePicture(const QPixmap& picture, const char* name) {
    const QByteArray dir = qgetenv("QV_SCREENSHOT_DIR");
    if (dir.isEmpty()) return true;
    std::filesystem::create_directories(dir.toStdString());
    return picture.save(QString::fromUtf8(dir) + "/" + name);
}
#endif

class ScratchDir {
  public:
    ScratchDir() {
        std::random_device rd;
        root_ = std::filesystem::temp_directory_path() /
                ("qvmenu-test-" + std::to_string(rd()) + "-" + std::to_string(rd()));
        std::filesystem::create_directories(root_);
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    // Native folder under the scratch root, created, ending with '/'.
    std::string Folder(const std::string& rel) const {
        std::filesystem::path p = root_ / rel;
        std::filesystem::create_directories(p);
        return plat::fs_text(p) + "/";
    }
    const std::filesystem::path& root() const { return root_; }

  private:
    std::filesystem::path root_;
};

inline void WriteText(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(plat::fs_path(path).parent_path());
    std::ofstream(plat::fs_path(path), std::ios::binary) << text;
}

inline void WriteExecutable(const std::string& path, const std::string& text) {
    WriteText(path, text);
    std::filesystem::permissions(path,
                                 std::filesystem::perms::owner_all |
                                     std::filesystem::perms::group_read |
                                     std::filesystem::perms::group_exec,
                                 std::filesystem::perm_options::replace);
}

// A stand-in for a program the menu starts (launcher, opener, pre-run,
// game): the test tool qv_argrec copied to path. Each start records its
// arguments in ArgsOf(path), their count and then one per line. A real
// program rather than a shell script, so the same test runs on Windows.
inline std::string ArgsOf(const std::string& path) { return path + ".args"; }
#ifdef QV_ARGREC
inline void WriteRecorder(const std::string& path) {
    std::filesystem::create_directories(plat::fs_path(path).parent_path());
    std::filesystem::copy_file(plat::fs_path(QV_ARGREC), plat::fs_path(path),
                               std::filesystem::copy_options::overwrite_existing);
}
#endif

inline std::string ReadText(const std::string& path) {
    std::ifstream in(plat::fs_path(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes a catalogue file: dirpami, the games and categories.
inline void WriteCatalogue(const std::string& folder, const std::string& dirpami,
                           const std::vector<TGameEntry>& games,
                           const std::vector<std::string>& pages) {
    const std::string ini = ConfigFilePath(folder);
    std::string err;
    if (!dirpami.empty()) (void)IniWriteString(ini, "gamemi", "dirpami", dirpami, &err);
    for (size_t i = 0; i < games.size(); ++i)
        (void)IniWriteString(ini, "pagea", "a" + std::to_string(i), EncodeGame(games[i]), &err);
    for (size_t i = 0; i < pages.size(); ++i)
        (void)IniWriteString(ini, "gamepage", "a" + std::to_string(i), pages[i], &err);
}

}  // namespace menutest
