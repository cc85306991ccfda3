/*
 * Enforces the connection access policy and writes the login and session-end log lines.
 * access_policy_parse turns the configured address and initiator lists into a policy,
 * access_policy_set swaps it in under a mutex, and access_check tests an address and initiator
 * name against whatever policy is current. session_login_check records the initiator name and
 * session type on the connection and remembers a pass per name, leaving a refusal text for
 * session_login_done to log with the outcome. session_end logs only sessions whose login line was
 * written and that logged in at least once.
 */
#include "server/target/Access.h"

#include <cctype>
#include <mutex>

#include "platform/system.h"
#include "server/target/Clienthread.h"
#include "server/target/Mylog.h"
#include "server/target/Sockthread.h"
#include "server/target/Status.h"

namespace {

// The log's word for a login that has not named its initiator.
constexpr const char* kNoName = "no name given";

// access_policy_set replaces the policy whole and access_check reads it under the same lock, so a
// check never sees a half-copied policy.
std::mutex g_policy_mu;
access_policy g_policy;  // guarded by g_policy_mu

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Runs of separators give no empty entries: "a, b;;c" yields a, b and c.
std::vector<std::string> split_list(const std::string& text) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : text) {
        if (c == ',' || c == ' ' || c == '\t' || c == ';') {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

// Only class 2 details have their own words; every other pair falls back to "initiator error".
const char* detail_text(int status_class, int detail) {
    if (status_class == 2 && detail == 1) return "authentication failure";
    if (status_class == 2 && detail == 2) return "authorization failure";
    if (status_class == 2 && detail == 3) return "target not found";
    if (status_class == 2 && detail == 5) return "unsupported version";
    if (status_class == 2 && detail == 0x0B) return "invalid request during login";
    return "initiator error";
}

// Under a minute one tenth is kept: 12345 ms gives "12.3 s", and 3725000 ms gives "1 h 2 min 5 s".
std::string duration_text(uint32_t ms) {
    const uint32_t s = ms / 1000;
    char buf[48];
    if (s >= 3600)
        std::snprintf(buf, sizeof buf, "%u h %u min %u s", s / 3600, s / 60 % 60, s % 60);
    else if (s >= 60)
        std::snprintf(buf, sizeof buf, "%u min %u s", s / 60, s % 60);
    else
        std::snprintf(buf, sizeof buf, "%u.%01u s", s, ms % 1000 / 100);
    return buf;
}

// Counts entries with a nonzero size and prints them as the range 0 to n-1, so three sized entries
// give "0-2".
std::string luns_text(const Tclient_head* conn) {
    int n = 0;
    for (uint64_t s : conn->lun_size_table)
        if (s) ++n;
    return n == 0 ? std::string("none") : n == 1 ? std::string("0") : "0-" + std::to_string(n - 1);
}

}  // namespace

bool parse_ipv4(const std::string& text, uint32_t* out) {
    uint32_t addr = 0;
    size_t i = 0;
    for (int part = 0; part < 4; ++part) {
        size_t j = i;
        while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
        // The three-digit limit also keeps stoi far from overflow.
        if (j == i || j - i > 3) return false;
        const int v = std::stoi(text.substr(i, j - i));
        if (v > 255) return false;
        addr = (addr << 8) | static_cast<uint32_t>(v);
        if (part < 3) {
            if (j >= text.size() || text[j] != '.') return false;
            i = j + 1;
        } else if (j != text.size()) {
            return false;
        }
    }
    if (out) *out = addr;
    return true;
}

// An entry without a slash is a single host (/32); a prefix is one or two digits up to 32. On a
// bad entry out is left untouched and why names it. Initiator names are stored lowercased for
// case-insensitive matching.
bool access_policy_parse(const std::string& addresses, const std::string& initiators, access_policy* out,
                         std::string* why) {
    access_policy p;
    for (const std::string& e : split_list(addresses)) {
        const size_t slash = e.find('/');
        access_policy::subnet s{0, 32};
        bool ok = parse_ipv4(e.substr(0, slash), &s.address);
        if (ok && slash != std::string::npos) {
            const std::string bits = e.substr(slash + 1);
            ok = !bits.empty() && bits.size() <= 2 && std::isdigit(static_cast<unsigned char>(bits[0])) &&
                 (bits.size() == 1 || std::isdigit(static_cast<unsigned char>(bits[1])));
            if (ok) s.prefix = std::stoi(bits);
            ok = ok && s.prefix <= 32;
        }
        if (!ok) {
            if (why) *why = "'" + e + "' is not an IPv4 address or subnet (like 192.168.1.0/24)";
            return false;
        }
        p.addresses.push_back(s);
    }
    for (const std::string& e : split_list(initiators)) p.initiators.push_back(lower(e));
    *out = p;
    return true;
}

void access_policy_set(const access_policy& policy) {
    std::lock_guard<std::mutex> lk(g_policy_mu);
    g_policy = policy;
}

int access_check(const std::string& address, const std::string& initiator, std::string* why) {
    std::lock_guard<std::mutex> lk(g_policy_mu);
    // An empty address list lets every address through; an address that does not parse as IPv4
    // never matches a subnet.
    if (!g_policy.addresses.empty()) {
        uint32_t a = 0;
        bool allowed = false;
        if (parse_ipv4(address, &a)) {
            for (const access_policy::subnet& s : g_policy.addresses) {
                // Prefix 0 is special-cased because shifting a 32-bit value by 32 is undefined;
                // /24 gives 0xFFFFFF00.
                const uint32_t mask = s.prefix == 0 ? 0 : 0xFFFFFFFFu << (32 - s.prefix);
                if ((a & mask) == (s.address & mask)) allowed = true;
            }
        }
        if (!allowed) {
            if (why) *why = "address " + address + " is not in allow_addresses";
            // Detail 0x02 is reported as an authorization failure by detail_text.
            return 0x02;
        }
    }
    if (!g_policy.initiators.empty()) {
        const std::string name = lower(initiator);
        bool allowed = false;
        for (const std::string& e : g_policy.initiators) {
            // An entry ending in '*' matches by prefix, so "iqn.a*" admits "iqn.abc" and a lone
            // "*" admits any name, even an empty one; other entries must match exactly.
            if (!e.empty() && e.back() == '*' ? name.compare(0, e.size() - 1, e, 0, e.size() - 1) == 0 : name == e)
                allowed = true;
        }
        if (!allowed) {
            if (why)
                *why = initiator.empty() ? std::string("no initiator name given, and allow_initiators is set")
                                         : "initiator " + initiator + " is not in allow_initiators";
            return 0x02;
        }
    }
    return 0;
}

int session_login_check(Tclient_head* conn, const char* initiator, const char* session_type) {
    const std::string name = initiator ? initiator : "";
    {
        // The console and `clients` read these under the registry lock.
        std::unique_lock<std::mutex> lk;
        // Without an owner the fields are written unlocked.
        if (conn->owner) lk = std::unique_lock<std::mutex>(conn->owner->client_lock);
        conn->initiator_name = name;
        conn->session_type = session_type ? session_type : "";
    }
    // A later Login PDU may declare another name: it is checked again.
    if (conn->access_passed && name == conn->access_name) return 0;
    // Cleared before checking so a failed recheck cannot leave an earlier pass standing.
    conn->access_passed = 0;
    std::string why;
    const int detail = access_check(conn->client_ip, name, &why);
    if (detail) {
        // Kept for the refusal line that session_login_done writes.
        conn->refusal = why;
        return detail;
    }
    if (!name.empty()) {
        conn->access_passed = 1;
        conn->access_name = name;
    }
    return 0;
}

void session_login_done(Tclient_head* conn, int status_class, int status_detail, const std::string& chap_user) {
    // Lets session_end log this session later.
    conn->login_logged = 1;
    std::string outcome;
    if (status_class == 0) {
        outcome = "accepted";
    } else {
        char code[16];
        // Class 2 detail 1 gives "0x0201".
        std::snprintf(code, sizeof code, "0x%02X%02X", status_class, status_detail);
        outcome = std::string("refused, ") + code + " " + detail_text(status_class, status_detail) +
                  (conn->refusal.empty() ? "" : ": " + conn->refusal);
    }
    const bool discovery = conn->session_type == "Discovery";
    mylog("login %s: initiator %s, %s session%s, CHAP user %s: %s", conn->client_ip.c_str(),
          conn->initiator_name.empty() ? kNoName : conn->initiator_name.c_str(),
          conn->session_type.empty() ? "Normal" : conn->session_type.c_str(),
          discovery ? "" : (", LUNs " + luns_text(conn)).c_str(), chap_user.empty() ? "-" : chap_user.c_str(),
          outcome.c_str());
}

void session_end(Tclient_head* conn, const char* reason) {
    if (!conn->login_logged || !conn->logged_in_once) return;
    mylog("session end %s: initiator %s, %s, read %s, written %s: %s", conn->client_ip.c_str(),
          conn->initiator_name.empty() ? kNoName : conn->initiator_name.c_str(),
          duration_text(plat::tick_count_ms() - conn->start_tick).c_str(),
          human_bytes(conn->bytes_read.load()).c_str(), human_bytes(conn->bytes_written.load()).c_str(), reason);
}
