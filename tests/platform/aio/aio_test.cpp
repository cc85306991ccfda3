// Asynchronous reads: every accepted read is completed exactly once with the
// file's bytes, the pool refuses reads beyond its bound, and destroying it
// completes what it still holds before it returns.
#include "platform/aio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/system.h"
#include "platform/volume.h"

namespace {

namespace fs = std::filesystem;

uint8_t byte_at(uint64_t off) { return static_cast<uint8_t>(off * 131 + (off >> 9)); }

// Waits (bounded) until the pool has completed every read it took.
bool drained(plat::aio_pool* pool) {
    for (int i = 0; i < 5000 && plat::aio_pending(pool) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return plat::aio_pending(pool) == 0;
}

class AioTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::random_device rd;
        path_ = (fs::temp_directory_path() / ("qv_aio_" + std::to_string(rd()))).string();
        std::ofstream f(path_, std::ios::binary);
        for (uint64_t i = 0; i < kBytes; ++i) f.put(static_cast<char>(byte_at(i)));
        f.close();
        ASSERT_EQ(plat::volume_open(path_, &h_), 0);
    }
    void TearDown() override {
        plat::file_close(&h_);
        std::remove(path_.c_str());
    }
    static constexpr uint64_t kBytes = 3 * 65536 + 100;
    std::string path_;
    plat::file_handle h_ = plat::kNoFile;
};

// One read's outcome, written by the pool thread.
struct Slot {
    std::vector<uint8_t> buf;
    std::atomic<int> calls{0};
    std::atomic<int> result{0};
    std::mutex* gate_mu = nullptr;  // when set, the done call waits until *open
    std::condition_variable* gate_cv = nullptr;
    bool* open = nullptr;
    std::atomic<bool> entered{false};  // done has been called (it may still wait at the gate)
    static void done(void* ctx, int result) {
        auto* s = static_cast<Slot*>(ctx);
        s->entered = true;
        if (s->gate_mu) {
            std::unique_lock<std::mutex> lk(*s->gate_mu);
            s->gate_cv->wait(lk, [&] { return *s->open; });
        }
        s->result = result;
        ++s->calls;
    }
};

TEST_F(AioTest, ReadsCompleteOnceWithTheFileBytes) {
    struct Case {
        uint64_t offset;
        size_t len;
        int expect;  // bytes, or a negative code
    } cases[] = {
        {0, 65536, 65536},
        {65536 + 7, 4096, 4096},
        {3 * 65536, 65536, 100},  // runs past the end: the bytes that are there
        {kBytes + 10, 512, 0},    // wholly past the end
    };
    plat::aio_pool* pool = plat::aio_pool_create(2, 8);
    ASSERT_NE(pool, nullptr);
    std::vector<Slot> slots(std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        slots[i].buf.assign(cases[i].len, 0);
        ASSERT_EQ(plat::aio_read(pool, h_, slots[i].buf.data(), cases[i].len, cases[i].offset,
                                 &Slot::done, &slots[i]),
                  0);
    }
    EXPECT_TRUE(drained(pool));
    plat::aio_pool_destroy(pool);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(slots[i].calls.load(), 1);
        ASSERT_EQ(slots[i].result.load(), cases[i].expect);
        for (int k = 0; k < cases[i].expect; ++k)
            ASSERT_EQ(slots[i].buf[k], byte_at(cases[i].offset + k)) << k;
    }
}

TEST_F(AioTest, FailedReadIsReported) {
    plat::aio_pool* pool = plat::aio_pool_create(1, 1);
    ASSERT_NE(pool, nullptr);
    Slot s;
    s.buf.assign(512, 0);
    // A handle that is not open: the read fails, and says so through done.
    ASSERT_EQ(plat::aio_read(pool, plat::kNoFile, s.buf.data(), 512, 0, &Slot::done, &s), 0);
    EXPECT_TRUE(drained(pool));
    plat::aio_pool_destroy(pool);
    EXPECT_EQ(s.calls.load(), 1);
    EXPECT_LT(s.result.load(), 0);
}

