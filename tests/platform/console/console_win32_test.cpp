// What a Windows console shows. A Chinese system's console reads bytes in
// code page 936 (GBK): the programs' UTF-8 texts written as bytes come out
// garbled there ("缃戝惂" for 网吧). Here a console of our own is set to 936
// and its screen read back after each write.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "platform/console.h"
#include "platform/fspath.h"
#include "platform/system.h"

namespace {

std::wstring wide(const std::string& s) {
    std::wstring w(s.size(), L'\0');
    w.resize(static_cast<size_t>(MultiByteToWideChar(
        CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), static_cast<int>(w.size()))));
    return w;
}

std::string narrow(const std::wstring& w) {
    std::string s(w.size() * 4, '\0');
    s.resize(static_cast<size_t>(
        WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(),
                            static_cast<int>(s.size()), nullptr, nullptr)));
    return s;
}

// A console of our own (ctest gives none) with the Chinese code page, and
// its screen as text.
class ChineseConsole : public ::testing::Test {
  protected:
    void SetUp() override {
        FreeConsole();
        ASSERT_TRUE(AllocConsole()) << GetLastError();
        ASSERT_TRUE(SetConsoleOutputCP(936));
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};  // inherited by the program started below
        screen_ = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(screen_, INVALID_HANDLE_VALUE);
        Clear();
    }
    void TearDown() override {
        if (stream_)
            std::fclose(stream_);  // closes screen_ too
        else if (screen_ != INVALID_HANDLE_VALUE)
            CloseHandle(screen_);
        FreeConsole();
    }
    void Clear() {
        SetConsoleScreenBufferSize(screen_, COORD{400, 60});  // long paths stay on one row
        CONSOLE_SCREEN_BUFFER_INFO info{};
        ASSERT_TRUE(GetConsoleScreenBufferInfo(screen_, &info));
        width_ = info.dwSize.X;
        DWORD n = 0;
        FillConsoleOutputCharacterW(
            screen_, L' ', static_cast<DWORD>(info.dwSize.X) * info.dwSize.Y, COORD{0, 0}, &n);
        SetConsoleCursorPosition(screen_, COORD{0, 0});
    }
    // The text of the first rows, each row's trailing blanks dropped.
    std::wstring Screen(int rows = 6) {
        std::wstring all;
        for (int y = 0; y < rows; ++y) {
            std::wstring row(static_cast<size_t>(width_), L' ');
            DWORD got = 0;
            ReadConsoleOutputCharacterW(screen_, row.data(), static_cast<DWORD>(row.size()),
                                        COORD{0, static_cast<SHORT>(y)}, &got);
            row.resize(got);
            while (!row.empty() && row.back() == L' ') row.pop_back();
            if (!row.empty()) all += row + L"\n";
        }
        return all;
    }
    // The console as a C stream, as stdout is for a program started in it.
    std::FILE* Stream() {
        if (!stream_) {
            HANDLE dup = nullptr;
            DuplicateHandle(GetCurrentProcess(), screen_, GetCurrentProcess(), &dup, 0, FALSE,
                            DUPLICATE_SAME_ACCESS);
            stream_ = _fdopen(_open_osfhandle(reinterpret_cast<intptr_t>(dup), _O_WRONLY), "w");
        }
        return stream_;
    }

    HANDLE screen_ = INVALID_HANDLE_VALUE;
    std::FILE* stream_ = nullptr;
    int width_ = 80;
};

TEST_F(ChineseConsole, WrittenTextReadsAsWritten) {
    std::FILE* out = Stream();
    ASSERT_NE(out, nullptr);
    EXPECT_TRUE(plat::console_is_terminal(out));
    EXPECT_EQ(plat::console_write(out, "网吧：服务已启动\n"), 0);
    EXPECT_EQ(plat::console_printf(out, "%s %d\n", "覆盖文件 ＡＢ €", 3), 0);
    EXPECT_EQ(narrow(Screen()), "网吧：服务已启动\n覆盖文件 ＡＢ € 3\n");
}

// sharetgt's own messages: the folder it names reads right in the console
// (the option and the message both pass through it).
TEST_F(ChineseConsole, SharetgtNamesAChineseFolderReadably) {
    std::string exe = QV_SHARETGT;
    if (!exe.empty() && exe[0] == '/') {  // a path of the machine Wine runs on: its Z: drive
        for (char& c : exe)
            if (c == '/') c = '\\';
        exe = "Z:" + exe;
    }
    std::random_device rd;
    const std::string missing = plat::fs_text(std::filesystem::temp_directory_path()) + "网吧" +
                                std::to_string(rd() % 1000) + "\\没有这个文件夹";
    std::wstring cmd = L"\"" + wide(exe) + L"\" --home \"" + wide(missing) + L"\" --check-config";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = screen_;
    si.hStdError = screen_;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(
        CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
        << GetLastError();
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    EXPECT_NE(code, 0u);
    const std::wstring screen = Screen(10);
    EXPECT_NE(screen.find(L"--home: no such folder: " + wide(missing)), std::wstring::npos)
        << narrow(screen);
}

}  // namespace
