// Text for a terminal: a stream that is a file or a pipe gets the program's
// UTF-8 bytes exactly (scripts and --json readers depend on them). What a
// Windows console shows is checked in console_win32_test.cpp.
#include "platform/console.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

std::string written(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string out;
    for (int c; (c = std::fgetc(f)) != EOF;) out += static_cast<char>(c);
    return out;
}

TEST(Console, RedirectedStreamGetsTheUtf8BytesAsTheyAre) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(plat::console_is_terminal(f));
    // Held in the stream before: stays in front of what follows.
    std::fputs("ADDRESS LUN\n", f);
    EXPECT_EQ(plat::console_write(f, "网吧：服务已启动\n"), 0);
    const std::string long_name(3000, 'x');  // past any formatting buffer
    EXPECT_EQ(plat::console_printf(f, "%s %d %s|\n", "覆盖文件", 7, long_name.c_str()), 0);
    EXPECT_EQ(plat::console_write(f, ""), 0);
    const std::string got = written(f);
    std::fclose(f);
    std::string want = "ADDRESS LUN\n网吧：服务已启动\n覆盖文件 7 " + long_name + "|\n";
    EXPECT_EQ(got, want);
}

}  // namespace
