#include "server/target/Myutil.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "platform/error.h"
#include "platform/net.h"

namespace {

// Lists are short (a header, a buffer, a pad); larger ones go to the heap.
constexpr int kSmallList = 16;

struct list_copy {
    sg_entry small[kSmallList]{};
    std::vector<sg_entry> big;
    sg_entry* v = small;
    sg_entry* reserve(int n) {
        if (n > kSmallList) {
            big.resize(static_cast<size_t>(n));
            v = big.data();
        }
        return v;
    }
};

// The platform's buffer descriptors for a list: the same fields, in the
// platform's order.
template <typename Io>
int with_net_bufs(const sg_entry* list, int count, Io io) {
    // Zeroed (16 entries, cheap) so the compiler can prove nothing unset
    // reaches the platform call, whatever it inlines.
    plat::net_buf small[kSmallList]{};
    std::vector<plat::net_buf> big;
    plat::net_buf* b = small;
    if (count > kSmallList) {
        big.resize(static_cast<size_t>(count));
        b = big.data();
    }
    for (int i = 0; i < count; ++i) b[i] = {list[i].len, list[i].addr};
    return io(b);
}

int default_sendv(int sock, const sg_entry* list, int count) {
    return with_net_bufs(list, count,
                         [&](plat::net_buf* b) { return plat::net_sendv(sock, b, count); });
}

int default_recvv(int sock, const sg_entry* list, int count) {
    return with_net_bufs(list, count,
                         [&](plat::net_buf* b) { return plat::net_recvv(sock, b, count); });
}

// The last transfer of this thread that failed, taken when it failed (the
// platform's error text is overwritten by any later call). A plain array:
// mingw-w64 frees a thread's thread_local storage before it runs their
// destructors, so a std::string here would be destroyed from freed memory.
thread_local char t_failure[256];

// Every socket transfer's result passes here.
int noted(int n) {
    if (n == 0) {
        std::snprintf(t_failure, sizeof t_failure, "%s", "the client closed the connection");
    } else if (n < 0) {
        const std::string os = plat::last_error_text();
        if (os.empty())
            std::snprintf(t_failure, sizeof t_failure, "%s", "the connection was closed");
        else
            std::snprintf(t_failure, sizeof t_failure, "the connection failed: %s", os.c_str());
    }
    return n;
}

uint64_t list_sum(const sg_entry* list, int count) {
    uint64_t sum = 0;
    for (int i = 0; i < count; ++i) sum += list[i].len;
    return sum;
}

// Moves exactly len bytes over a private copy of the list; the caller's list
// is never trimmed. Returns the bytes moved.
uint32_t move_all(int sock, int xmit, sg_entry* list, int count, uint32_t len) {
    uint32_t done = 0;
    for (;;) {
        if (list_sum(list, count) != uint64_t(len) - done) break;
        int n =
            xmit ? sock_send_iov(sock, list, count, len - done) : sock_recv_iov(sock, list, count);
        if (n <= 0) break;
        done += static_cast<uint32_t>(n);
        if (done >= len) break;
        if (modify_iov(&list, &count, static_cast<uint32_t>(n), len - done) != 0) break;
    }
    return done;
}

// The stream bound on this thread (see stream_bind), or null.
thread_local sock_stream* t_stream = nullptr;

sock_stream* bound_stream(int sock) {
    return t_stream != nullptr && t_stream->sock == sock ? t_stream : nullptr;
}

const uint8_t kZeros[4] = {0, 0, 0, 0};

// The platform takes at most this many buffers in one call.
constexpr int kMaxSendEntries = 1024;

// Sends the stream's queued output; partial sends continue on a trimmed
// view of the queue. 0 or -1.
int send_queued(sock_stream* s) {
    sg_entry* list = s->out.data();
    int count = static_cast<int>(s->out.size());
    uint64_t left = s->out_bytes;
    while (left > 0) {
        const int n = noted(g_sock_io.sendv(s->sock, list, std::min(count, kMaxSendEntries)));
        if (n <= 0) return -1;
        left -= static_cast<uint32_t>(n);
        if (left == 0) break;
        // Skip what went out; the entries are the stream's own copies.
        if (modify_iov(&list, &count, static_cast<uint32_t>(n), static_cast<uint32_t>(left)) != 0) return -1;
    }
    return 0;
}

// Receives into the list through the stream: bytes received ahead first;
// otherwise one receive that also takes up to kStreamAhead bytes beyond the
// list. Bytes moved, as sock_recv_iov.
int stream_recv(sock_stream* s, sg_entry* list, int count) {
    const uint64_t want = list_sum(list, count);
    if (s->in_len > s->in_pos) {
        uint32_t moved = 0;
        for (int i = 0; i < count && s->in_pos < s->in_len; ++i) {
            const uint32_t n = std::min(list[i].len, s->in_len - s->in_pos);
            std::memcpy(list[i].addr, s->in_buf.get() + s->in_pos, n);
            s->in_pos += n;
            moved += n;
        }
        return static_cast<int>(moved);
    }
    if (!s->in_buf) s->in_buf.reset(new uint8_t[kStreamAhead]);
    list_copy copy;
    sg_entry* v = copy.reserve(count + 1);
    std::memcpy(v, list, sizeof(sg_entry) * static_cast<size_t>(count));
    v[count] = {kStreamAhead, s->in_buf.get()};
    const int n = noted(g_sock_io.recvv(s->sock, v, count + 1));
    if (n <= 0 || uint64_t(n) <= want) return n;
    s->in_pos = 0;
    s->in_len = static_cast<uint32_t>(uint64_t(n) - want);
    return static_cast<int>(want);
}

}  // namespace

