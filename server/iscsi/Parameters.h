// Negotiation keys of an iSCSI session (RFC 3720 text keys) and the engine
// that answers Login and Text key=value data, CHAP (RFC 1994, MD5) included.
// No I/O: text in, answer text and updated key list out. Each session's list
// is used by its own connection thread only; nothing here takes a lock except
// the target-wide settings.
#pragma once

#include <cstdint>
#include <string>

#include "server/iscsi/IscsiResult.h"

// Negotiation types stored in param_entry::type.
enum : int {
    PARAM_DECLARATIVE = 1,        // no answer; the declared value is stored
    PARAM_DECLARATIVE_MULTI = 2,  // as 1, each declared value appended to the chain
    PARAM_NUMERIC_MIN = 3,        // smaller of offer and bound
    PARAM_NUMERIC_MIN_OPEN = 4,   // as 3, 0 on either side meaning "no limit"
    PARAM_BOOL_OR = 5,            // Yes when either side says yes
    PARAM_BOOL_AND = 6,           // Yes only when both sides say yes
    PARAM_LIST = 7,               // first offered value that is valid
};

inline constexpr int kParamKeyLen = 64;      // key field, NUL included
inline constexpr int kParamValueLen = 256;   // every value field, NUL included
inline constexpr int kParamMaxKeyChars = 62;  // a longer key is never looked up
inline constexpr int kParamMaxValueChars = 255;  // a longer value fails the text
inline constexpr int kParamTextBufferSize = 2048;  // answer buffer of a handler
inline constexpr int kParamKeyCount = 33;    // keys added by param_list_build
inline constexpr int kChapChallengeLen = 16;  // bytes of the target's challenge
inline constexpr int kChapDigestLen = 16;     // MD5
inline constexpr int kChapMaxPeerChallenge = 128;  // bytes kept of an initiator's challenge

// One value of a key; a chain only for PARAM_DECLARATIVE_MULTI.
struct param_value {
    char value[kParamValueLen];  // NUL-terminated
    param_value* next;           // next value, or null; owned by the chain
};

// One negotiation key. Owned by its session's list; used by the connection
// thread alone, so no lock.
struct param_entry {
    char key[kParamKeyLen];               // key name, compared case-sensitively
    int type;                             // PARAM_*
    char valid[kParamValueLen];           // valid values (list/bool) or upper bound (numeric)
    char default_value[kParamValueLen];   // value used while not negotiated
    param_value* values;                  // current value first; owned
    char offer_in[kParamValueLen];        // last value offered by the initiator
    char offer_out[kParamValueLen];       // last value offered by the target
    char answer_out[kParamValueLen];      // last answer sent by the target
    char answer_in[kParamValueLen];       // last answer received from the initiator
    char negotiated[kParamValueLen];      // result of the last completed exchange
    int32_t offer_sent;                   // target offered, awaiting the answer
    int32_t offer_received;               // the initiator offered this key
    int32_t answer_sent;                  // the target answered this key
    int32_t answer_received;              // the initiator answered this key
    param_entry* next;                    // next entry, or null
};

// Negotiated values the data transfers use; the session keeps one and
// refreshes it with set_session_params.
struct session_params {
    int max_burst_length;              // MaxBurstLength
    int first_burst_length;            // FirstBurstLength
    int max_recv_data_segment_length;  // MaxRecvDataSegmentLength
    uint8_t initial_r2t;               // 1 when InitialR2T is exactly "Yes"
    uint8_t immediate_data;            // 1 when ImmediateData is exactly "Yes"
};

// Target-wide settings, filled by the service from section "iscsi" of the
// configuration at start and read-only while it runs. The CHAP account is
// required of initiators when chap_user and chap_secret are both set;
// chap_target_user/chap_target_secret answer a mutual challenge. Secrets are
// never logged.
struct iscsi_target_settings {
    std::string target_iqn = "iqn.2011-04.cn.qvshare:storage:";  // the single target's name
    std::string chap_user;           // user name expected from initiators
    std::string chap_secret;         // secret expected from initiators
    std::string chap_target_user;    // user name the target answers with
    std::string chap_target_secret;  // secret the target answers with
    uint32_t ms_cmd_window = 1;      // command window of an initiator named "...microsoft..." (1..63)
};

// Replaces / copies the target-wide settings. Thread-safe (one lock).
void iscsi_settings_set(const iscsi_target_settings& settings);
iscsi_target_settings iscsi_settings_get();

// CHAP progress of one session. Zero at the start of a connection.
struct chap_state {
    uint8_t id;                              // identifier of the target's challenge
    uint8_t challenge[kChapChallengeLen];    // the target's challenge
    int32_t challenge_sent;                  // 1 while that challenge awaits CHAP_R
    int32_t name_ok;                         // CHAP_N matched the initiator account
    int32_t verified;                        // CHAP_R matched: the initiator is authenticated
    int32_t peer_id_set;                     // a mutual CHAP_I arrived
    uint8_t peer_id;                         // its identifier
    uint8_t peer_challenge[kChapMaxPeerChallenge];  // a mutual CHAP_C
    uint32_t peer_challenge_len;             // its length, 0 when none is pending
};

