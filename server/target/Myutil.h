// Socket I/O of the target: whole-message transfers over a blocking TCP socket
// with scatter/gather lists, 4-byte padding of data segments, and thin socket
// wrappers for the listener.
#pragma once

#include <cstdint>
#include <string>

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

// Dotted text of an address from iscsi_sock_getsockname/getpeername.
std::string ipv4_text(uint32_t ipv4);
