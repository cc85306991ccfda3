// qvload: one iSCSI initiator session (libiscsi) that reads, writes, checks
// or just holds a LUN, bounded by an operation count and a time limit, and
// prints one JSON line with what it did. The benchmark driver starts one
// process per simulated client PC so that each gets its own source address
// (see srcbind.c) and its own overlay on the server.
//
// Only READ(10), WRITE(10) and READ CAPACITY(10) are sent, the commands the
// target answers; queue depth is kept with the library's asynchronous API.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>
}

#include "platform/error.h"
#include "platform/fdwait.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kSector = 512;
constexpr uint32_t kMaxTransfer = 1024 * 1024;  // the target moves at most 2048 blocks per command
constexpr size_t kMaxLatencySamples = 1000000;

enum class Op { Read, Write, Verify, Idle };
enum class Pattern { Seq, Rand };

struct Options {
    std::string url;
    std::string initiator = "iqn.2026-12.qv.bench:qvload";
    Op op = Op::Read;
    Pattern pattern = Pattern::Seq;
    uint32_t bs = 65536;        // bytes per command
    int depth = 1;              // commands kept in flight
    uint64_t offset = 0;        // start of the region, bytes
    uint64_t span = 0;          // length of the region, bytes; 0 = to the end of the LUN
    uint64_t count = 0;         // commands to complete; 0 = until the time limit
    double seconds = 30;        // hard bound on the measured phase
    uint64_t seed = 1;          // random sequence
    uint64_t stamp = 1;         // data tag written by write and expected by verify
    double hold = 0;            // idle: seconds to stay logged in
    int64_t start_at_ms = 0;    // wall-clock ms (Unix epoch) at which to begin; 0 = at once
    bool readback = false;      // write: afterwards read the same blocks back and check them
};

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "qvload: %s\n"
                 "usage: qvload --url iscsi://HOST:PORT/IQN/LUN [--initiator NAME]\n"
                 "  [--op read|write|verify|idle] [--pattern seq|rand] [--bs BYTES] [--depth N]\n"
                 "  [--offset BYTES] [--span BYTES] [--count N] [--seconds S] [--seed N]\n"
                 "  [--stamp N] [--hold S] [--start-at UNIX_MS] [--readback]\n",
                 why);
    std::exit(2);
}

uint64_t parse_u64(const char* s) {
    char* end = nullptr;
    unsigned long long v = std::strtoull(s, &end, 0);
    if (!end || end == s) usage("bad number");
    uint64_t mul = 1;
    if (*end == 'k' || *end == 'K') mul = 1024;
    else if (*end == 'm' || *end == 'M') mul = 1024ull * 1024;
    else if (*end == 'g' || *end == 'G') mul = 1024ull * 1024 * 1024;
    else if (*end) usage("bad number suffix");
    return v * mul;
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto val = [&]() -> const char* {
            if (i + 1 >= argc) usage("missing value");
            return argv[++i];
        };
        if (a == "--url") o.url = val();
        else if (a == "--initiator") o.initiator = val();
        else if (a == "--op") {
            std::string v = val();
            if (v == "read") o.op = Op::Read;
            else if (v == "write") o.op = Op::Write;
            else if (v == "verify") o.op = Op::Verify;
            else if (v == "idle") o.op = Op::Idle;
            else usage("bad --op");
        } else if (a == "--pattern") {
            std::string v = val();
            if (v == "seq") o.pattern = Pattern::Seq;
            else if (v == "rand") o.pattern = Pattern::Rand;
            else usage("bad --pattern");
        } else if (a == "--bs") o.bs = static_cast<uint32_t>(parse_u64(val()));
        else if (a == "--depth") o.depth = static_cast<int>(parse_u64(val()));
        else if (a == "--offset") o.offset = parse_u64(val());
        else if (a == "--span") o.span = parse_u64(val());
        else if (a == "--count") o.count = parse_u64(val());
        else if (a == "--seconds") o.seconds = std::atof(val());
        else if (a == "--seed") o.seed = parse_u64(val());
        else if (a == "--stamp") o.stamp = parse_u64(val());
        else if (a == "--hold") o.hold = std::atof(val());
        else if (a == "--start-at") o.start_at_ms = static_cast<int64_t>(parse_u64(val()));
        else if (a == "--readback") o.readback = true;
        else usage(("unknown option " + a).c_str());
    }
    if (o.url.empty()) usage("--url is required");
    if (o.bs == 0 || o.bs % kSector || o.bs > kMaxTransfer) usage("--bs must be a multiple of 512 up to 1 MiB");
    if (o.depth < 1 || o.depth > 256) usage("--depth must be 1..256");
    if (o.offset % kSector || o.span % kSector) usage("--offset/--span must be multiples of 512");
    if (!(o.seconds > 0) || o.seconds > 3600) usage("--seconds must be in (0, 3600]");
    if (o.hold < 0 || o.hold > 3600) usage("--hold must be in [0, 3600]");
    if (o.readback && o.op != Op::Write) usage("--readback goes with --op write");
    return o;
}

