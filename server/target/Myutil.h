// Socket I/O of the target: whole-message transfers over a blocking TCP socket
// with scatter/gather lists, 4-byte padding of data segments, and thin socket
// wrappers for the listener.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

// One scatter/gather entry: a 32-bit length followed by an address, the order
// of the Windows socket buffer descriptor.
struct sg_entry {
    uint32_t len;
    void* addr;
};

// Moves len bytes (xmit 1 = send, 0 = receive). count 0: data is one buffer;
// else data is an sg_entry list of count entries adding up to len. Data
// segments are padded to 4 bytes on the wire; padding is added/dropped here
// and not counted. The caller's list is left as it was (partial transfers
// continue on a trimmed copy). Returns len on success; anything else is a
// failure (bytes moved so far, or -1 when the list does not add up).
// Thread-safe on distinct sockets.
int iscsi_sock_msg(int sock, int xmit, uint32_t len, void* data, int count);

// Sends a header and its data segment: one gathered send when
// 0 < data_len <= 1024, else two. count 0: data is one buffer, else a list.
// Returns header_len + data_len, or -1.
int iscsi_sock_send_header_and_data(int sock, const void* header, uint32_t header_len,
                                    const void* data, uint32_t data_len, int count);

// Trims a list in place to the length bytes that start offset bytes in: moves
// *list forward, adjusts the first and last entries and *count. 0, or -1 when
// the list is shorter than asked.
int modify_iov(sg_entry** list, int* count, uint32_t offset, uint32_t length);

// One vectored send/receive call; bytes moved, 0 or less on failure/close.
int sock_send_iov(int sock, sg_entry* list, int count, uint32_t total);
int sock_recv_iov(int sock, sg_entry* list, int count);

// Socket wrappers for the listener: >= 0 on success, -1 on failure. bind:
// address null, "" or "0.0.0.0" is any address; port 0 picks a free one.
// accept retries an interrupted call and prints other failures.
int iscsi_sock_create();
int iscsi_sock_bind(int sock, const char* address, uint16_t port);
int iscsi_sock_listen(int sock);
int iscsi_sock_accept(int sock, int* new_sock);
int iscsi_sock_getsockname(int sock, uint32_t* ipv4);  // first byte of the address in the low byte
int iscsi_sock_getpeername(int sock, uint32_t* ipv4);
int iscsi_sock_close(int sock);

// 0 for a null text, else atol() of it.
int32_t text_to_int(const char* text);

// The two calls every socket transfer goes through. Tests replace them to
// count sends or to cut a transfer short; the defaults are the platform's
// vectored send and receive. Set before any connection runs.
struct sock_io_table {
    int (*sendv)(int sock, const sg_entry* list, int count);
    int (*recvv)(int sock, const sg_entry* list, int count);
};
extern sock_io_table g_sock_io;
void sock_io_reset();  // back to the defaults

// Receives exactly len bytes into the list, no padding. len, or less on failure.
int iscsi_sock_recv_exact(int sock, sg_entry* list, int count, uint32_t len);

// Reads and drops n bytes, keeping the byte stream in step after a PDU part
// that is not used. 0, or -1 when the socket failed first. Uses a small
// scratch buffer, so n may be large.
int iscsi_sock_discard(int sock, uint64_t n);

// Wakes any thread blocked on sock and makes its later calls fail; the owner
// still closes it. Thread-safe. 0 or -1.
int iscsi_sock_abort(int sock);

// Why the last socket transfer of the calling thread that failed did:
// "the client closed the connection", or "the connection failed: " and the
// system's text as it was at that moment; "" when none failed since
// sock_failure_clear. Per thread.
std::string sock_failure_text();
void sock_failure_clear();

// Dotted text of an address from iscsi_sock_getsockname/getpeername.
std::string ipv4_text(uint32_t ipv4);

// ---------------------------------------------------------------------------
// A connection's stream: output it has queued and not sent yet, and input it
// has received ahead of its reader. Owned by the connection record; used by
// the connection thread only.
//
// Output: the SCSI path queues a command's Data-In PDUs and its response
// instead of sending them one by one; the queue leaves in one gathered send
// when the connection would otherwise wait (before a receive that the input
// already there cannot satisfy), before any other send on the socket, and
// when it grows past kStreamMaxQueued bytes or kStreamMaxEntries entries.
// So an initiator that keeps several commands in flight gets the answers of
// several in one send, and one that waits for each answer gets it at once.
// Queued entries point only at memory that stays put until the send: the
// stream's own header slots and copies, and blocks the stream keeps alive
// (cache blocks); never at the connection's transfer buffer or data_buf.
//
// Input: a receive also takes what already follows the requested bytes (up to
// kStreamAhead bytes, usually the next PDU headers) into the stream, and the
// next receive is served from there first, so a deep queue of small
// commands costs fewer receive calls.
//
// The deferral works only on the thread the stream is bound to
// (stream_bind); queued output on an unbound stream is sent at once.
constexpr uint64_t kStreamMaxQueued = 4u << 20;
constexpr size_t kStreamMaxEntries = 768;
constexpr uint32_t kStreamAhead = 16384;

struct sock_stream {
    int sock = -1;                                    // the connection's socket; set by stream_bind
    std::vector<sg_entry> out;                        // queued output in wire order, with padding
    std::deque<std::array<uint8_t, 48>> out_headers;  // header slots the entries point into
    std::deque<std::vector<uint8_t>> out_copies;      // small data copied in
    std::vector<std::shared_ptr<const void>> out_keep;  // blocks entries point into, until sent
    uint64_t out_bytes = 0;                             // bytes in out
    int failed = 0;                     // a send failed: the connection is broken
    std::unique_ptr<uint8_t[]> in_buf;  // kStreamAhead bytes, allocated on first use
    uint32_t in_pos = 0;                // next unread byte in in_buf
    uint32_t in_len = 0;                // end of the received bytes in in_buf
};

// Binds s to sock on the calling thread (null unbinds): sends and receives
// of this thread on sock then go through s as described above. One stream
// per thread. Not thread-safe across threads by design (a socket is read and
// written by its connection thread only).
void stream_bind(sock_stream* s, int sock);

// Whether s is bound on the calling thread (its output may wait).
bool stream_is_bound(const sock_stream* s);

// Appends a 48-byte header slot to the output and returns it for the caller
// to fill (valid until the next flush).
uint8_t* stream_header(sock_stream* s);

// Appends len data bytes described by the list (count entries, at least len
// bytes) by reference, and the zero padding to 4 bytes. The memory must stay
// as it is until the next flush (see stream_keep).
void stream_add(sock_stream* s, const sg_entry* list, int count, uint32_t len);

// Appends a copy of len bytes and the padding.
void stream_add_copy(sock_stream* s, const void* data, uint32_t len);

// Keeps the blocks alive until the queued output that points into them has
// been sent; takes them out of *blocks.
void stream_keep(sock_stream* s, std::vector<std::shared_ptr<const void>>* blocks);

// Sends all queued output now (one gathered send, more when it is long).
// 0, or -1 when the socket failed (then and later: the stream is broken).
[[nodiscard]] int stream_flush(sock_stream* s);

// Ends a queued unit of output (a command's answer): sends it at once when
// the stream is not bound to this thread or has grown past its bounds,
// otherwise leaves it for the next flush. 0 or -1 as stream_flush.
[[nodiscard]] int stream_commit(sock_stream* s);

// Bytes a receive would get without waiting: received ahead plus what the
// socket holds. Negative when the socket failed.
int stream_pending_input(sock_stream* s);
