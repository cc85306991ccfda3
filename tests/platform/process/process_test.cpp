// Starting programs without a shell: every argument arrives exactly as
// given (blanks, quotes and backslashes included), in the folder asked for;
// the hidden run waits for the program but not beyond its time limit.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/system.h"

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool wait_for(const fs::path& p, int ms) {
    for (int waited = 0; waited < ms; waited += 20) {
        if (fs::exists(p)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return fs::exists(p);
}

class Process : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        dir_ = fs::temp_directory_path() / ("qvproc-" + std::to_string(rd()));
        fs::create_directories(dir_ / "work dir");
        child_ = plat::program_dir() + QV_PROCESS_CHILD;
        ASSERT_TRUE(plat::file_exists(child_)) << child_;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path dir_;
    std::string child_;
};

TEST_F(Process, ArgumentsArriveUnchangedInTheGivenFolder) {
    const std::vector<std::string> args = {
        "plain", "two words", "", "quote\"inside", "back\\slash", "trail\\", "trail two\\\\",
        "\\\"mixed\\\\\" x", "&& echo injected", "%PATH% $HOME `id` ;|<>",
    };
    fs::path out = dir_ / "args.txt";
    std::vector<std::string> argv = {child_, out.string(), "0"};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_EQ(plat::run_hidden(argv, (dir_ / "work dir").string(), 10000), 0);
    ASSERT_TRUE(wait_for(out, 2000));  // waited for: it is there at once
    std::string expected;
    for (const std::string& a : args) expected += a + "\n";
    std::string got = slurp(out);
    ASSERT_GE(got.size(), expected.size());
    EXPECT_EQ(got.substr(0, expected.size()), expected);
    std::string cwd = got.substr(expected.size() + 4);
    cwd.pop_back();
    EXPECT_TRUE(fs::equivalent(cwd, dir_ / "work dir")) << cwd;
}

TEST_F(Process, HiddenRunWaitsForTheProgramButNotBeyondTheLimit) {
    fs::path quick = dir_ / "quick.txt", slow = dir_ / "slow.txt";
    ASSERT_EQ(plat::run_hidden({child_, quick.string(), "300"}, "", 10000), 0);
    EXPECT_TRUE(fs::exists(quick));  // it ended before run_hidden returned

    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(plat::run_hidden({child_, slow.string(), "3000"}, "", 200), 0);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::milliseconds(2500));
    EXPECT_FALSE(fs::exists(slow));       // still running, left alone
    EXPECT_TRUE(wait_for(slow, 10000));   // and it finishes by itself
}

TEST_F(Process, StartedProgramRunsOnWithoutBeingWaitedFor) {
    fs::path out = dir_ / "started.txt";
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(plat::start_program({child_, out.string(), "1000", "x"}, dir_.string()), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    ASSERT_TRUE(wait_for(out, 10000));
    EXPECT_EQ(slurp(out).substr(0, 2), "x\n");
}

TEST_F(Process, ProgramsThatCannotStartAreReported) {
    EXPECT_EQ(plat::run_hidden({}, "", 100), plat::kErrInvalid);
    EXPECT_EQ(plat::start_program({(dir_ / "missing-program").string()}, ""), plat::kErrNotFound);
    EXPECT_EQ(plat::run_hidden({(dir_ / "missing-program").string()}, "", 100), plat::kErrNotFound);
    EXPECT_LT(plat::start_program({child_, (dir_ / "x").string(), "0"}, (dir_ / "no such folder").string()), 0);
}

// The states of the processes of one POSIX process group ('T' stopped).
std::string group_states(plat::program_group g) {
    std::string states;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string pid = e.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = slurp(e.path() / "stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long ppid = 0, pgrp = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) == 3 &&
            pgrp == static_cast<long>(g))
            states += state;
    }
    return states;
}

// A launcher and the game it runs are one group: held, neither goes on
// (POSIX stops them; Windows minimises their windows and they run on); let
// go, the game finishes; gone, the group says so.
TEST_F(Process, GameGroupIsHeldAndLetGoAsOne) {
    fs::path out = dir_ / "game.txt";
    plat::program_group g = plat::kNoProgramGroup;
    ASSERT_EQ(plat::start_program_group({child_, "--nest", out.string(), "3000"}, dir_.string(), &g), 0);
    ASSERT_NE(g, plat::kNoProgramGroup);
    EXPECT_TRUE(plat::program_group_alive(g));
    if (plat::path_sep() == '/') {
        // Wait for the game under the launcher, then hold them.
        for (int waited = 0; group_states(g).size() < 2 && waited < 10000; waited += 20)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_GE(group_states(g).size(), 2u);
        ASSERT_EQ(plat::program_group_hold(g), 0);
        std::string states;
        for (int waited = 0; waited < 10000; waited += 20) {
            states = group_states(g);
            if (states.find_first_not_of('T') == std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(states.find_first_not_of('T'), std::string::npos) << states;
    } else {
        ASSERT_EQ(plat::program_group_hold(g), 0);
    }
    ASSERT_EQ(plat::program_group_release(g), 0);
    ASSERT_TRUE(wait_for(out, 15000));
    for (int waited = 0; plat::program_group_alive(g) && waited < 10000; waited += 20)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(plat::program_group_alive(g));
    EXPECT_EQ(plat::program_group_hold(g), plat::kErrNotFound);
    plat::program_group_close(&g);
    EXPECT_EQ(g, plat::kNoProgramGroup);
    plat::program_group missing = 12345;
    EXPECT_EQ(plat::start_program_group({(dir_ / "missing-program").string()}, "", &missing),
              plat::kErrNotFound);
    EXPECT_EQ(missing, plat::kNoProgramGroup);
}

}  // namespace
