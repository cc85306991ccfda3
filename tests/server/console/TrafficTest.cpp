// Traffic histories, interface counters over a fake interface table, and the
// desktop opener.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/error.h"
#include "platform/netstat.h"
#include "platform/shell.h"
#include "platform/system.h"
#include "server/console/Traffic.h"

namespace fs = std::filesystem;

namespace {

traffic_frame Tick(traffic_state* st, uint64_t rx, uint64_t tx) {
    traffic_frame f;
    traffic_tick(st, rx, tx, &f);
    return f;
}

}  // namespace

TEST(ConsoleTraffic, FirstTickRecordsTokenValueWhateverTheTotals) {
    traffic_state st;
    const traffic_frame f = Tick(&st, 5'000'000'000ULL, 7'000'000'000ULL);
    EXPECT_EQ(st.received[120], 25);
    EXPECT_EQ(st.sent[120], 25);
    EXPECT_EQ(st.prev_received, 5'000'000'000LL);
    EXPECT_EQ(f.current_text, "0.000 MB");
}

TEST(ConsoleTraffic, DifferencesShiftTowardsTheOldestEntry) {
    traffic_state st;
    Tick(&st, 1000, 1000);
    traffic_frame f = Tick(&st, 1000 + 3'000'000, 1000 + 1'500'000);
    EXPECT_EQ(f.current_text, "1.500 MB");
    // The newest entry is not on the chart yet; the one before is.
    EXPECT_EQ(f.sent_kb[119], 0 + 25 / 1000);
    f = Tick(&st, 1000 + 3'000'000, 1000 + 1'500'000);  // no traffic this second
    EXPECT_EQ(f.received_kb[119], 3000);
    EXPECT_EQ(f.sent_kb[119], 1500);
    EXPECT_EQ(f.current_text, "0.000 MB");
    EXPECT_EQ(f.maximum_text, "1.500 MB");
    // Positive entries on the chart: 25, 1'500'000 -> (1'500'025) / (2 + 1).
    EXPECT_NEAR(f.average_kb, 1'500'025 / 3.0 * 0.001, 0.01);
    EXPECT_EQ(f.average_text, "0.500 MB");
}

TEST(ConsoleTraffic, NoTrafficShowsZeroEverywhere) {
    traffic_state st;
    Tick(&st, 10, 10);
    traffic_frame f;
    for (int i = 0; i < 130; ++i) f = Tick(&st, 10, 10);
    EXPECT_EQ(f.current_text, "0.000 MB");
    EXPECT_EQ(f.maximum_text, "0.000 MB");
    EXPECT_EQ(f.average_text, "0.000 MB");
    EXPECT_EQ(f.average_kb, 0.0f);
}

TEST(ConsoleTraffic, FallingCounterGivesNegativeEntryThatStatisticsIgnore) {
    traffic_state st;
    Tick(&st, 4'000'000'000ULL, 4'000'000'000ULL);
    Tick(&st, 4'002'000'000ULL, 4'002'000'000ULL);      // 2 MB each way
    traffic_frame f = Tick(&st, 1'000'000, 1'000'000);  // the counter wrapped
    EXPECT_LT(st.sent[120], 0);
    EXPECT_EQ(f.current_text[0], '-');
    f = Tick(&st, 1'000'000, 1'000'000);
    EXPECT_LT(f.sent_kb[119], 0);
    EXPECT_LT(f.received_kb[119], 0);
    EXPECT_EQ(f.maximum_text, "2.000 MB");
    // Positive entries only: 25 and 2'000'000 over 3.
    EXPECT_NEAR(f.average_kb, 2'000'025 / 3.0 * 0.001, 0.01);
}

TEST(ConsoleTraffic, PausedSamplingFoldsTheGapIntoOneEntry) {
    traffic_state st;
    Tick(&st, 100, 100);
    Tick(&st, 200, 200);
    // Sixty seconds hidden: the totals grew, the histories did not move.
    const traffic_frame f = Tick(&st, 200 + 60'000'000, 200 + 60'000'000);
    EXPECT_EQ(st.sent[120], 60'000'000);
    EXPECT_EQ(f.current_text, "60.000 MB");
}

// A fake interface table laid out like /sys/class/net.
class ConsoleNetstat : public ::testing::Test {
  protected:
    void SetUp() override {
        // Windows has no such table: its counters come from the system's
        // interface table, which a test cannot fake.
        if (plat::path_sep() == '\\')
            GTEST_SKIP() << "the fake table is a Linux /sys/class/net folder";
        root_ = fs::temp_directory_path() /
                ("qv-netstat-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                 "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "devices" / "virtual" / "net");
        fs::create_directories(root_ / "devices" / "pci" / "net");
        fs::create_directories(root_ / "class");
    }
    void TearDown() override {
        if (!root_.empty()) fs::remove_all(root_);
    }

    // type 1 = Ethernet, 772 = loopback; extra names a marker folder (bridge, wireless).
    void Add(const std::string& name, bool is_virtual, int type, uint64_t rx, uint64_t tx,
             const std::string& extra = "") {
        const fs::path dev = root_ / "devices" / (is_virtual ? "virtual" : "pci") / "net" / name;
        fs::create_directories(dev / "statistics");
        std::ofstream(dev / "type") << type << "\n";
        std::ofstream(dev / "statistics" / "rx_bytes") << rx << "\n";
        std::ofstream(dev / "statistics" / "tx_bytes") << tx << "\n";
        if (!extra.empty()) fs::create_directories(dev / extra);
        fs::create_directory_symlink(dev, root_ / "class" / name);
    }
    plat::net_totals Read() {
        plat::net_totals t;
        EXPECT_EQ(plat::net_interface_totals_at((root_ / "class").string(), &t), 0);
        return t;
    }
    fs::path root_;
};

TEST_F(ConsoleNetstat, SumsWiredEthernetOnly) {
    Add("eth0", false, 1, 1000, 2000);
    Add("eth1", false, 1, 30, 40);
    Add("lo", true, 772, 1'000'000, 1'000'000);
    Add("br0", true, 1, 1030, 2040, "bridge");  // repeats its members
    Add("wlan0", false, 1, 555, 555, "wireless");
    Add("veth1", true, 1, 7, 7);  // a container's link on this host
    const plat::net_totals t = Read();
    EXPECT_EQ(t.received, 1030u);
    EXPECT_EQ(t.sent, 2040u);
    EXPECT_EQ(t.interfaces, 2);
}

TEST_F(ConsoleNetstat, VirtualEthernetCountsWhenNothingElseExists) {
    Add("eth0", true, 1, 11, 22);  // inside a container
    Add("lo", true, 772, 5, 5);
    const plat::net_totals t = Read();
    EXPECT_EQ(t.received, 11u);
    EXPECT_EQ(t.sent, 22u);
}

TEST_F(ConsoleNetstat, EmptyOrMissingTable) {
    EXPECT_EQ(Read().interfaces, 0);
    plat::net_totals t;
    t.received = 9;
    EXPECT_LT(plat::net_interface_totals_at((root_ / "nope").string(), &t), 0);
    EXPECT_EQ(t.received, 0u);
}

TEST(ConsoleShell, OpenerGetsTheTargetAsOneArgumentWithoutAShell) {
    const fs::path dir = fs::temp_directory_path() / "qv-shell-test";
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The opener is a stand-in that writes how many arguments it got and
    // each one, one per line, to its own path plus ".args".
    const fs::path opener = dir / "opener.exe";
    const fs::path out = dir / "opener.exe.args";
    fs::copy_file(QV_ARGREC, opener);
    const std::string target =
        "http://example.invalid/a b;$(touch " + (dir / "pwned").string() + ")\" \"&echo x";
    ASSERT_EQ(plat::shell_open_with(opener.string(), target), 0);
    for (int i = 0; i < 500 && !fs::exists(out); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string count, arg;
    {
        std::ifstream in(out);  // closed before the folder goes (Windows refuses an open file)
        std::getline(in, count);
        std::getline(in, arg);
    }
    EXPECT_EQ(count, "1");
    EXPECT_EQ(arg, target);
    EXPECT_FALSE(fs::exists(dir / "pwned"));
    EXPECT_EQ(plat::shell_open_with(opener.string(), "--help"), plat::kErrInvalid);
    EXPECT_EQ(plat::shell_open_with(opener.string(), ""), plat::kErrInvalid);
    EXPECT_LT(plat::shell_open_with((dir / "missing-opener").string(), "x"), 0);
    fs::remove_all(dir);
}