// Content of one written sector: its LBA and the stamp in the first 16 bytes,
// then bytes derived from both, so a sector served from the wrong place or
// from the base image is caught.
void fill_sector(unsigned char* p, uint64_t lba, uint64_t stamp) {
    std::memcpy(p, &lba, 8);
    std::memcpy(p + 8, &stamp, 8);
    uint64_t x = lba * 0x9E3779B97F4A7C15ull ^ stamp;
    for (uint32_t i = 16; i < kSector; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(p + i, &x, 8);
    }
}

struct Slot {
    struct Runner* owner = nullptr;
    std::vector<unsigned char> buf;
    uint64_t lba = 0;
    Clock::time_point issued;
    scsi_iovec iov{};
};

struct Runner {
    Options opt;
    iscsi_context* ctx = nullptr;
    int lun = 0;
    uint64_t lun_sectors = 0;
    uint64_t region_first = 0;    // first sector of the region
    uint64_t region_blocks = 0;   // number of bs-sized blocks in it
    uint64_t next_block = 0;      // sequential position
    uint64_t rng = 0;
    uint64_t issued = 0;
    uint64_t done = 0;
    uint64_t bytes = 0;
    uint64_t errors = 0;
    uint64_t mismatches = 0;
    int in_flight = 0;
    bool stop_submitting = false;
    Clock::time_point deadline;
    std::vector<Slot> slots;
    std::vector<uint32_t> lat_us;
    std::string first_error;

    uint64_t next_lba() {
        uint64_t b;
        if (opt.pattern == Pattern::Seq) {
            b = next_block++;
            if (next_block == region_blocks) next_block = 0;
        } else {
            // xorshift64*: the same seed gives the same sequence to write and verify
            rng ^= rng >> 12;
            rng ^= rng << 25;
            rng ^= rng >> 27;
            b = (rng * 0x2545F4914F6CDD1Dull) % region_blocks;
        }
        return region_first + b * (opt.bs / kSector);
    }

    bool want_more() const {
        if (stop_submitting) return false;
        if (opt.count && issued >= opt.count) return false;
        return Clock::now() < deadline;
    }

    void note_error(const char* what) {
        ++errors;
        if (first_error.empty()) first_error = std::string(what) + ": " + iscsi_get_error(ctx);
        stop_submitting = true;  // a failing target is not measured further
    }

    static void on_done(iscsi_context*, int status, void* command_data, void* private_data) {
        auto* slot = static_cast<Slot*>(private_data);
        Runner& r = *slot->owner;
        auto* task = static_cast<scsi_task*>(command_data);
        --r.in_flight;
        if (status != SCSI_STATUS_GOOD) {
            r.note_error(r.opt.op == Op::Write ? "WRITE(10)" : "READ(10)");
        } else {
            ++r.done;
            r.bytes += r.opt.bs;
            auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - slot->issued).count();
            if (r.lat_us.size() < kMaxLatencySamples) r.lat_us.push_back(static_cast<uint32_t>(us));
            if (r.opt.op == Op::Verify) r.check(*slot);
        }
        if (task) scsi_free_scsi_task(task);
        if (r.want_more()) r.submit(*slot);
    }

    void check(const Slot& s) {
        unsigned char want[kSector];
        for (uint32_t i = 0; i < opt.bs / kSector; ++i) {
            fill_sector(want, s.lba + i, opt.stamp);
            if (std::memcmp(want, s.buf.data() + size_t(i) * kSector, kSector) != 0) ++mismatches;
        }
    }

    void submit(Slot& s) {
        s.lba = next_lba();
        s.iov.iov_base = s.buf.data();
        s.iov.iov_len = opt.bs;
        if (opt.op == Op::Write)
            for (uint32_t i = 0; i < opt.bs / kSector; ++i)
                fill_sector(s.buf.data() + size_t(i) * kSector, s.lba + i, opt.stamp);
        s.issued = Clock::now();
        scsi_task* t;
        if (opt.op == Op::Write)
            t = iscsi_write10_iov_task(ctx, lun, static_cast<uint32_t>(s.lba), nullptr, opt.bs, kSector, 0, 0, 0, 0,
                                       0, on_done, &s, &s.iov, 1);
        else
            t = iscsi_read10_iov_task(ctx, lun, static_cast<uint32_t>(s.lba), opt.bs, kSector, 0, 0, 0, 0, 0,
                                      on_done, &s, &s.iov, 1);
        if (!t) {
            note_error("queueing a command");
            return;
        }
        ++issued;
        ++in_flight;
    }

    void reset_sequence() {
        next_block = 0;
        rng = opt.seed ? opt.seed : 0x853C49E6748FEA9Bull;
        issued = done = bytes = 0;
        stop_submitting = false;
    }

    // Keeps depth commands in flight until the count or the time limit, then
    // drains; 0, or -1 when the session failed.
    int run_phase(Clock::time_point start) {
        deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt.seconds));
        for (auto& s : slots)
            if (want_more()) submit(s);
        return pump(deadline + std::chrono::seconds(30));
    }

    // Services the socket until nothing is in flight and nothing more is to
    // be sent, or the grace period after the deadline is over.
    int pump(Clock::time_point hard_stop) {
        while (in_flight > 0) {
            if (Clock::now() > hard_stop) {
                if (first_error.empty()) first_error = "commands still in flight at the hard time limit";
                return -1;
            }
            int ev = iscsi_which_events(ctx);
            if (ev == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            int rev = plat::wait_fd(iscsi_get_fd(ctx), ev, 500);
            if (rev == plat::kErrInterrupted) continue;
            if (rev < 0) {
                first_error = "waiting for the socket failed";
                return -1;
            }
            if (iscsi_service(ctx, rev) < 0) {
                note_error("iscsi_service");
                return -1;
            }
        }
        return 0;
    }
};

