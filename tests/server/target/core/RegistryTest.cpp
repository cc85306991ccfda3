// The listener's client registry: addresses, reconnects, KillIP, stop, and a
// second instance on a taken port.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "server/storage/Block.h"
#include "server/storage/Myrbtree.h"
#include "server/target/Clienthread.h"
#include "TargetTestUtil.h"

using namespace target_test;

namespace {

class Registry : public TargetFixture {
protected:
    // Polls (bounded) until the registry holds n clients.
    bool wait_count(int n) {
        for (int i = 0; i < 1000; ++i) {
            if (client_count(L_.get()) == n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    std::vector<std::string> addresses() {
        std::vector<std::string> out;
        client_stats st;
        for (int i = 0; get_client_stats(L_.get(), i, &st) == 1; ++i) out.push_back(st.address);
        return out;
    }
};

TEST_F(Registry, ClientsAreListedByAddressWithTheirCounters) {
    auto b = logged_in({}, 1, "127.0.0.2");
    auto a = logged_in({}, 1, "127.0.0.1");
    ASSERT_TRUE(wait_count(2));
    EXPECT_EQ(addresses(), (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));

    a->scsi(read10(8, 8), 4096, true, false);
    std::vector<uint8_t> d;
    a->read_until_response(&d);
    client_stats st;
    ASSERT_EQ(get_client_stats(L_.get(), 0, &st), 1);
    EXPECT_EQ(st.bytes_read, 4096u);
    EXPECT_EQ(st.bytes_written, 0u);
    EXPECT_GE(st.cache_lookups, 1u);
    EXPECT_FALSE(st.start_time.empty());

    // Past the end: nothing, and only the cache sums are written.
    st.cache_lookups = st.cache_hits = 99;
    st.address = "untouched";
    EXPECT_EQ(get_client_stats(L_.get(), 2, &st), 0);
    EXPECT_EQ(st.cache_lookups, 0u);
    EXPECT_EQ(st.cache_hits, 0u);
    EXPECT_EQ(st.address, "untouched");
    EXPECT_EQ(get_client_stats(L_.get(), -1, &st), 0);
}

TEST_F(Registry, ReconnectFromTheSameAddressCutsTheOlderConnection) {
    auto old_conn = logged_in();
    ASSERT_TRUE(wait_count(1));
    auto new_conn = logged_in();
    EXPECT_TRUE(old_conn->closed_by_target());
    // The old connection's end leaves the new entry in place.
    {
        std::unique_lock<std::mutex> lk(L_->life_lock);
        L_->life_cv.wait_for(lk, std::chrono::seconds(10), [&] { return L_->live_connections == 1; });
    }
    EXPECT_EQ(client_count(L_.get()), 1);
    {
        std::lock_guard<std::mutex> lk(L_->client_lock);
        ASSERT_EQ(L_->client_list.count("127.0.0.1"), 1u);
        EXPECT_EQ(L_->client_list["127.0.0.1"]->connection->conn_id, 1);
    }
    ASSERT_TRUE(new_conn->nop(3));
    Pdu p;
    ASSERT_TRUE(new_conn->read_pdu(&p));
    EXPECT_EQ(p.itt(), 3u);
}

TEST_F(Registry, ReconnectSeesTheWritesOfTheConnectionItReplaced) {
    // The new connection opens the same overlay only after the old one let go.
    const auto data = pattern(512, 61);
    auto first = logged_in();
    first->scsi(write10(77, 1), 512, false, true, data, true);
    std::vector<uint8_t> d;
    Pdu rsp = first->read_until_response(&d);
    ASSERT_EQ(rsp.h[3], 0);
    auto second = logged_in();
    second->scsi(read10(77, 1), 512, true, false);
    d.clear();
    rsp = second->read_until_response(&d);
    EXPECT_EQ(rsp.h[3], 0);
    EXPECT_EQ(d, data);
}

TEST_F(Registry, KillIpCutsOnlyThatClient) {
    auto a = logged_in({}, 1, "127.0.0.1");
    auto b = logged_in({}, 1, "127.0.0.2");
    ASSERT_TRUE(wait_count(2));
    KillIP_Thead(L_.get(), "127.0.0.9");  // not registered: nothing happens
    KillIP_Thead(L_.get(), "127.0.0.2");
    EXPECT_TRUE(b->closed_by_target());
    ASSERT_TRUE(wait_count(1));
    EXPECT_EQ(addresses(), (std::vector<std::string>{"127.0.0.1"}));
    ASSERT_TRUE(a->nop(4));
    Pdu p;
    ASSERT_TRUE(a->read_pdu(&p));
    EXPECT_EQ(p.itt(), 4u);
}

TEST_F(Registry, StopWithClientsConnectedEndsEverything) {
    auto a = logged_in({}, 1, "127.0.0.1");
    auto b = logged_in({}, 1, "127.0.0.2");
    RawInitiator c(port_, "127.0.0.3");  // connected, never logged in
    ASSERT_TRUE(wait_count(3));
    siscsi_sock_close(L_.get());
    EXPECT_EQ(mainhread_wait(L_.get(), 30000), 0);
    EXPECT_EQ(client_count(L_.get()), 0);
    {
        std::lock_guard<std::mutex> lk(L_->life_lock);
        EXPECT_EQ(L_->live_connections, 0);
    }
    EXPECT_TRUE(a->closed_by_target());
    EXPECT_TRUE(b->closed_by_target());
    EXPECT_TRUE(c.closed_by_target());
    // The listening socket is gone too.
    RawInitiator late(port_);
    EXPECT_FALSE(late.ok());
}

// A partition read that does not return until the test lets it go: a disk
// that hangs. Readers in it are counted, so the test waits on that state.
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
    static bool wait_inside(int n) {
        std::unique_lock<std::mutex> lk(mu);
        return cv.wait_for(lk, std::chrono::seconds(10), [&] { return inside == n; });
    }
    static void release() {
        {
            std::lock_guard<std::mutex> lk(mu);
            hold = false;
        }
        cv.notify_all();
    }
};

template <typename Pred>
bool eventually(Pred pred) {
    for (int i = 0; i < 1000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The stop wakes a reconnect that waits for the overlay its older connection
// still holds, and ends it; a connection stuck in a disk read that does not
// return is the only thing left, and the stop says it did not finish, until
// that read returns.
TEST_F(Registry, StopWakesAnOverlayWaitAndReportsAConnectionItCannotEnd) {
    const int wait_was = g_overlay_wait_ms, stop_was = g_stop_wait_ms;
    g_overlay_wait_ms = 120000;
    g_stop_wait_ms = 300;
    HungDisk::hold = true;
    cache_set_fill_hook(HungDisk::fill);
    Freeraw_mem_refresh();  // nothing of the disk cached: the READ must go to it

    auto stuck = logged_in();
    stuck->scsi(read10(8, 8), 4096, true, false);
    ASSERT_TRUE(HungDisk::wait_inside(1));  // holds its overlay, in a read that hangs
    auto waiting = logged_in();             // cuts the stuck one, which cannot notice
    waiting->scsi(read10(16, 8), 4096, true, false);
    ASSERT_TRUE(eventually([] { return overlay_claims_waiting() == 1; }));

    siscsi_sock_close(L_.get());
    EXPECT_EQ(mainhread_wait(L_.get(), 200), -3);
    {
        std::lock_guard<std::mutex> lk(L_->life_lock);
        EXPECT_EQ(L_->live_connections, 1);  // only the one in the disk read
        EXPECT_EQ(L_->thread_state, 2);      // the listener thread ended (and was joined)
    }
    EXPECT_FALSE(L_->thread.joinable());
    EXPECT_EQ(overlay_claims_waiting(), 0u);
    EXPECT_TRUE(waiting->closed_by_target());

    HungDisk::release();
    EXPECT_EQ(mainhread_wait(L_.get(), 30000), 0);
    EXPECT_TRUE(stuck->closed_by_target());
    cache_set_fill_hook(nullptr);
    g_overlay_wait_ms = wait_was;
    g_stop_wait_ms = stop_was;
}

TEST_F(Registry, SecondListenerOnTheSamePortFailsWithAMessage) {
    auto other = mainhread_create();
    other->listen_address = "127.0.0.1";
    other->listen_port = port_;
    std::string text, title;
    other->on_message = [&](const std::string& t, const std::string& ti) {
        text = t;
        title = ti;
    };
    ASSERT_EQ(mainhread_start(other), 0);
    EXPECT_EQ(mainhread_wait_listening(other.get(), 10000), -1);
    EXPECT_EQ(mainhread_wait(other.get(), 10000), 0);
    EXPECT_EQ(text, "网络初始化失败，可能端口被占用！！！");
    EXPECT_EQ(title, "提示：");
    // The first listener is unaffected.
    auto a = logged_in();
}

TEST_F(Registry, ConnectionWithoutSharedDisksHasNoDevices) {
    // A listener whose disk list is empty.
    siscsi_sock_close(L_.get());
    ASSERT_EQ(mainhread_wait(L_.get(), 30000), 0);
    L_ = mainhread_create();
    L_->listen_address = "127.0.0.1";
    L_->listen_port = 0;
    L_->temp_folder = dir_.str();
    ASSERT_EQ(mainhread_start(L_), 0);
    ASSERT_EQ(mainhread_wait_listening(L_.get(), 10000), 1);
    port_ = static_cast<uint16_t>(L_->listen_port);
    auto a = logged_in();
    ASSERT_TRUE(wait_count(1));
    {
        std::lock_guard<std::mutex> lk(L_->client_lock);
        const Tclient_head* c = L_->client_list.begin()->second->connection;
        EXPECT_TRUE(c->devices.empty());
        for (uint64_t s : c->lun_size_table) EXPECT_EQ(s, 0u);
    }
    client_stats st;
    EXPECT_EQ(get_client_stats(L_.get(), 0, &st), 1);
    EXPECT_EQ(st.cache_lookups, 0u);
}

}  // namespace