sock_io_table g_sock_io = {default_sendv, default_recvv};

void sock_io_reset() { g_sock_io = {default_sendv, default_recvv}; }

int sock_send_iov(int sock, sg_entry* list, int count, uint32_t total) {
    (void)total;
    // Output queued before this send leaves first.
    sock_stream* s = bound_stream(sock);
    if (s != nullptr && !s->out.empty() && stream_flush(s) != 0) return -1;
    return noted(g_sock_io.sendv(sock, list, count));
}

int sock_recv_iov(int sock, sg_entry* list, int count) {
    sock_stream* s = bound_stream(sock);
    if (s == nullptr) return noted(g_sock_io.recvv(sock, list, count));
    // Queued output waits only while the input for this receive is there;
    // otherwise the peer may be waiting for it before it sends more.
    if (!s->out.empty()) {
        const uint64_t want = list_sum(list, count);
        if (s->in_len - s->in_pos < want) {
            const int pending = stream_pending_input(s);
            if ((pending < 0 || uint64_t(pending) < want) && stream_flush(s) != 0) return -1;
        }
    }
    return stream_recv(s, list, count);
}

void stream_bind(sock_stream* s, int sock) {
    if (s != nullptr) s->sock = sock;
    t_stream = s;
}

bool stream_is_bound(const sock_stream* s) { return s != nullptr && t_stream == s; }

uint8_t* stream_header(sock_stream* s) {
    s->out_headers.emplace_back();
    uint8_t* h = s->out_headers.back().data();
    s->out.push_back({48, h});
    s->out_bytes += 48;
    return h;
}

void stream_add(sock_stream* s, const sg_entry* list, int count, uint32_t len) {
    uint32_t left = len;
    for (int i = 0; i < count && left > 0; ++i) {
        const uint32_t n = std::min(list[i].len, left);
        if (n == 0) continue;
        // Neighbouring pieces of one buffer become one entry.
        if (!s->out.empty()) {
            sg_entry& last = s->out.back();
            const bool next_to = static_cast<uint8_t*>(last.addr) + last.len == list[i].addr;
            if (next_to && last.addr != kZeros) {
                last.len += n;
                left -= n;
                continue;
            }
        }
        s->out.push_back({n, list[i].addr});
        left -= n;
    }
    const uint32_t pad = (4 - (len & 3)) & 3;
    if (pad) s->out.push_back({pad, const_cast<uint8_t*>(kZeros)});
    s->out_bytes += len + pad;
}