void wait_until_start(int64_t start_at_ms) {
    if (!start_at_ms) return;
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    int64_t wait = start_at_ms - now;
    if (wait > 0) std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(wait, 600000)));
}

uint32_t percentile(std::vector<uint32_t>& v, double p) {
    if (v.empty()) return 0;
    size_t k = static_cast<size_t>(p * double(v.size() - 1) + 0.5);
    std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
    return v[k];
}

const char* op_name(Op op) {
    switch (op) {
        case Op::Read: return "read";
        case Op::Write: return "write";
        case Op::Verify: return "verify";
        case Op::Idle: return "idle";
    }
    return "?";
}

std::string json_escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
        out += c;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    Runner r;
    r.opt = parse(argc, argv);
    const Options& o = r.opt;

    r.ctx = iscsi_create_context(o.initiator.c_str());
    if (!r.ctx) {
        std::fprintf(stderr, "qvload: no iSCSI context\n");
        return 1;
    }
    iscsi_url* url = iscsi_parse_full_url(r.ctx, o.url.c_str());
    if (!url) {
        std::fprintf(stderr, "qvload: bad URL %s: %s\n", o.url.c_str(), iscsi_get_error(r.ctx));
        return 1;
    }
    r.lun = url->lun;
    iscsi_set_targetname(r.ctx, url->target);
    iscsi_set_session_type(r.ctx, ISCSI_SESSION_NORMAL);
    iscsi_set_header_digest(r.ctx, ISCSI_HEADER_DIGEST_NONE);
    iscsi_set_noautoreconnect(r.ctx, 1);  // a dropped session is a result, not something to hide
    iscsi_set_timeout(r.ctx, 30);
    if (iscsi_full_connect_sync(r.ctx, url->portal, url->lun) != 0) {
        std::fprintf(stderr, "qvload: login to %s failed: %s\n", o.url.c_str(), iscsi_get_error(r.ctx));
        iscsi_destroy_url(url);
        iscsi_destroy_context(r.ctx);
        return 1;
    }
    iscsi_destroy_url(url);

    scsi_task* cap = iscsi_readcapacity10_sync(r.ctx, r.lun, 0, 0);
    if (!cap || cap->status != SCSI_STATUS_GOOD) {
        std::fprintf(stderr, "qvload: READ CAPACITY(10) failed: %s\n", iscsi_get_error(r.ctx));
        return 1;
    }
    auto* rc = static_cast<scsi_readcapacity10*>(scsi_datain_unmarshall(cap));
    if (!rc || rc->block_size != kSector) {
        std::fprintf(stderr, "qvload: unexpected capacity data\n");
        return 1;
    }
    r.lun_sectors = uint64_t(rc->lba) + 1;
    scsi_free_scsi_task(cap);

    uint64_t lun_bytes = r.lun_sectors * kSector;
    uint64_t span = o.span ? o.span : (o.offset < lun_bytes ? lun_bytes - o.offset : 0);
    if (o.offset + span > lun_bytes || span < o.bs) {
        std::fprintf(stderr, "qvload: region %" PRIu64 "+%" PRIu64 " does not fit the LUN (%" PRIu64 " bytes)\n",
                     o.offset, span, lun_bytes);
        return 1;
    }
    r.region_first = o.offset / kSector;
    r.region_blocks = span / o.bs;
    r.reset_sequence();

    int rc_exit = 0;
    double secs = 0;
    struct {
        bool done = false;
        uint64_t ops = 0, bytes = 0;
        double seconds = 0;
        std::vector<uint32_t> lat;
    } rb;
    wait_until_start(o.start_at_ms);
    auto t0 = Clock::now();
    if (o.op == Op::Idle) {
        // Stay logged in, answering whatever the target sends (NOP-In).
        auto until = t0 + std::chrono::duration<double>(o.hold);
        while (Clock::now() < until) {
            int ev = iscsi_which_events(r.ctx);
            int rev = plat::wait_fd(iscsi_get_fd(r.ctx), ev ? ev : plat::fd_event_in(), 200);
            if (rev > 0 && iscsi_service(r.ctx, rev) < 0) {
                r.note_error("session lost while idle");
                rc_exit = 1;
                break;
            }
        }
    } else {
        r.slots.resize(static_cast<size_t>(o.depth));
        for (auto& s : r.slots) {
            s.owner = &r;
            s.buf.assign(o.bs, 0);
        }
        if (r.run_phase(t0) != 0) rc_exit = 1;
        secs = std::chrono::duration<double>(Clock::now() - t0).count();
        if (o.readback && rc_exit == 0) {
            // Same blocks in the same order: the data depends only on LBA and stamp.
            rb.ops = r.done;
            rb.bytes = r.bytes;
            rb.lat = std::move(r.lat_us);
            r.lat_us.clear();
            r.opt.op = Op::Verify;
            r.opt.count = r.done;
            r.opt.seconds = o.seconds * 4 + 30;
            r.reset_sequence();
            auto t1 = Clock::now();
            if (r.run_phase(t1) != 0) rc_exit = 1;
            rb.seconds = std::chrono::duration<double>(Clock::now() - t1).count();
            // Report the write phase as the main figure and the read-back beside it.
            std::swap(rb.ops, r.done);
            std::swap(rb.bytes, r.bytes);
            std::swap(rb.lat, r.lat_us);
            r.opt.op = Op::Write;
            rb.done = true;
        }
    }
    if (!secs) secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (r.errors || r.mismatches) rc_exit = 1;
    if (rc_exit == 0) iscsi_logout_sync(r.ctx);
    iscsi_destroy_context(r.ctx);

    uint32_t p50 = percentile(r.lat_us, 0.50);
    uint32_t p99 = percentile(r.lat_us, 0.99);
    uint32_t mx = r.lat_us.empty() ? 0 : *std::max_element(r.lat_us.begin(), r.lat_us.end());
    std::printf(
        "{\"op\":\"%s\",\"pattern\":\"%s\",\"bs\":%u,\"depth\":%d,\"ops\":%" PRIu64 ",\"bytes\":%" PRIu64
        ",\"seconds\":%.6f,\"mbps\":%.3f,\"iops\":%.1f,\"lat_us_p50\":%u,\"lat_us_p99\":%u,\"lat_us_max\":%u,"
        "\"errors\":%" PRIu64 ",\"mismatches\":%" PRIu64 ",\"lun_bytes\":%" PRIu64 ",\"error\":\"%s\"",
        op_name(o.op), o.pattern == Pattern::Seq ? "seq" : "rand", o.bs, o.depth, r.done, r.bytes, secs,
        secs > 0 ? double(r.bytes) / secs / 1e6 : 0.0, secs > 0 ? double(r.done) / secs : 0.0, p50, p99, mx,
        r.errors, r.mismatches, lun_bytes, json_escape(r.first_error).c_str());
    if (rb.done)
        std::printf(",\"readback_ops\":%" PRIu64 ",\"readback_bytes\":%" PRIu64
                    ",\"readback_seconds\":%.6f,\"readback_mbps\":%.3f,\"readback_lat_us_p50\":%u",
                    rb.ops, rb.bytes, rb.seconds, rb.seconds > 0 ? double(rb.bytes) / rb.seconds / 1e6 : 0.0,
                    percentile(rb.lat, 0.50));
    std::printf("}\n");
    return rc_exit;
}
