// Service control in-process: what a start does with the configuration
// (nothing to start, too many disks, port taken), the command table, and a
// start/stop/update cycle against a real listener on 127.0.0.1.
#include "server/target/Service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <ostream>
#include <thread>
#include <random>
#include <sstream>

#include "platform/system.h"
#include "platform/fspath.h"
#include "server/storage/Block.h"
#include "platform/memory.h"
#include "server/storage/Myrbtree.h"
#include "server/storage/device.h"
#include "server/target/Access.h"
#include "server/target/Mylog.h"
#include "server/target/Sockthread.h"
#include "../core/TargetTestUtil.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        home_ = fs::temp_directory_path() / ("qvsvc-" + std::to_string(rd()));
        fs::create_directories(home_);
        plat::set_program_dir(plat::fs_text(home_));
        image_ = plat::fs_text(home_ / "disk.img");
        std::ofstream(plat::fs_path(image_), std::ios::binary) << std::string(1 << 20, '\0');
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(home_, ec);
    }

    // Writes qv_game.ini with n shared disks on image_ and the given port.
    void write_config(int disks, int port) {
        std::ofstream f(home_ / "qv_game.ini", std::ios::binary);
        f << "[shuben]\r\n";
        for (int i = 0; i < disks; ++i) f << "a" << i << "=d" << i << ";D:\\;1;0;x;\r\n";
        f << "[drivemap]\r\nD=" << image_ << ";;\r\n";
        f << "[iscsi]\r\nlisten=127.0.0.1\r\nport=" << port << "\r\n" << iscsi_extra_;
        if (!srvesw_extra_.empty()) f << "[srvesw]\r\n" << srvesw_extra_;
    }

    std::string log_text() {
        std::ifstream f(plat::fs_path(mylog_path()), std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

    // Starts svc on some free port of 127.0.0.1 (a taken one is retried).
    int start_on_free_port(Service& svc) {
        std::mt19937 rng(std::random_device{}());
        for (int attempt = 0; attempt < 20; ++attempt) {
            port_ = 20000 + static_cast<int>(rng() % 40000);
            write_config(1, port_);
            std::string msg;
            if (service_start(svc, false, &msg) == 0) return 0;
        }
        return -1;
    }

    fs::path home_;
    std::string image_;
    int port_ = 0;
    std::string iscsi_extra_;  // more lines of section iscsi, each ending in CR LF
    std::string srvesw_extra_;  // lines of section srvesw, each ending in CR LF
};

TEST_F(ServiceTest, NoSharedDiskStartsNothingAndLogsNothing) {
    std::ofstream(home_ / "qv_game.ini", std::ios::binary) << "[srvesw]\r\ncahesize=60\r\n";
    Service svc;
    std::string msg;
    EXPECT_EQ(service_start(svc, false, &msg), kServiceNothingToStart);
    EXPECT_FALSE(service_running(svc));
    EXPECT_EQ(svc.listener, nullptr);
    EXPECT_EQ(log_text().find("启动服务!!"), std::string::npos);
}

TEST_F(ServiceTest, NineDisksAreRefusedAfterTheStartLines) {
    write_config(9, 3260);
    Service svc;
    std::string msg;
    EXPECT_EQ(service_start(svc, false, &msg), kServiceTooManyDisks);
    EXPECT_EQ(msg, "所设置的共享盘不能大于8个!!，启动服务失败!!");
    EXPECT_FALSE(service_running(svc));
    EXPECT_EQ(svc.listener, nullptr);
    std::string log = log_text();
    size_t a = log.find(std::string(50, '-')), b = log.find("启动服务!!"), c = log.find(msg);
    ASSERT_NE(c, std::string::npos);
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
}

// Holds the preparation of the cache's memory at its second region until
// released, in place of the step that makes a region resident.
struct PrepareGate {
    static inline std::mutex mu;
    static inline std::condition_variable cv;
    static inline int calls = 0;
    static inline bool released = false;
    static void prepare(void* region) {
        {
            std::unique_lock<std::mutex> lk(mu);
            if (++calls == 2) {
                cv.notify_all();
                cv.wait(lk, [] { return released; });
            }
        }
        plat::mem_region_prepare(region);
    }
    static bool wait_held() {
        std::unique_lock<std::mutex> lk(mu);
        return cv.wait_for(lk, std::chrono::seconds(60), [] { return calls >= 2; });
    }
    static void release() {
        {
            std::lock_guard<std::mutex> lk(mu);
            released = true;
        }
        cv.notify_all();
    }
};

// Bounded polls of the cache's memory state.
template <class Pred>
bool poll_memory(Pred pred) {
    for (int i = 0; i < 60000; ++i) {
        if (pred(cache_get_memory_stats())) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// The service's stop while the cache's memory is being prepared ends the
// preparation and joins its thread; the next start prepares the rest, and
// the update action's restart finds the memory ready.
TEST_F(ServiceTest, StopEndsThePreparationOfTheCacheMemory) {
    constexpr size_t kRegions = 25;  // 60 MB: a 50 MiB limit
    srvesw_extra_ = "cahesize=60\r\n";
    cache_set_prepare_hook(&PrepareGate::prepare);
    Service svc;
    ASSERT_EQ(start_on_free_port(svc), 0);
    ASSERT_TRUE(PrepareGate::wait_held());
    int stopped = -1;
    std::thread stopper([&] { stopped = service_stop(svc); });
    EXPECT_TRUE(poll_memory([](const cache_memory_stats& st) { return st.stopping; }));
    PrepareGate::release();
    stopper.join();
    EXPECT_EQ(stopped, 0);
    cache_memory_stats st = cache_get_memory_stats();
    EXPECT_FALSE(st.preparing);
    EXPECT_EQ(st.bytes, 2 * plat::kMemRegionBytes);

    std::string msg;
    ASSERT_EQ(service_start(svc, false, &msg), 0) << msg;
    EXPECT_TRUE(poll_memory([](const cache_memory_stats& s) {
        return s.bytes == kRegions * plat::kMemRegionBytes && !s.preparing;
    }));
    const uint64_t prepared = cache_get_memory_stats().prepared_regions;
    ASSERT_EQ(service_update(svc, &msg), 0) << msg;
    EXPECT_EQ(service_stop(svc), 0);
    st = cache_get_memory_stats();
    EXPECT_FALSE(st.preparing);
    EXPECT_EQ(st.bytes, kRegions * plat::kMemRegionBytes);
    EXPECT_EQ(st.prepared_regions, prepared);

    cache_set_prepare_hook(nullptr);
    cache_init(0);
}

TEST_F(ServiceTest, StartStopUpdateCycle) {
    Service svc;
    ASSERT_EQ(start_on_free_port(svc), 0);
    EXPECT_TRUE(service_running(svc));
    std::string log = log_text();
    EXPECT_NE(log.find("共享盘为：D:"), std::string::npos);
    EXPECT_NE(log.find("临时文件路径："), std::string::npos);
    EXPECT_EQ(svc.listener->recreate_overlays.load(), 0);

    // A second server on the same port reports the listen failure and stays stopped.
    Service other;
    std::string msg;
    EXPECT_EQ(service_start(other, false, &msg), kServiceListenFailed);
    // The window's own text, then the address, the port and the system's reason.
    EXPECT_EQ(msg.substr(0, msg.find('\n')), "网络初始化失败，可能端口被占用！！！");
    const std::string where = "\ncannot listen on 127.0.0.1:" + std::to_string(port_) + ": ";
    const size_t at = msg.find(where);
    ASSERT_NE(at, std::string::npos) << msg;
    const std::string reason = msg.substr(at + where.size());
    EXPECT_FALSE(reason.empty()) << msg;
    // Named alike on every system (Windows words it in its own language, or
    // not at all), so the console can say it in Chinese.
    EXPECT_EQ(reason.rfind("Address already in use", 0), 0u) << msg;
    EXPECT_FALSE(service_running(other));
    EXPECT_TRUE(service_running(svc));

    // Update: a new listener whose connections get new overlays.
    mainHread* before = svc.listener.get();
    ASSERT_EQ(service_update(svc, &msg), 0) << msg;
    EXPECT_TRUE(service_running(svc));
    EXPECT_NE(svc.listener.get(), before);
    EXPECT_EQ(svc.listener->recreate_overlays.load(), 1);

    EXPECT_EQ(service_stop(svc), 0);
    EXPECT_FALSE(service_running(svc));
    ASSERT_NE(svc.listener, nullptr);  // kept for the client list
    EXPECT_EQ(service_client_count(svc), 0);
    client_stats_row row;
    EXPECT_EQ(service_client_stats(svc, 0, &row), 0);
    EXPECT_EQ(service_stop(svc), 0);  // stopping twice is harmless
}

// A partition read that does not return until the test lets it go.
struct HungDisk {
    static inline std::mutex mu;
    static inline std::condition_variable cv;
    static inline bool hold = false;
    static inline int inside = 0;
    static int fill(block_device* dev, void* buf, size_t len, uint64_t off) {
        {
            std::unique_lock<std::mutex> lk(mu);
            ++inside;
            cv.notify_all();
            cv.wait(lk, [] { return !hold; });
            --inside;
        }
        return plat::file_pread(dev->part, buf, len, off);
    }
};

// The stop says when it could not end a connection (the headless server then
// exits with code 3): one stuck in a disk read that does not return.
TEST_F(ServiceTest, StopThatCannotEndAConnectionSaysSo) {
    Service svc;
    ASSERT_EQ(start_on_free_port(svc), 0);
    const int stop_was = g_stop_wait_ms;
    g_stop_wait_ms = 200;
    HungDisk::hold = true;
    cache_set_fill_hook(HungDisk::fill);
    target_test::RawInitiator ini(static_cast<uint16_t>(port_));
    ASSERT_EQ(ini.login(target_test::normal_keys()).login_status(), 0);
    ini.scsi(target_test::read10(8, 8), 4096, true, false);
    {
        std::unique_lock<std::mutex> lk(HungDisk::mu);
        ASSERT_TRUE(HungDisk::cv.wait_for(lk, std::chrono::seconds(10), [] { return HungDisk::inside == 1; }));
    }
    EXPECT_EQ(service_stop(svc), kServiceStopIncomplete);
    EXPECT_NE(log_text().find("service_stop: 1 connection threads still ending"), std::string::npos);
    {
        std::lock_guard<std::mutex> lk(HungDisk::mu);
        HungDisk::hold = false;
    }
    HungDisk::cv.notify_all();
    EXPECT_EQ(service_stop(svc), 0);  // once the read returned, the stop finishes
    cache_set_fill_hook(nullptr);
    g_stop_wait_ms = stop_was;
}

TEST_F(ServiceTest, UnreachableTemporaryFolderFallsBackToProgramFolder) {
    if (plat::path_sep() == '\\')
        GTEST_SKIP() << "an unmapped drive letter is a POSIX notion: on Windows E: is the machine's own drive";
    // E: is not in the drive map, so its folder cannot be reached here.
    write_config(1, 1);
    std::ofstream(home_ / "qv_game.ini", std::ios::app | std::ios::binary) << "[liptahs]\r\nlipaths=E:\\temp\r\n";
    Service svc;
    std::string msg;
    (void)service_start(svc, false, &msg);  // port 1 is not ours to take; only the folder matters
    ASSERT_NE(svc.listener, nullptr);
    EXPECT_EQ(svc.listener->temp_folder, plat::fs_text(home_ / "data") + "/");
    EXPECT_TRUE(fs::is_directory(home_ / "data"));
    (void)service_stop(svc);
}

// After a reload the allow-lists of the file are in force, whatever starts,
// updates and reloads came before; a reload that finds them as they are in
// force reports no change.
TEST_F(ServiceTest, ReloadPutsTheAllowListsOfTheFileInForce) {
    auto allow_only = [&](const std::string& address) {
        iscsi_extra_ = "allow_addresses=" + address + "\r\n";
        write_config(1, port_);
    };
    auto admitted = [](const std::string& address) {
        std::string why;
        return access_check(address, "iqn.2026-12.test:pc", &why) == 0;
    };
    auto reload = [](Service& svc) {
        std::vector<std::string> report;
        EXPECT_EQ(service_reload(svc, &report), 0);
        return report;
    };
    Service svc;
    iscsi_extra_ = "allow_addresses=127.0.0.2\r\n";
    ASSERT_EQ(start_on_free_port(svc), 0);
    EXPECT_EQ(reload(svc), std::vector<std::string>{"no change"});

    allow_only("127.0.0.3");
    (void)reload(svc);
    EXPECT_TRUE(admitted("127.0.0.3"));
    EXPECT_FALSE(admitted("127.0.0.2"));

    // The update puts 127.0.0.2 back in force; the file then says 127.0.0.3
    // again, as the last reload saw it.
    allow_only("127.0.0.2");
    std::string msg;
    ASSERT_EQ(service_update(svc, &msg), 0) << msg;
    EXPECT_TRUE(admitted("127.0.0.2"));
    allow_only("127.0.0.3");
    (void)reload(svc);
    EXPECT_TRUE(admitted("127.0.0.3"));
    EXPECT_FALSE(admitted("127.0.0.2"));

    EXPECT_EQ(service_stop(svc), 0);
    access_policy_set(access_policy{});  // the policy is the process's: leave it open
}

// The pause after each WRITE is [srvesw] write_pause_ms, 10 when absent or
// not a number of milliseconds in 0..1000; a start and a reload put it in force.
TEST_F(ServiceTest, WritePauseIsASetting) {
    struct Row {
        const char* line;  // null: no key
        int start_ms;
    };
    const Row rows[] = {{nullptr, 10}, {"write_pause_ms=0", 0}, {"write_pause_ms=25", 25},
                        {"write_pause_ms=1000", 1000}, {"write_pause_ms=1001", 10},
                        {"write_pause_ms=-1", 10}, {"write_pause_ms=ten", 10}, {"write_pause_ms=", 10}};
    for (const Row& r : rows) {
        g_write_pause_ms = 77;  // neither the default nor any row's value
        srvesw_extra_ = r.line ? std::string(r.line) + "\r\n" : std::string();
        Service svc;
        ASSERT_EQ(start_on_free_port(svc), 0) << (r.line ? r.line : "(absent)");
        EXPECT_EQ(g_write_pause_ms.load(), r.start_ms) << (r.line ? r.line : "(absent)");
        srvesw_extra_ = "write_pause_ms=3\r\n";
        write_config(1, port_);
        std::vector<std::string> report;
        EXPECT_EQ(service_reload(svc, &report), 0);
        EXPECT_EQ(g_write_pause_ms.load(), 3) << (r.line ? r.line : "(absent)");
        EXPECT_EQ(service_stop(svc), 0);
    }
    g_write_pause_ms = kWritePauseMsDefault;
}

// A disk that cannot be opened, or hangs, is served as absent and named with
// its reason; the others are served. The record stays after a stop. An
// update that finds the configuration unfit changes nothing.
TEST_F(ServiceTest, DisksThatCannotBeOpenedAreNamedAndTheOthersServed) {
    const std::string missing = (home_ / "missing.img").string();
    std::string fifo;
    if (plat::path_sep() == '/') {
        fifo = (home_ / "stalled.fifo").string();
        ASSERT_EQ(std::system(("mkfifo '" + fifo + "'").c_str()), 0);
    }
    const int saved_bound = g_disk_probe_ms.load();
    g_disk_probe_ms = 500;
    std::mt19937 rng(std::random_device{}());
    Service svc;
    std::string msg;
    for (int attempt = 0; attempt < 20 && !service_running(svc); ++attempt) {
        port_ = 20000 + static_cast<int>(rng() % 40000);
        std::ofstream f(home_ / "qv_game.ini", std::ios::binary);
        f << "[shuben]\r\na0=d;D:\\;1;0;x;\r\na1=e;E:\\;1;0;x;\r\n";
        if (!fifo.empty()) f << "a2=f;F:\\;1;0;x;\r\n";
        f << "[drivemap]\r\nD=" << missing << ";;\r\nE=" << image_ << ";;\r\n";
        if (!fifo.empty()) f << "F=" << fifo << ";;\r\n";
        f << "[iscsi]\r\nlisten=127.0.0.1\r\nport=" << port_ << "\r\n";
        f.close();
        (void)service_start(svc, false, &msg);
    }
    ASSERT_TRUE(service_running(svc)) << msg;
    std::vector<service_disk_state> disks;
    ASSERT_TRUE(service_disk_states(svc, &disks, 10000));
    ASSERT_EQ(disks.size(), fifo.empty() ? 2u : 3u);
    EXPECT_EQ(disks[0].kind, kDiskOpenFailed);
    EXPECT_NE(disks[0].reason.find("cannot open " + missing), std::string::npos) << disks[0].reason;
    EXPECT_EQ(disks[1].kind, kDiskServed);
    EXPECT_EQ(disks[1].sectors, (1u << 20) / 512);
    EXPECT_TRUE(disks[1].reason.empty());
    if (!fifo.empty()) {
        EXPECT_EQ(disks[2].kind, kDiskHung);
        EXPECT_NE(disks[2].reason.find(fifo + " did not answer within 0.5 s"), std::string::npos)
            << disks[2].reason;
    }
    EXPECT_EQ(svc.listener->disk_sizes[0], 0u);
    EXPECT_EQ(svc.listener->disk_sizes[1], (1u << 20) / 512);

    // The image is still missing: the update refuses before anything stops.
    mainHread* before = svc.listener.get();
    EXPECT_EQ(service_update(svc, &msg), kServiceUpdateRefused);
    EXPECT_NE(msg.find("cannot open " + missing), std::string::npos) << msg;
    EXPECT_NE(msg.find("nothing changed"), std::string::npos) << msg;
    EXPECT_EQ(svc.listener.get(), before);
    EXPECT_TRUE(service_running(svc));

    EXPECT_EQ(service_stop(svc), 0);
    ASSERT_TRUE(service_disk_states(svc, &disks));  // the reasons outlive the run
    EXPECT_EQ(disks[0].kind, kDiskOpenFailed);
#ifndef _WIN32
    if (!fifo.empty()) {
        // Lets the probe's thread go: a writer that is a reader too (no SIGPIPE).
        const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
        EXPECT_GE(writer, 0);
        if (writer >= 0) ::close(writer);
    }
#endif
    g_disk_probe_ms = saved_bound;
}

struct CommandCase {
    int cmd;
    std::string text;
    int has_reply;
    int number;
    std::string reply;
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << "cmd" << c.cmd; }

class ServiceCommand : public ServiceTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(ServiceCommand, RepliesAsTheCompanionExpects) {
    const CommandCase& c = GetParam();
    Service svc;
    ASSERT_EQ(start_on_free_port(svc), 0);
    std::string reply = "untouched";
    int number = -1;
    EXPECT_EQ(service_command(svc, c.cmd, c.text, &reply, &number), c.has_reply);
    if (c.has_reply) {
        EXPECT_EQ(number, c.number);
        EXPECT_EQ(reply, c.reply);
    } else {
        EXPECT_EQ(reply, "untouched");
        EXPECT_EQ(number, -1);
    }
    // 125 marks the running listener; nothing else touches it, and 123 leaves
    // stopping to the caller, after its reply went out.
    EXPECT_EQ(svc.listener->recreate_overlays.load(), c.cmd == 125 ? 1 : 0);
    EXPECT_TRUE(service_running(svc));
    EXPECT_EQ(service_stop(svc), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, ServiceCommand,
                         ::testing::Values(CommandCase{123, "", 1, 124, "yes close"},
                                           CommandCase{125, "", 1, 123, "OK"},
                                           CommandCase{126, "", 1, 126, "OK"},
                                           CommandCase{128, std::string("10.1.1.1\0junk", 13), 1, 128, "OK"},
                                           CommandCase{124, "", 0, 0, ""},
                                           CommandCase{0, "", 0, 0, ""}));

TEST_F(ServiceTest, CommandsWithoutServiceStillReply) {
    Service svc;
    std::string reply;
    int number = 0;
    EXPECT_EQ(service_command(svc, 125, "", &reply, &number), 1);
    EXPECT_EQ(number, 123);
    EXPECT_EQ(service_command(svc, 128, "192.168.0.21", &reply, &number), 1);
    EXPECT_EQ(number, 128);
    EXPECT_EQ(reply, "OK");
}

}  // namespace