void stream_add_copy(sock_stream* s, const void* data, uint32_t len) {
    if (len == 0) return;
    s->out_copies.emplace_back(static_cast<const uint8_t*>(data),
                               static_cast<const uint8_t*>(data) + len);
    std::vector<uint8_t>& c = s->out_copies.back();
    c.resize((len + 3) & ~3u, 0);  // the padding travels with the copy
    s->out.push_back({static_cast<uint32_t>(c.size()), c.data()});
    s->out_bytes += c.size();
}

void stream_keep(sock_stream* s, std::vector<std::shared_ptr<const void>>* blocks) {
    if (s->out_keep.empty()) {
        s->out_keep.swap(*blocks);
    } else {
        s->out_keep.insert(s->out_keep.end(), std::make_move_iterator(blocks->begin()),
                           std::make_move_iterator(blocks->end()));
    }
    blocks->clear();
}

int stream_flush(sock_stream* s) {
    if (s->out.empty()) return s->failed ? -1 : 0;
    const int rc = s->failed ? -1 : send_queued(s);
    if (rc != 0) s->failed = 1;
    s->out.clear();
    s->out_headers.clear();
    s->out_copies.clear();
    s->out_keep.clear();
    s->out_bytes = 0;
    return rc;
}

int stream_commit(sock_stream* s) {
    if (!stream_is_bound(s) || s->out_bytes >= kStreamMaxQueued ||
        s->out.size() >= kStreamMaxEntries)
        return stream_flush(s);
    return s->failed ? -1 : 0;
}

int stream_pending_input(sock_stream* s) {
    const int ahead = static_cast<int>(s->in_len - s->in_pos);
    const int sock = plat::net_pending_input(s->sock);
    if (sock < 0) return sock;
    return ahead + sock;
}

int modify_iov(sg_entry** list, int* count, uint32_t offset, uint32_t length) {
    sg_entry* v = *list;
    int n = *count;
    int i = 0;
    uint32_t passed = 0;  // bytes in the entries before entry i
    while (i < n && uint64_t(passed) + v[i].len <= offset) {
        passed += v[i].len;
        ++i;
    }
    if (i >= n) return -1;
    const uint32_t d = offset - passed;
    v[i].len -= d;
    v[i].addr = static_cast<uint8_t*>(v[i].addr) + d;
    v += i;
    n -= i;

    uint64_t sum = 0;
    int j = 0;
    for (; j < n; ++j) {
        sum += v[j].len;
        if (sum >= length) break;
    }
    if (j >= n) return -1;
    v[j].len -= static_cast<uint32_t>(sum - length);
    *list = v;
    *count = j + 1;
    return 0;
}

int iscsi_sock_msg(int sock, int xmit, uint32_t len, void* data, int count) {
    if (count < 0) return -1;
    list_copy copy;
    // Room for the caller's entries and a pad entry.
    sg_entry* list = copy.reserve((count == 0 ? 1 : count) + 1);
    int n;
    if (count == 0) {
        list[0] = {len, data};
        n = 1;
    } else {
        std::memcpy(list, data, sizeof(sg_entry) * static_cast<size_t>(count));
        n = count;
    }
    if (list_sum(list, n) != len) return -1;

    uint8_t pad[4] = {0, 0, 0, 0};  // zeros going out; dropped coming in
    const uint32_t r = len % 4;
    const uint32_t pad_len = r ? 4 - r : 0;
    if (pad_len) list[n++] = {pad_len, pad};
    const uint32_t done = move_all(sock, xmit, list, n, len + pad_len);
    if (pad_len) return done > pad_len ? static_cast<int>(done - pad_len) : 0;
    return static_cast<int>(done);
}

