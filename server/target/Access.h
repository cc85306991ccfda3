// Who may log in (allow-lists of client addresses/subnets and of initiator
// names, section iscsi) and the operator's log lines of each login and each
// session end. The session engine calls the three hooks below; nothing else
// of it is needed here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Tclient_head;

// Allow-lists as written in the configuration: entries separated by commas
// or blanks. Addresses: dotted IPv4, optionally "/prefix" (192.168.1.0/24).
// Initiators: names compared without regard to case; a trailing '*' matches
// any rest ("iqn.1991-05.com.microsoft:*"). An empty list allows everyone.
struct access_policy {
    struct subnet {
        uint32_t address;  // host order, first byte highest
        int prefix;        // 0..32
    };
    std::vector<subnet> addresses;
    std::vector<std::string> initiators;  // lower-cased
};

// Parses the two texts. False with *why naming the first bad entry.
bool access_policy_parse(const std::string& addresses, const std::string& initiators, access_policy* out,
                         std::string* why);

// Installs the policy every later login is checked against. Thread-safe.
void access_policy_set(const access_policy& policy);

// 0 when address (dotted IPv4 text) and initiator may log in; otherwise the
// login status detail to refuse with (0x02: authorization failure) and
// *why in plain words. An empty initiator is no name: it passes only while
// no initiator list is set. Thread-safe.
int access_check(const std::string& address, const std::string& initiator, std::string* why);

// Dotted IPv4 text to a host-order number (first byte highest).
bool parse_ipv4(const std::string& text, uint32_t* out);

// --- hooks of the session engine (connection thread) ---

// A Login PDU's keys are known, whatever its stage and length: records the
// initiator name ("" when none was given yet) and session type on conn
// (readable by the registry under its lock) and checks the allow-lists,
// unless this connection passed them already under the same name. Only a
// check with a name counts as passed (conn->access_passed). 0 go on, or the
// status detail to refuse with (conn->refusal says why).
int session_login_check(Tclient_head* conn, const char* initiator, const char* session_type);

// A login ended: accepted (status_class 0, full feature phase) or refused.
// Writes the login line: address, initiator ("no name given" when none was
// given), session type, LUNs, CHAP user and outcome.
void session_login_done(Tclient_head* conn, int status_class, int status_detail, const std::string& chap_user);

// The session is over (teardown): duration, bytes read and written and why
// it ended. Only sessions that got past their first Login PDU are logged.
void session_end(Tclient_head* conn, const char* reason);
