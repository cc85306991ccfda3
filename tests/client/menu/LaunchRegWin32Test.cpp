// On Windows a game's pre-run .reg file is imported silently by the registry
// editor, with no setting needed, from folders and with keys named in
// Chinese, as a café's client PCs have them.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <random>
#include <string>

#include "client/menu/Launch.h"
#include "platform/autostart.h"
#include "platform/fspath.h"

namespace {

std::wstring wide(const std::string& s) {
    std::wstring w(s.size(), L'\0');
    w.resize(static_cast<size_t>(MultiByteToWideChar(
        CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), static_cast<int>(w.size()))));
    return w;
}

TEST(MenuLaunchWin32, PreRunRegistryFileIsImportedByDefault) {
    std::random_device rd;
    const std::string tag = std::to_string(rd());
    const std::filesystem::path root = std::filesystem::temp_directory_path() / ("qvreg-" + tag);
    const std::string cafe = plat::fs_text(root / plat::fs_path("网吧")) + "\\";
    std::filesystem::create_directories(plat::fs_path(cafe + "菜单"));
    std::filesystem::create_directories(plat::fs_path(cafe + "游戏\\英雄联盟"));
    std::filesystem::create_directories(plat::fs_path(cafe + "补丁"));
    const std::wstring key = L"Software\\qvshare-test-" + wide(tag) + L"\\网吧";

    // The registry editor's own export format: UTF-16 with its mark.
    const std::wstring reg =
        L"\xFEFFWindows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\" + key +
        L"]\r\n\"名称\"=\"英雄联盟 汉化\"\r\n\r\n";
    const std::string reg_path = cafe + "补丁\\汉化 补丁.reg";
    ASSERT_EQ(plat::replace_file(reg_path, reg.data(), reg.size() * sizeof(wchar_t)), 0);

    // No [menu] section: the default importer.
    const menu::TLaunchSettings s = menu::ReadLaunchSettings(cafe + "菜单\\");
    const menu::TGameRecord g{
        "英雄联盟", cafe + "游戏\\英雄联盟\\Client.exe", "", reg_path, "网络游戏", ""};
    const menu::TLaunchPlan plan = menu::PlanLaunch(g, s);
    EXPECT_EQ(plan.skipped_reg, "");
    ASSERT_EQ(plan.prerun_argv.size(), 3u);
    EXPECT_EQ(plan.prerun_argv[1], "/s");
    EXPECT_EQ(plan.prerun_argv[2], reg_path);
    ASSERT_EQ(menu::RunPreRun(plan, 30000), 0);
    EXPECT_EQ(menu::PreRunProblem(plan, 0), "");

    wchar_t value[64] = {};
    DWORD size = sizeof value;
    const LSTATUS rc =
        RegGetValueW(HKEY_CURRENT_USER, key.c_str(), L"名称", RRF_RT_REG_SZ, nullptr, value, &size);
    EXPECT_EQ(rc, ERROR_SUCCESS);
    EXPECT_EQ(std::wstring(value), L"英雄联盟 汉化");

    RegDeleteTreeW(HKEY_CURRENT_USER, (L"Software\\qvshare-test-" + wide(tag)).c_str());
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

}  // namespace