// One thread, room for two reads: the first is held inside its done call, the
// second waits in the queue, a third is refused; after the first returns the
// pool takes reads again.
TEST_F(AioTest, RefusesReadsBeyondItsBound) {
    plat::aio_pool* pool = plat::aio_pool_create(1, 2);
    ASSERT_NE(pool, nullptr);
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    Slot a, b, c, d;
    for (Slot* s : {&a, &b, &c, &d}) s->buf.assign(512, 0);
    a.gate_mu = &mu;
    a.gate_cv = &cv;
    a.open = &open;
    ASSERT_EQ(plat::aio_read(pool, h_, a.buf.data(), 512, 0, &Slot::done, &a), 0);
    ASSERT_EQ(plat::aio_read(pool, h_, b.buf.data(), 512, 512, &Slot::done, &b), 0);
    EXPECT_EQ(plat::aio_pending(pool), 2);
    EXPECT_EQ(plat::aio_read(pool, h_, c.buf.data(), 512, 1024, &Slot::done, &c), plat::kErrBusy);
    {
        std::lock_guard<std::mutex> lk(mu);
        open = true;
    }
    cv.notify_all();
    EXPECT_TRUE(drained(pool));  // a pool that stalls fails here
    EXPECT_EQ(plat::aio_read(pool, h_, d.buf.data(), 512, 1536, &Slot::done, &d), 0);
    EXPECT_TRUE(drained(pool));
    plat::aio_pool_destroy(pool);
    EXPECT_EQ(a.calls.load() + b.calls.load() + d.calls.load(), 3);
    EXPECT_EQ(c.calls.load(), 0);
    EXPECT_EQ(d.result.load(), 512);
}

// A read still queued behind a busy thread can be taken back: it is never
// done by the pool and its done is not called. One that has started cannot,
// nor can a ctx the pool does not hold. (On Windows the system starts every
// read in aio_read, so nothing can be taken back there.)
TEST_F(AioTest, QueuedReadCanBeTakenBack) {
    const bool can_take = plat::path_sep() == '/';
    plat::aio_pool* pool = plat::aio_pool_create(1, 4);
    ASSERT_NE(pool, nullptr);
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    Slot a, b, other;
    for (Slot* s : {&a, &b}) s->buf.assign(512, 0);
    a.gate_mu = &mu;
    a.gate_cv = &cv;
    a.open = &open;
    ASSERT_EQ(plat::aio_read(pool, h_, a.buf.data(), 512, 0, &Slot::done, &a), 0);
    ASSERT_EQ(plat::aio_read(pool, h_, b.buf.data(), 512, 512, &Slot::done, &b), 0);
    EXPECT_EQ(plat::aio_take(pool, &other), plat::kErrBusy);
    // The one thread is in a's done call; b waits behind it.
    for (int i = 0; i < 5000 && !a.entered.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(a.entered.load());
    EXPECT_EQ(plat::aio_take(pool, &a), plat::kErrBusy);
    EXPECT_EQ(plat::aio_take(pool, &b), can_take ? 0 : plat::kErrBusy);
    EXPECT_EQ(plat::aio_take(pool, &b), plat::kErrBusy) << "taken twice";
    {
        std::lock_guard<std::mutex> lk(mu);
        open = true;
    }
    cv.notify_all();
    EXPECT_TRUE(drained(pool));
    plat::aio_pool_destroy(pool);
    EXPECT_EQ(a.calls.load(), 1);
    EXPECT_EQ(b.calls.load(), can_take ? 0 : 1);
}

// Destroying a pool while a read is held in its done call and others wait:
// every accepted read is completed once (read, or interrupted) before
// destroy returns, and nothing is called afterwards.
TEST_F(AioTest, DestroyCompletesWhatItHolds) {
    plat::aio_pool* pool = plat::aio_pool_create(1, 8);
    ASSERT_NE(pool, nullptr);
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::vector<Slot> slots(6);
    for (auto& s : slots) s.buf.assign(512, 0);
    slots[0].gate_mu = &mu;
    slots[0].gate_cv = &cv;
    slots[0].open = &open;
    for (size_t i = 0; i < slots.size(); ++i)
        ASSERT_EQ(
            plat::aio_read(pool, h_, slots[i].buf.data(), 512, i * 512, &Slot::done, &slots[i]), 0);
    std::thread destroyer([&] { plat::aio_pool_destroy(pool); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
        std::lock_guard<std::mutex> lk(mu);
        open = true;
    }
    cv.notify_all();
    destroyer.join();
    for (size_t i = 0; i < slots.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(slots[i].calls.load(), 1);
        const int r = slots[i].result.load();
        EXPECT_TRUE(r == 512 || r == plat::kErrInterrupted) << r;
    }
}

}  // namespace