// A session's key list with its CHAP state and a copy of the target-wide
// settings taken when the list was built. Owned by the connection; the
// connection thread alone uses it.
struct param_list {
    param_entry* head = nullptr;      // keys in order of addition; owned
    chap_state chap{};                // CHAP progress of this session
    iscsi_target_settings settings;   // settings in force for this session
};

// Empties `list` (destroying any keys), clears the CHAP state, copies the
// target-wide settings and adds the 33 keys of a session. kIscsiOk, or
// kIscsiFailed after
// printing "param_list_add() failed\n" at the first key that could not be
// added (the keys after it are missing). Not thread-safe on one list.
[[nodiscard]] int param_list_build(param_list* list);

// Appends an entry (key, default, valid truncated to their fields) at the
// tail of *head, with the default as its one value. kIscsiOk; kIscsiFailed on allocation
// failure, on a type outside 1..7, or on a Boolean type whose valid list is
// not "Yes,No", "No,Yes", "No", "Yes" or their lower-case spellings; in the
// last two cases the entry stays in the list.
[[nodiscard]] int param_list_add(param_entry** head, int type, const char* key,
                                 const char* default_value, const char* valid);

// Frees every entry and value of the list and sets the head to null. Also
// wipes the CHAP state of a param_list.
void param_list_destroy(param_entry** head);
void param_list_destroy(param_list* list);

// The first entry whose key equals `key` exactly, or null.
param_entry* param_get(param_entry* head, const char* key);

// The stored text of the key's first value (writable in place, up to
// kParamValueLen bytes), or null when the key is absent or has no value.
char* param_val(param_entry* head, const char* key);

// The first value read as a signed decimal number (leading blanks, optional
// sign, digits up to the first other character; 0 without digits); 0 when
// the key is absent or has no value.
int param_num(param_entry* head, const char* key);

// 0 when the key's first value equals `text`, 1 when it differs, -1 when the
// key has no value; -1 after printing "key \"%s\" not found in param list\n"
// when the key is absent.
int param_value_cmp(param_entry* head, const char* key, const char* text);

// Appends "key=value" and its NUL to `text` at *len (the buffer holds
// kParamTextBufferSize bytes) and advances *len past the NUL. kIscsiOk;
// kIscsiFailed with nothing appended when it would not fit. `head` is not used.
[[nodiscard]] int param_text_add(param_entry* head, const char* key, const char* value,
                                 char* text, int* len);

// Zeroes *params and fills it from the list.
void set_session_params(param_entry* head, session_params* params);

// Runs one pass of the negotiation over `text_len` bytes of NUL-separated
// key=value pairs. outgoing 0: the initiator's text; *answer_len is set to 0
// and the target's answers are appended to `answer` (kParamTextBufferSize
// bytes). outgoing 1: the target's own answer text about to be sent; the
// negotiated values are stored; `answer`/`answer_len` are unused (may be
// null). kIscsiOk; kIscsiFailed (malformed or over-long value, answer
// buffer full, list value out of range, allocation); kIscsiAuthFailed, the
// login is answered "authentication failure" (AuthResult is then "Fail").
// Pairs handled before a failure keep their effect.
[[nodiscard]] int param_text_negotiate(param_list* list, const char* text, int text_len,
                                       char* answer, int* answer_len, int outgoing);

// One authentication step for `entry`, just received on the incoming pass.
// 2 the key was fully handled; 1 not an authentication key, continue; 0
// authentication passed, continue; -1 authentication failed.
[[nodiscard]] int param_auth_step(param_list* list, param_entry* entry, char* answer,
                                  int* answer_len);

// True when the CHAP account for initiators is configured (user and secret
// set), so an initiator must authenticate with CHAP.
bool param_chap_required(const param_list* list);

// True when the session may leave the security stage: CHAP is not required,
// or AuthResult is "Yes". The login handler checks it before any transition
// out of the security stage and before full feature phase, so an initiator
// cannot skip authentication by starting at a later stage.
[[nodiscard]] bool param_login_authorized(param_list* list);

// Writes "0x" and two lowercase hex digits per byte, NUL-terminated. 0, or
// -1 when `out` (cap bytes) is too small (what was written is terminated).
int hex_encode(const uint8_t* bytes, int count, char* out, int cap);

// Decodes hex digit pairs (either case, after an optional "0x"/"0X") into
// `out` until the text ends or `cap` bytes are written. The number of bytes
// decoded; -1 at a non-hex character or a lone last digit (the bytes decoded
// before it stay).
int hex_decode(const char* text, uint8_t* out, int cap);

// The number formed by the leading decimal digits of `text` (0 when none).
int decimal_value(const char* text);

// Fills `count` bytes from the cryptographic random source. 0, or -1 when
// the source failed. Thread-safe.
[[nodiscard]] int random_bytes(uint8_t* out, int count);
