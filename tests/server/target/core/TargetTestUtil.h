// Helpers for the target tests: loopback sockets, a raw iSCSI initiator that
// builds PDUs byte by byte, and a running listener over a small image disk.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/net.h"
#include "platform/system.h"
#include "platform/volume.h"
#include "platform/fspath.h"
#include "server/iscsi/Parameters.h"
#include "server/storage/device.h"
#include "server/target/Sockthread.h"

namespace target_test {

namespace fs = std::filesystem;

// Every blocking receive of a test gives up after this long.
constexpr int kRecvTimeoutMs = 10000;

inline void put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
inline void put24(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 16);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v);
}
inline void put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline uint32_t get32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint32_t get24(const uint8_t* p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }

// A fresh folder under the system temp folder; the log goes there too.
class TempDir {
public:
    TempDir() {
        std::random_device rd;
        path_ = fs::temp_directory_path() /
                ("qv_target_" + std::to_string(rd()) + "_" + std::to_string(rd()));
        fs::create_directories(path_);
        plat::set_program_dir(str());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string str() const { return plat::fs_text(path_) + "/"; }
    std::string file(const std::string& name) const { return plat::fs_text(path_ / name); }

private:
    fs::path path_;
};

// Byte i of image sector s; never a whole zero sector.
inline uint8_t image_byte(uint64_t s, size_t i) {
    return static_cast<uint8_t>((s * 13 + i / 2 + 1) ^ (s >> 8));
}

inline void write_image(const std::string& path, uint64_t sectors) {
    std::ofstream f(plat::fs_path(path), std::ios::binary);
    std::vector<uint8_t> sec(512);
    for (uint64_t s = 0; s < sectors; ++s) {
        for (size_t i = 0; i < 512; ++i) sec[i] = image_byte(s, i);
        f.write(reinterpret_cast<const char*>(sec.data()), 512);
    }
}

// A connected socket to 127.0.0.1:port, bound to a chosen loopback source.
inline int connect_to(uint16_t port, const char* source = "127.0.0.1") {
    int s = plat::net_socket_tcp4();
    if (s < 0) return -1;
    if (plat::net_bind4(s, source, 0) != 0 || plat::net_connect4(s, "127.0.0.1", port) != 0) {
        plat::net_close(s);
        return -1;
    }
    (void)plat::net_set_recv_timeout(s, kRecvTimeoutMs);
    (void)plat::net_set_send_timeout(s, kRecvTimeoutMs);
    return s;
}

// Two connected loopback sockets.
struct SocketPair {
    int a = -1;
    int b = -1;
    SocketPair() {
        int ls = plat::net_socket_tcp4();
        uint16_t port = 0;
        if (ls < 0 || plat::net_bind4(ls, "127.0.0.1", 0) != 0 || plat::net_listen(ls, 1) != 0 ||
            plat::net_local_addr4(ls, nullptr, &port) != 0)
            return;
        a = connect_to(port);
        b = plat::net_accept(ls);
        plat::net_close(ls);
        if (b >= 0) (void)plat::net_set_recv_timeout(b, kRecvTimeoutMs);
    }
    ~SocketPair() {
        if (a >= 0) plat::net_close(a);
        if (b >= 0) plat::net_close(b);
    }
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;
};

// Reads exactly n bytes. False on time-out or close.
inline bool read_exact(int sock, void* buf, size_t n) {
    auto* p = static_cast<uint8_t*>(buf);
    while (n > 0) {
        plat::net_buf b{static_cast<uint32_t>(n), p};
        int r = plat::net_recvv(sock, &b, 1);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

inline bool write_all(int sock, const void* buf, size_t n) {
    auto* p = static_cast<const uint8_t*>(buf);
    while (n > 0) {
        plat::net_buf b{static_cast<uint32_t>(n), const_cast<uint8_t*>(p)};
        int r = plat::net_sendv(sock, &b, 1);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// One received PDU.
struct Pdu {
    uint8_t h[48] = {};
    std::vector<uint8_t> data;
    uint8_t op() const { return h[0] & 0x3F; }
    uint32_t u32(int at) const { return get32(h + at); }
    uint32_t itt() const { return u32(16); }
    uint32_t statsn() const { return u32(24); }
    uint32_t expcmdsn() const { return u32(28); }
    uint32_t maxcmdsn() const { return u32(32); }
    uint16_t login_status() const { return uint16_t(h[36] << 8 | h[37]); }
    // key=value pairs of a text data segment
    std::map<std::string, std::string> keys() const {
        std::map<std::string, std::string> m;
        size_t i = 0;
        while (i < data.size()) {
            size_t end = i;
            while (end < data.size() && data[end] != 0) ++end;
            std::string pair(reinterpret_cast<const char*>(data.data() + i), end - i);
            size_t eq = pair.find('=');
            if (eq != std::string::npos) m[pair.substr(0, eq)] = pair.substr(eq + 1);
            i = end + 1;
        }
        return m;
    }
};

using Keys = std::vector<std::pair<std::string, std::string>>;

inline std::vector<uint8_t> text_of(const Keys& keys) {
    std::vector<uint8_t> t;
    for (const auto& kv : keys) {
        std::string s = kv.first + "=" + kv.second;
        t.insert(t.end(), s.begin(), s.end());
        t.push_back(0);
    }
    return t;
}

// A raw initiator: PDUs are built byte by byte, independent of the codec.
class RawInitiator {
public:
    explicit RawInitiator(uint16_t port, const char* source = "127.0.0.1")
        : sock_(connect_to(port, source)) {}
    ~RawInitiator() { close(); }
    RawInitiator(const RawInitiator&) = delete;
    RawInitiator& operator=(const RawInitiator&) = delete;

    bool ok() const { return sock_ >= 0; }
    int sock() const { return sock_; }
    void close() {
        if (sock_ >= 0) plat::net_close(sock_);
        sock_ = -1;
    }

    // Sends a header and a data segment padded to 4 bytes.
    bool send_pdu(const uint8_t* h, const std::vector<uint8_t>& data = {}) {
        std::vector<uint8_t> all(h, h + 48);
        all.insert(all.end(), data.begin(), data.end());
        while (all.size() % 4) all.push_back(0);
        return write_all(sock_, all.data(), all.size());
    }
    bool send_raw(const std::vector<uint8_t>& bytes) { return write_all(sock_, bytes.data(), bytes.size()); }

    bool read_pdu(Pdu* p) {
        if (!read_exact(sock_, p->h, 48)) return false;
        const uint32_t ahs = uint32_t(p->h[4]) * 4;
        const uint32_t len = get24(p->h + 5);
        std::vector<uint8_t> rest(ahs + ((len + 3) & ~3u));
        if (!rest.empty() && !read_exact(sock_, rest.data(), rest.size())) return false;
        p->data.assign(rest.begin() + ahs, rest.begin() + ahs + len);
        return true;
    }

    // True when the target closed the connection (no further PDU arrives);
    // false when a byte arrives or the receive times out.
    bool closed_by_target() {
        uint8_t b;
        plat::net_buf nb{1, &b};
        const int r = plat::net_recvv(sock_, &nb, 1);
        return r == 0 || r == plat::kErrClosed;
    }

    // Login straight into full feature phase from the operational stage.
    // Returns the response (status in login_status()).
    Pdu login(const Keys& keys, uint32_t cmdsn = 1, uint8_t version_min = 0, uint16_t tsih = 0) {
        uint8_t h[48] = {};
        h[0] = 0x43;
        h[1] = 0x80 | (1 << 2) | 3;  // T, CSG 1, NSG 3
        h[3] = version_min;
        const std::vector<uint8_t> text = text_of(keys);
        put24(h + 5, static_cast<uint32_t>(text.size()));
        h[8] = 0x80;  // ISID
        h[13] = 0x01;
        put16(h + 14, tsih);
        put32(h + 16, itt_++);
        put32(h + 24, cmdsn);
        put32(h + 28, 0);
        Pdu rsp;
        if (!send_pdu(h, text) || !read_pdu(&rsp)) ADD_FAILURE() << "login exchange failed";
        exp_statsn_ = rsp.statsn() + 1;
        cmdsn_ = cmdsn;
        return rsp;
    }

    // A SCSI command with optional immediate data; returns its ITT.
    uint32_t scsi(const std::vector<uint8_t>& cdb, uint32_t edtl, bool read, bool write,
                  const std::vector<uint8_t>& imm = {}, bool final = true, bool immediate = false,
                  int64_t cmdsn = -1, uint64_t lun = 0) {
        uint8_t h[48] = {};
        h[0] = immediate ? 0x41 : 0x01;
        h[1] = uint8_t((final ? 0x80 : 0) | (read ? 0x40 : 0) | (write ? 0x20 : 0) | 1);
        put24(h + 5, static_cast<uint32_t>(imm.size()));
        h[9] = uint8_t(lun);
        const uint32_t itt = itt_++;
        put32(h + 16, itt);
        put32(h + 20, edtl);
        put32(h + 24, cmdsn < 0 ? cmdsn_++ : static_cast<uint32_t>(cmdsn));
        put32(h + 28, exp_statsn_);
        std::memcpy(h + 32, cdb.data(), cdb.size() < 16 ? cdb.size() : 16);
        EXPECT_TRUE(send_pdu(h, imm));
        return itt;
    }

    bool data_out(uint32_t itt, uint32_t ttt, uint32_t offset, uint32_t datasn,
                  const std::vector<uint8_t>& data, bool final) {
        uint8_t h[48] = {};
        h[0] = 0x05;
        h[1] = final ? 0x80 : 0;
        put24(h + 5, static_cast<uint32_t>(data.size()));
        put32(h + 16, itt);
        put32(h + 20, ttt);
        put32(h + 28, exp_statsn_);
        put32(h + 36, datasn);
        put32(h + 40, offset);
        return send_pdu(h, data);
    }

    bool nop(uint32_t itt, const std::vector<uint8_t>& ping = {}) {
        uint8_t h[48] = {};
        h[0] = 0x40;
        h[1] = 0x80;
        put24(h + 5, static_cast<uint32_t>(ping.size()));
        put32(h + 16, itt);
        put32(h + 20, 0xFFFFFFFF);
        put32(h + 24, cmdsn_);
        put32(h + 28, exp_statsn_);
        return send_pdu(h, ping);
    }

    bool text(const Keys& keys, uint32_t cmdsn) {
        uint8_t h[48] = {};
        h[0] = 0x44;
        h[1] = 0x80;
        const std::vector<uint8_t> t = text_of(keys);
        put24(h + 5, static_cast<uint32_t>(t.size()));
        put32(h + 16, itt_++);
        put32(h + 20, 0xFFFFFFFF);
        put32(h + 24, cmdsn);
        put32(h + 28, exp_statsn_);
        return send_pdu(h, t);
    }

    bool logout(uint8_t reason) {
        uint8_t h[48] = {};
        h[0] = 0x46;
        h[1] = 0x80 | reason;
        put32(h + 16, itt_++);
        put32(h + 24, cmdsn_);
        put32(h + 28, exp_statsn_);
        return send_pdu(h);
    }

    // Reads Data-In PDUs of itt up to the SCSI Response; the data lands by
    // buffer offset. Returns the response; *pdus gets the Data-In headers.
    Pdu read_until_response(std::vector<uint8_t>* data, std::vector<Pdu>* pdus = nullptr) {
        Pdu p;
        for (;;) {
            if (!read_pdu(&p)) {
                ADD_FAILURE() << "no SCSI Response";
                return p;
            }
            if (p.op() == 0x25) {
                const uint32_t off = p.u32(40);
                if (data->size() < off + p.data.size()) data->resize(off + p.data.size());
                std::copy(p.data.begin(), p.data.end(), data->begin() + off);
                if (pdus) pdus->push_back(p);
                continue;
            }
            if (p.op() == 0x21) exp_statsn_ = p.statsn() + 1;
            return p;
        }
    }

    uint32_t cmdsn() const { return cmdsn_; }
    void set_cmdsn(uint32_t v) { cmdsn_ = v; }
    uint32_t exp_statsn() const { return exp_statsn_; }

private:
    int sock_;
    uint32_t itt_ = 0x100;
    uint32_t cmdsn_ = 1;
    uint32_t exp_statsn_ = 0;
};

inline std::vector<uint8_t> read10(uint32_t lba, uint16_t blocks) {
    std::vector<uint8_t> c(10, 0);
    c[0] = 0x28;
    put32(&c[2], lba);
    c[7] = uint8_t(blocks >> 8);
    c[8] = uint8_t(blocks);
    return c;
}

inline std::vector<uint8_t> write10(uint32_t lba, uint16_t blocks) {
    std::vector<uint8_t> c = read10(lba, blocks);
    c[0] = 0x2A;
    return c;
}

inline std::vector<uint8_t> tur() { return std::vector<uint8_t>(6, 0); }

// Expected image bytes of sectors [lba, lba + blocks).
inline std::vector<uint8_t> image_bytes(uint64_t lba, uint32_t blocks) {
    std::vector<uint8_t> v(size_t(blocks) * 512);
    for (uint32_t b = 0; b < blocks; ++b)
        for (size_t i = 0; i < 512; ++i) v[size_t(b) * 512 + i] = image_byte(lba + b, i);
    return v;
}

inline std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 7 + (i >> 9));
    return v;
}

constexpr const char* kIqn = "iqn.2011-04.cn.qvshare:storage:";
constexpr const char* kInitiator = "iqn.1993-08.org.debian:01:test";

inline Keys normal_keys(Keys extra = {}) {
    Keys k = {{"InitiatorName", kInitiator}, {"SessionType", "Normal"}, {"TargetName", kIqn}};
    k.insert(k.end(), extra.begin(), extra.end());
    return k;
}

// A listener on 127.0.0.1 (free port) sharing one image disk as LUN 0.
class TargetFixture : public ::testing::Test {
protected:
    static constexpr uint64_t kSectors = 12288;  // 6 MiB

    void SetUp() override {
        image_ = dir_.file("disk.img");
        write_image(image_, kSectors);
        plat::set_drive_map({{'T', image_}});
        iscsi_target_settings st;
        st.target_iqn = kIqn;
        iscsi_settings_set(st);
        g_write_pause_ms = 0;
        L_ = mainhread_create();
        L_->temp_folder = dir_.str() + overlay_subdir_;
        if (!overlay_subdir_.empty()) fs::create_directories(L_->temp_folder);
        L_->disk_list = disks_;
        L_->cache_mb = 16;
        L_->listen_address = "127.0.0.1";
        L_->listen_port = 0;
        ASSERT_EQ(mainhread_start(L_), 0);
        ASSERT_EQ(mainhread_wait_listening(L_.get(), 10000), 1);
        port_ = static_cast<uint16_t>(L_->listen_port);
    }

    void TearDown() override {
        if (L_) {
            siscsi_sock_close(L_.get());
            EXPECT_EQ(mainhread_wait(L_.get(), 30000), 0);
            EXPECT_EQ(client_count(L_.get()), 0);
        }
    }

    // Logs a new initiator in; extra keys are appended to the normal ones.
    std::unique_ptr<RawInitiator> logged_in(Keys extra = {}, uint32_t cmdsn = 1,
                                            const char* source = "127.0.0.1") {
        auto c = std::make_unique<RawInitiator>(port_, source);
        EXPECT_TRUE(c->ok());
        Pdu rsp = c->login(normal_keys(std::move(extra)), cmdsn);
        EXPECT_EQ(rsp.login_status(), 0);
        return c;
    }

    TempDir dir_;
    std::string overlay_subdir_;  // overlays go to dir_ + this (set before SetUp)
    std::string image_;
    std::vector<std::string> disks_ = {"T:"};
    std::shared_ptr<mainHread> L_;
    uint16_t port_ = 0;
};

}  // namespace target_test
