// Asynchronous reads on Windows: each read is an overlapped ReadFile on a
// handle bound to the pool's completion port; the pool's threads take the
// completions and call back. A handle opened without overlapped I/O (or
// already bound to another port) is read with file_pread on a pool thread
// instead, as are reads that could not start.
#include "platform/aio.h"

#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/thread.h"

namespace plat {
int win_error(unsigned long e);
bool win_file_bind(file_handle h, void* port, void** handle);

namespace {

constexpr ULONG_PTR kKeyRead = 1;  // an overlapped ReadFile completed (the key win_file_bind gives)
constexpr ULONG_PTR kKeyJob = 2;   // a job posted by us: run it on the pool thread
constexpr ULONG_PTR kKeyQuit = 3;

struct aio_job {
    OVERLAPPED ov{};  // first: the completion hands back this address
    file_handle h;
    void* buf;
    size_t len;
    uint64_t offset;
    aio_done_fn done;
    void* ctx;
    bool decided = false;  // result below is final (a read that failed to start)
    int result = 0;
};

}  // namespace

struct aio_pool {
    HANDLE port = nullptr;
    std::mutex mu;
    std::condition_variable cv;
    int pending = 0;          // accepted and not completed; guarded by mu
    int max_pending = 1;
    bool stopping = false;    // guarded by mu
    std::vector<std::thread> threads;
};

namespace {

void complete(aio_pool* p, aio_job* j, int result) {
    j->done(j->ctx, result);
    delete j;
    std::lock_guard<std::mutex> lk(p->mu);
    --p->pending;
    p->cv.notify_all();
}

void serve(aio_pool* p) {
    // Connection threads wait for these completions: under load the pool
    // must not get less of the processor than they do.
    (void)raise_thread_priority();
    for (;;) {
        DWORD n = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* ov = nullptr;
        BOOL ok = GetQueuedCompletionStatus(p->port, &n, &key, &ov, INFINITE);
        if (!ov) {
            if (key == kKeyQuit || !ok) return;
            continue;
        }
        auto* j = reinterpret_cast<aio_job*>(ov);
        int result;
        if (key == kKeyJob) {
            bool stopping;
            {
                std::lock_guard<std::mutex> lk(p->mu);
                stopping = p->stopping;
            }
            result = j->decided ? j->result : stopping ? kErrInterrupted : file_pread(j->h, j->buf, j->len, j->offset);
        } else if (ok) {
            result = static_cast<int>(n);
        } else {
            DWORD e = GetLastError();
            result = e == ERROR_HANDLE_EOF ? 0 : win_error(e);
        }
        complete(p, j, result);
    }
}

bool post(aio_pool* p, aio_job* j) {
    return PostQueuedCompletionStatus(p->port, 0, kKeyJob, &j->ov) != 0;
}

}  // namespace

aio_pool* aio_pool_create(int threads, int max_pending) {
    auto* p = new (std::nothrow) aio_pool;
    if (!p) return nullptr;
    p->max_pending = max_pending < 1 ? 1 : max_pending;
    p->port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    if (!p->port) {
        delete p;
        return nullptr;
    }
    try {
        for (int i = 0; i < (threads < 1 ? 1 : threads); ++i) p->threads.emplace_back(serve, p);
    } catch (const std::exception&) {
        aio_pool_destroy(p);
        return nullptr;
    }
    return p;
}

int aio_read(aio_pool* p, file_handle h, void* buf, size_t len, uint64_t offset, aio_done_fn done, void* ctx) {
    {
        std::lock_guard<std::mutex> lk(p->mu);
        if (p->stopping || p->pending >= p->max_pending) return kErrBusy;
        ++p->pending;
    }
    auto* j = new aio_job;
    j->h = h;
    j->buf = buf;
    j->len = len;
    j->offset = offset;
    j->done = done;
    j->ctx = ctx;
    void* handle = nullptr;
    if (len <= 0x7fffffff && win_file_bind(h, p->port, &handle)) {
        j->ov.Offset = static_cast<DWORD>(offset);
        j->ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
        if (ReadFile(handle, buf, static_cast<DWORD>(len), nullptr, &j->ov) || GetLastError() == ERROR_IO_PENDING)
            return 0;  // the completion comes through the port
        DWORD e = GetLastError();
        j->decided = true;
        j->result = e == ERROR_HANDLE_EOF ? 0 : win_error(e);
    }
    if (post(p, j)) return 0;
    // The port refused the job: nothing was accepted after all.
    delete j;
    std::lock_guard<std::mutex> lk(p->mu);
    --p->pending;
    p->cv.notify_all();
    return kErrBusy;
}

int aio_take(aio_pool*, void*) { return kErrBusy; }  // the system started it in aio_read

int aio_pending(aio_pool* p) {
    std::lock_guard<std::mutex> lk(p->mu);
    return p->pending;
}

void aio_pool_destroy(aio_pool* p) {
    if (!p) return;
    {
        std::unique_lock<std::mutex> lk(p->mu);
        p->stopping = true;
        // Posted jobs not yet run complete as interrupted; reads in flight end by themselves.
        if (!p->threads.empty()) p->cv.wait(lk, [&] { return p->pending == 0; });
    }
    for (size_t i = 0; i < p->threads.size(); ++i) PostQueuedCompletionStatus(p->port, 0, kKeyQuit, nullptr);
    for (auto& t : p->threads) t.join();
    if (p->port) CloseHandle(p->port);
    delete p;
}

}  // namespace plat