int iscsi_sock_send_header_and_data(int sock, const void* header, uint32_t header_len,
                                    const void* data, uint32_t data_len, int count) {
    if (data_len > 0 && data_len <= 1024) {
        // Small segments leave with their header in one send.
        list_copy copy;
        const int n = 1 + (count == 0 ? 1 : count);
        sg_entry* list = copy.reserve(n);
        list[0] = {header_len, const_cast<void*>(header)};
        if (count == 0) {
            list[1] = {data_len, const_cast<void*>(data)};
        } else {
            std::memcpy(list + 1, data, sizeof(sg_entry) * static_cast<size_t>(count));
        }
        const uint32_t total = header_len + data_len;
        if (iscsi_sock_msg(sock, 1, total, list, n) != static_cast<int>(total)) return -1;
        return static_cast<int>(total);
    }
    if (iscsi_sock_msg(sock, 1, header_len, const_cast<void*>(header), 0) !=
        static_cast<int>(header_len))
        return -1;
    if (data_len > 0 && iscsi_sock_msg(sock, 1, data_len, const_cast<void*>(data), count) !=
                            static_cast<int>(data_len))
        return -1;
    return static_cast<int>(header_len + data_len);
}

int iscsi_sock_recv_exact(int sock, sg_entry* list, int count, uint32_t len) {
    list_copy copy;
    sg_entry* v = copy.reserve(count);
    std::memcpy(v, list, sizeof(sg_entry) * static_cast<size_t>(count));
    if (list_sum(v, count) != len) return -1;
    if (len == 0) return 0;
    return static_cast<int>(move_all(sock, 0, v, count, len));
}

int iscsi_sock_discard(int sock, uint64_t n) {
    uint8_t scratch[16384];
    while (n > 0) {
        const uint32_t chunk =
            n < sizeof scratch ? static_cast<uint32_t>(n) : uint32_t(sizeof scratch);
        sg_entry e = {chunk, scratch};
        if (iscsi_sock_recv_exact(sock, &e, 1, chunk) != static_cast<int>(chunk)) return -1;
        n -= chunk;
    }
    return 0;
}

std::string sock_failure_text() { return t_failure; }

void sock_failure_clear() { t_failure[0] = '\0'; }

int iscsi_sock_abort(int sock) {
    if (sock <= 0) return -1;
    return plat::net_abort(sock) == 0 ? 0 : -1;
}

int iscsi_sock_create() {
    if (plat::net_startup() != 0) return -1;
    int s = plat::net_socket_tcp4();
    return s < 0 ? -1 : s;
}

int iscsi_sock_bind(int sock, const char* address, uint16_t port) {
    if (address && std::strcmp(address, "0.0.0.0") == 0) address = nullptr;
    return plat::net_bind(sock, address, port) == 0 ? 0 : -1;
}

int iscsi_sock_listen(int sock) { return plat::net_listen(sock, 32) == 0 ? 0 : -1; }

int iscsi_sock_accept(int sock, int* new_sock) {
    for (;;) {
        int s = plat::net_accept(sock);
        if (s >= 0) {
            *new_sock = s;
            return 0;
        }
        std::printf("accept() failed: rc %i errno %i\n", s, plat::last_os_error());
        if (s != plat::kErrInterrupted) return -1;
    }
}

int iscsi_sock_getsockname(int sock, uint32_t* ipv4) {
    if (plat::net_local_addr4(sock, ipv4, nullptr) != 0) {
        std::printf("getsockame() failed (errno %i)\n", plat::last_os_error());
        return -1;
    }
    return 0;
}

int iscsi_sock_getpeername(int sock, uint32_t* ipv4) {
    if (plat::net_peer_addr4(sock, ipv4, nullptr) != 0) {
        std::printf("getpeername() failed (errno %i)\n", plat::last_os_error());
        return -1;
    }
    return 0;
}

int iscsi_sock_close(int sock) {
    if (sock <= 0) return -1;
    return plat::net_close(sock) == 0 ? 0 : -1;
}

int32_t text_to_int(const char* text) {
    if (text == nullptr) return 0;
    return static_cast<int32_t>(std::atol(text));
}

std::string ipv4_text(uint32_t ipv4) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", ipv4 & 0xFF, (ipv4 >> 8) & 0xFF,
                  (ipv4 >> 16) & 0xFF, (ipv4 >> 24) & 0xFF);
    return buf;
}
