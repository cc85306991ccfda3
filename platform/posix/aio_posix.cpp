// Asynchronous reads on posix: a bounded queue served by a few threads that
// run pread. The reads are few and large (cache blocks), so a thread per
// read in flight costs little beside the copy itself.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "platform/aio.h"
#include "platform/error.h"
#include "platform/thread.h"

namespace plat {

namespace {

struct aio_job {
    file_handle h;
    void* buf;
    size_t len;
    uint64_t offset;
    aio_done_fn done;
    void* ctx;
};

}  // namespace

struct aio_pool {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<aio_job> queue;  // accepted, not started; guarded by mu
    int pending = 0;            // accepted and not completed; guarded by mu
    int max_pending = 1;
    bool stopping = false;  // guarded by mu
    std::vector<std::thread> threads;
};

namespace {

void serve(aio_pool* p) {
    // Connection threads wait for these reads: under load the pool must not
    // get less of the processor than they do.
    (void)raise_thread_priority();
    std::unique_lock<std::mutex> lk(p->mu);
    for (;;) {
        p->cv.wait(lk, [&] { return p->stopping || !p->queue.empty(); });
        if (p->queue.empty()) return;  // stopping and nothing left
        aio_job j = p->queue.front();
        p->queue.pop_front();
        const bool cancelled = p->stopping;
        lk.unlock();
        const int r = cancelled ? kErrInterrupted : file_pread(j.h, j.buf, j.len, j.offset);
        j.done(j.ctx, r);
        lk.lock();
        --p->pending;
    }
}

}  // namespace

aio_pool* aio_pool_create(int threads, int max_pending) {
    auto* p = new (std::nothrow) aio_pool;
    if (!p) return nullptr;
    p->max_pending = max_pending < 1 ? 1 : max_pending;
    try {
        for (int i = 0; i < (threads < 1 ? 1 : threads); ++i) p->threads.emplace_back(serve, p);
    } catch (const std::exception&) {
        aio_pool_destroy(p);
        return nullptr;
    }
    return p;
}

int aio_read(aio_pool* p, file_handle h, void* buf, size_t len, uint64_t offset, aio_done_fn done,
             void* ctx) {
    {
        std::lock_guard<std::mutex> lk(p->mu);
        if (p->stopping || p->pending >= p->max_pending) return kErrBusy;
        p->queue.push_back({h, buf, len, offset, done, ctx});
        ++p->pending;
    }
    p->cv.notify_one();
    return 0;
}

int aio_take(aio_pool* p, void* ctx) {
    std::lock_guard<std::mutex> lk(p->mu);
    for (auto it = p->queue.begin(); it != p->queue.end(); ++it) {
        if (it->ctx != ctx) continue;
        p->queue.erase(it);
        --p->pending;
        return 0;
    }
    return kErrBusy;
}

int aio_pending(aio_pool* p) {
    std::lock_guard<std::mutex> lk(p->mu);
    return p->pending;
}

void aio_pool_destroy(aio_pool* p) {
    if (!p) return;
    {
        std::lock_guard<std::mutex> lk(p->mu);
        p->stopping = true;
    }
    p->cv.notify_all();
    for (auto& t : p->threads) t.join();
    delete p;
}

}  // namespace plat
