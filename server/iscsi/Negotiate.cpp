// The text negotiation engine: answers the initiator's key=value offers,
// records what the target sends, stores negotiated values, and runs CHAP
// (RFC 1994 with MD5) as the target of RFC 3720 login.
#include "server/iscsi/Parameters.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "platform/crypto.h"

namespace {

bool eq(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

// Only the spellings "yes" and "Yes" count as true, so "YES" or "yEs" is neither yes nor a valid
// boolean word.
bool is_yes(const char* v) { return eq(v, "yes") || eq(v, "Yes"); }

bool is_bool_word(const char* v) { return is_yes(v) || eq(v, "no") || eq(v, "No"); }

// The reply words a list answer may carry even when they are not in the key's valid list;
// negotiated_value lets them through for that reason.
bool is_special(const char* v) {
    return eq(v, "None") || eq(v, "Reject") || eq(v, "Irrelevant") || eq(v, "NotUnderstood");
}

// Every destination must hold kParamValueLen bytes: a longer source is cut to kParamValueLen - 1
// characters without any error, and the result is always terminated.
void copy_value(char* dst, const char* src) {
    size_t n = std::strlen(src);
    if (n >= static_cast<size_t>(kParamValueLen)) n = kParamValueLen - 1;
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// Calls fn(token, length) for each comma-separated token; stops when fn
// returns true and reports that.
template <typename Fn>
bool any_token(const char* list, Fn fn) {
    // An empty list still gives one call with length 0, and "a,,b" or a trailing comma give
    // zero-length tokens as well, so fn must cope with n == 0.
    const char* p = list;
    for (;;) {
        const char* comma = std::strchr(p, ',');
        size_t n = comma ? static_cast<size_t>(comma - p) : std::strlen(p);
        if (fn(p, n)) return true;
        if (!comma) return false;
        p = comma + 1;
    }
}

// Whole-token, case-sensitive match: the length check keeps "CHAP" from matching a token "CHAPX"
// or a prefix of it.
bool has_token(const char* list, const char* token) {
    size_t tn = std::strlen(token);
    return any_token(list, [&](const char* p, size_t n) { return n == tn && std::memcmp(p, token, n) == 0; });
}

// A numeric key value: plain decimal digits, at most 2^32 - 1. Anything else
// (signs, blanks, hex) is refused so no negative or wrapped size can reach
// the data transfer limits.
bool parse_number(const char* text, uint64_t* out) {
    // An empty value is refused rather than read as zero.
    if (!*text) return false;
    uint64_t n = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        n = n * 10 + static_cast<uint64_t>(*p - '0');
        // Checked after each digit: before the step n is at most 2^32 - 1, so n * 10 + 9 stays far
        // inside 64 bits; "4294967296" fails on its last digit.
        if (n > 0xffffffffull) return false;
    }
    *out = n;
    return true;
}

// Zero from one side means that side sets no limit, so the other value wins: min_open(0, 8192) is
// 8192, and two zeros give 0.
uint64_t min_open(uint64_t a, uint64_t b) {
    if (a == 0) return b;
    if (b == 0) return a;
    return a < b ? a : b;
}

// Values from parse_number have at most ten digits, so they always fit a kParamValueLen buffer in
// practice.
void format_number(char* out, uint64_t n) {
    std::snprintf(out, kParamValueLen, "%llu", static_cast<unsigned long long>(n));
}

// The target's answer to an offer O of a key of type 3 to 7.
void answer_offer(const param_entry* e, const char* offer, char* out) {
    // For numeric keys e->valid holds the target's limit: MaxConnections offered as "4" against
    // "1" answers "1", and MaxRecvDataSegmentLength offered as "0" answers "16777215" through
    // min_open; a non-number on either side answers "Reject".
    switch (e->type) {
        case PARAM_NUMERIC_MIN:
        case PARAM_NUMERIC_MIN_OPEN: {
            uint64_t o = 0, v = 0;
            if (!parse_number(offer, &o) || !parse_number(e->valid, &v)) {
                copy_value(out, "Reject");
                return;
            }
            format_number(out, e->type == PARAM_NUMERIC_MIN ? (o < v ? o : v) : min_open(o, v));
            return;
        }
        // When the valid list has a comma both values are allowed and the offer is echoed; a
        // single-word valid list forces that word whatever was offered, e.g. offer "No" against
        // valid "Yes" answers "Yes".
        case PARAM_BOOL_OR:
        case PARAM_BOOL_AND:
            if (!is_bool_word(offer))
                copy_value(out, "Reject");
            else
                copy_value(out, std::strchr(e->valid, ',') ? offer : e->valid);
            return;
        case PARAM_LIST: {
            // The default wins whenever the initiator lists it anywhere, whatever its position:
            // HeaderDigest with default "None" and offer "CRC32C,None" answers "None".
            if (e->default_value[0] && has_token(offer, e->default_value)) {
                copy_value(out, e->default_value);
                return;
            }
            std::string pick;
            // Otherwise the first token of the offer, in the initiator's order, that is in the
            // valid list is chosen; an empty valid list takes the first token, and no match
            // answers "Reject".
            bool found = any_token(offer, [&](const char* p, size_t n) {
                std::string tok(p, n);
                if (!e->valid[0] || has_token(e->valid, tok.c_str())) {
                    pick = tok;
                    return true;
                }
                return false;
            });
            copy_value(out, found ? pick.c_str() : "Reject");
            return;
        }
        // Declarative keys get an empty answer from here; the caller stores them without
        // answering.
        default:
            out[0] = '\0';
    }
}

// Makes `text` the key's current value (appended for multi-valued keys).
int store_value(param_entry* e, const char* text) {
    // The first value, and every value of a multi-valued key, gets a new node at the tail; a
    // single-valued key with a node already present is overwritten in place. Returns -1 only when
    // allocation fails.
    if (!e->values || e->type == PARAM_DECLARATIVE_MULTI) {
        auto* v = new (std::nothrow) param_value{};
        if (!v) return -1;
        copy_value(v->value, text);
        param_value** tail = &e->values;
        while (*tail) tail = &(*tail)->next;
        *tail = v;
        return 0;
    }
    copy_value(e->values->value, text);
    return 0;
}

// -1 when the list holds no AuthResult entry, and otherwise whatever store_value returns.
int set_auth_result(param_list* list, const char* value) {
    param_entry* e = param_get(list->head, "AuthResult");
    return e ? store_value(e, value) : -1;
}

// AuthResult is the engine's own verdict; an initiator may neither set nor
// negotiate it, so for the text it is not a known key.
param_entry* find_key(param_list* list, const char* key) {
    if (eq(key, "AuthResult")) return nullptr;
    return param_get(list->head, key);
}

// Appends "key=value" plus a terminating NUL at *answer_len and advances it; fails when the pair
// no longer fits the answer buffer.
int add_pair(param_list* list, const char* key, const char* value, char* answer, int* answer_len) {
    if (param_text_add(list->head, key, value, answer, answer_len) != 0) {
        std::printf("param_text_add() failed\n");
        return -1;
    }
    return 0;
}

// MD5 over identifier, secret and challenge: the CHAP response (RFC 1994).
int chap_digest(uint8_t id, const std::string& secret, const uint8_t* challenge, size_t len,
                uint8_t* out) {
    // Hash input order is the identifier byte, then the secret, then the challenge; any non-zero
    // result of plat::md5 becomes -1.
    const plat::byte_range parts[] = {{&id, 1}, {secret.data(), secret.size()}, {challenge, len}};
    return plat::md5(parts, 3, out) == 0 ? 0 : -1;
}

// Reason goes to standard output with the other negotiation messages; it
// never carries a secret or a response.
int auth_fail(const char* why) {
    // Always returns -1, so callers can hand its result straight back as an authentication
    // failure.
    std::printf("CHAP: %s\n", why);
    return -1;
}

// True from the moment our challenge is sent, and still true once the response was verified, so a
// mutual CHAP_I or CHAP_C is accepted in the same text as CHAP_R or after it.
bool challenge_issued(const chap_state& c) { return c.challenge_sent || c.verified; }

// CHAP identifier: decimal, or hex with 0x, 0 to 255.
bool parse_chap_id(const char* v, uint8_t* out) {
    uint64_t n = 0;
    if (v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
        uint8_t b[2];
        int len = hex_decode(v, b, 2);
        if (len != 1 || std::strlen(v) != 4) return false;
        *out = b[0];
        return true;
    }
    if (!parse_number(v, &n) || n > 255) return false;
    *out = static_cast<uint8_t>(n);
    return true;
}

// v is the incoming value. Returns 2 when the key was fully handled here and normal negotiation
// must be skipped, 1 to let normal negotiation answer it, and -1 for an authentication failure.
int auth_step(param_list* list, param_entry* entry, const char* v, char* answer, int* answer_len) {
    chap_state& c = list->chap;
    const iscsi_target_settings& s = list->settings;
    const char* key = entry->key;

    // With an account configured, CHAP is mandatory: an offer lacking CHAP fails, and one with it
    // returns 1 so answer_offer picks the default "CHAP".
    if (eq(key, "AuthMethod")) {
        if (param_chap_required(list))
            return has_token(v, "CHAP") ? 1 : auth_fail("the initiator does not offer CHAP");
        // Without an account CHAP cannot succeed, so None wins whenever offered.
        if (has_token(v, "None")) {
            // Answered here with "None", recorded as the target's answer, and AuthResult becomes
            // "Yes" so the login counts as authorized.
            if (add_pair(list, "AuthMethod", "None", answer, answer_len) != 0) return -1;
            copy_value(entry->answer_out, "None");
            if (set_auth_result(list, "Yes") != 0) return -1;
            return 2;
        }
        // Neither case applies, so list negotiation answers "CHAP" if offered, or "Reject".
        return 1;
    }
    if (eq(key, "CHAP_A")) {
        // Only algorithm 5 (MD5) is accepted, matched as a whole token of the offered list.
        if (!has_token(v, "5")) return auth_fail("no supported CHAP algorithm offered");
        param_entry* ei = param_get(list->head, "CHAP_I");
        param_entry* ec = param_get(list->head, "CHAP_C");
        if (!ei || !ec) return -1;
        // A new CHAP_A resets all CHAP state, so any earlier challenge, verification or mutual
        // data is discarded before a new identifier and challenge are drawn.
        c = chap_state{};
        if (random_bytes(&c.id, 1) != 0 || random_bytes(c.challenge, kChapChallengeLen) != 0)
            return auth_fail("no random source");
        char id_text[8];
        char challenge_text[2 + 2 * kChapChallengeLen + 1];
        // The identifier goes out in decimal, the challenge as 0x-prefixed hex from hex_encode.
        std::snprintf(id_text, sizeof id_text, "%d", c.id);
        if (hex_encode(c.challenge, kChapChallengeLen, challenge_text, sizeof challenge_text) != 0) return -1;
        // The answer carries CHAP_A, CHAP_I and CHAP_C in that order; any of them not fitting
        // fails the whole step.
        if (add_pair(list, "CHAP_A", "5", answer, answer_len) != 0 ||
            add_pair(list, "CHAP_I", id_text, answer, answer_len) != 0 ||
            add_pair(list, "CHAP_C", challenge_text, answer, answer_len) != 0)
            return -1;
        copy_value(entry->answer_out, "5");
        // CHAP_I and CHAP_C are recorded as offers the target sent, not as received ones, so the
        // outgoing declarative values hold what the target issued.
        ei->offer_received = 0;
        copy_value(ei->offer_out, id_text);
        ec->offer_received = 0;
        copy_value(ec->offer_out, challenge_text);
        // Allows exactly one CHAP_R for this challenge.
        c.challenge_sent = 1;
        return 2;
    }
    if (eq(key, "CHAP_N")) {
        // Exact, case-sensitive match with the configured user; with no user configured every name
        // is refused.
        if (s.chap_user.empty() || s.chap_user != v) return auth_fail("user name not accepted");
        c.name_ok = 1;
        return 2;
    }
    if (eq(key, "CHAP_R")) {
        // One response per challenge: a replay or a response without our challenge fails.
        if (!c.challenge_sent) return auth_fail("response without a challenge");
        // Cleared before any other check, so even a failed or malformed response uses up the
        // challenge.
        c.challenge_sent = 0;
        if (s.chap_secret.empty()) return auth_fail("no initiator secret configured");
        uint8_t got[kChapMaxPeerChallenge];
        uint8_t want[kChapDigestLen];
        // Only a response that decodes to exactly kChapDigestLen bytes counts; the && chain
        // computes no digest for a wrong length or bad hex.
        int n = hex_decode(v, got, sizeof got);
        bool ok = n == kChapDigestLen &&
                  chap_digest(c.id, s.chap_secret, c.challenge, kChapChallengeLen, want) == 0 &&
                  plat::equal_secret(got, want, kChapDigestLen);
        // The expected digest is wiped whether or not the response matched.
        plat::wipe_secret(want, sizeof want);
        if (!ok) return auth_fail("response not accepted");
        c.verified = 1;
        return 2;
    }
    if (eq(key, "CHAP_I")) {
        // A CHAP_I that arrives before our challenge is refused outright.
        if (!challenge_issued(c)) return auth_fail("identifier before the target's challenge");
        if (!parse_chap_id(v, &c.peer_id)) return auth_fail("malformed identifier");
        c.peer_id_set = 1;
        return 2;
    }
    if (eq(key, "CHAP_C")) {
        // Only a mutual challenge that follows ours is answered, never a
        // free-standing one: otherwise the target would compute responses
        // for anyone.
        if (!challenge_issued(c)) return auth_fail("challenge before the target's challenge");
        uint8_t buf[kChapMaxPeerChallenge];
        int n = hex_decode(v, buf, sizeof buf);
        // Covers both bad hex (-1) and an empty value (0).
        if (n <= 0) return auth_fail("malformed challenge");
        // A challenge equal to the one the target sent is refused instead of answered.
        if (n == kChapChallengeLen && plat::equal_secret(buf, c.challenge, kChapChallengeLen))
            return auth_fail("reflected challenge");
        std::memcpy(c.peer_challenge, buf, static_cast<size_t>(n));
        c.peer_challenge_len = static_cast<uint32_t>(n);
        return 2;
    }
    // Keys that are not part of authentication go on to normal negotiation.
    return 1;
}

// After all pairs of an incoming text: a verified response needs the right
// user name, and a mutual challenge is answered only to an initiator that has
// just proved itself. Returns 0, or -1 for an authentication failure.
int chap_finish(param_list* list, char* answer, int* answer_len) {
    // Runs once after the whole text, so the order of CHAP_N, CHAP_R, CHAP_I and CHAP_C within one
    // text does not matter.
    chap_state& c = list->chap;
    const iscsi_target_settings& s = list->settings;
    if (c.verified && !c.name_ok) return auth_fail("response without a valid user name");
    if (c.peer_id_set || c.peer_challenge_len) {
        // CHAP_I and CHAP_C must both be present; either one alone fails.
        if (!c.peer_id_set || !c.peer_challenge_len) return auth_fail("incomplete mutual challenge");
        if (!c.verified) return auth_fail("mutual challenge from an unauthenticated initiator");
        if (s.chap_target_user.empty() || s.chap_target_secret.empty())
            return auth_fail("mutual CHAP asked but no target account configured");
        uint8_t digest[kChapDigestLen];
        char text[2 + 2 * kChapDigestLen + 1];
        // The mutual response uses the initiator's identifier, the target secret and the
        // initiator's challenge, in that order.
        int rc = chap_digest(c.peer_id, s.chap_target_secret, c.peer_challenge, c.peer_challenge_len, digest);
        if (rc == 0) rc = hex_encode(digest, kChapDigestLen, text, sizeof text);
        plat::wipe_secret(digest, sizeof digest);
        // The mutual data is cleared after each attempt, successful or not, so a given mutual
        // challenge is answered once.
        plat::wipe_secret(c.peer_challenge, sizeof c.peer_challenge);
        c.peer_challenge_len = 0;
        c.peer_id_set = 0;
        if (rc != 0) return -1;
        // The answer carries the target user name first, then the response.
        if (add_pair(list, "CHAP_N", s.chap_target_user.c_str(), answer, answer_len) != 0 ||
            add_pair(list, "CHAP_R", text, answer, answer_len) != 0)
            return -1;
    }
    // Without a verified response AuthResult is left as it was and 0 is returned.
    if (c.verified) return set_auth_result(list, "Yes");
    return 0;
}

// The value a completed exchange settles on. 0 with `out` filled; 1 when
// nothing is to be stored (the answer refused the offer); -1 on a list value
// outside the valid list or a list key in the wrong exchange state.
int negotiated_value(param_entry* e, int outgoing, char* out) {
    // a is the initiator's side and b the target's: outgoing (the target answered) pairs the
    // initiator's offer with our answer; incoming (the initiator answered) pairs its answer with
    // our offer.
    const char* a = outgoing ? e->offer_in : e->answer_in;
    const char* b = outgoing ? e->answer_out : e->offer_out;
    switch (e->type) {
        case PARAM_DECLARATIVE:
        case PARAM_DECLARATIVE_MULTI:
            // Outgoing, the value declared is what the target sent, as offer or answer.
            copy_value(out, outgoing ? (e->offer_received ? e->answer_out : e->offer_out) : e->offer_in);
            return 0;
        case PARAM_NUMERIC_MIN:
        case PARAM_NUMERIC_MIN_OPEN: {
            uint64_t x = 0, y = 0;
            // A non-number such as "Reject" keeps b as the shown value and returns 1, so settle
            // updates negotiated but leaves the stored value alone.
            if (!parse_number(a, &x) || !parse_number(b, &y)) {
                copy_value(out, b);
                return 1;
            }
            format_number(out, e->type == PARAM_NUMERIC_MIN ? (x < y ? x : y) : min_open(x, y));
            return 0;
        }
        case PARAM_BOOL_OR:
            // Yes when either side says yes: "No" against "Yes" gives "Yes".
            copy_value(out, (is_yes(a) || is_yes(b)) ? "Yes" : "No");
            return 0;
        case PARAM_BOOL_AND:
            // Both sides must use the same spelling: "yes" with "Yes" gives "No".
            copy_value(out, ((eq(a, "yes") && eq(b, "yes")) || (eq(a, "Yes") && eq(b, "Yes"))) ? "Yes" : "No");
            return 0;
        case PARAM_LIST: {
            // A list value settles only on an answer to an offer from the other side: outgoing
            // needs our answer and no pending offer of ours, incoming needs the initiator's answer
            // and no offer of its own.
            bool state_ok = outgoing ? (!e->offer_sent && e->answer_sent) : (!e->offer_received && e->answer_received);
            if (!state_ok) return -1;
            const char* taken = outgoing ? e->answer_out : e->answer_in;
            // The value taken must be in the valid list or one of the reply words; an empty valid
            // list refuses every other value.
            if (!is_special(taken) && (!e->valid[0] || !has_token(e->valid, taken))) return -1;
            copy_value(out, taken);
            return 0;
        }
        default:
            return -1;
    }
}

// negotiated is written even when the answer refused the offer (rc 1); only rc 0 can change the
// stored value.
int settle(param_entry* e, int outgoing) {
    char value[kParamValueLen];
    int rc = negotiated_value(e, outgoing, value);
    if (rc < 0) return -1;
    copy_value(e->negotiated, value);
    if (rc > 0) return 0;
    // A "?" on either side in any exchange state makes this a query, so the stored value stays
    // unchanged.
    bool inquiry = (e->offer_sent && eq(e->offer_out, "?")) || (e->offer_received && eq(e->offer_in, "?")) ||
                   (e->answer_sent && eq(e->offer_in, "?")) || (e->answer_received && eq(e->offer_out, "?"));
    if (inquiry) return 0;
    return store_value(e, value);
}

}  // namespace

// CHAP is required only when both a user name and a secret are configured.
bool param_chap_required(const param_list* list) {
    return !list->settings.chap_user.empty() && !list->settings.chap_secret.empty();
}

// Without required CHAP every login is authorized; otherwise AuthResult must be exactly "Yes".
bool param_login_authorized(param_list* list) {
    if (!param_chap_required(list)) return true;
    return param_value_cmp(list->head, "AuthResult", "Yes") == 0;
}

// Uses the initiator's offer when it offered the key, otherwise its answer.
int param_auth_step(param_list* list, param_entry* entry, char* answer, int* answer_len) {
    return auth_step(list, entry, entry->offer_received ? entry->offer_in : entry->answer_in, answer, answer_len);
}

int param_text_negotiate(param_list* list, const char* text, int text_len, char* answer, int* answer_len,
                         int outgoing) {
    // Only incoming text produces an answer, so only then is a buffer required; *answer_len is
    // reset so the answer starts empty.
    if (!outgoing) {
        if (!answer || !answer_len) return kIscsiFailed;
        *answer_len = 0;
    }
    if (text_len < 0) return kIscsiFailed;
    const size_t total = static_cast<size_t>(text_len);
    size_t pos = 0;
    while (pos < total) {
        // Skips NUL separators, including leading ones and runs of them.
        if (text[pos] == '\0') {
            ++pos;
            continue;
        }
        const char* pair = text + pos;
        // The last pair may lack a terminating NUL; it then runs to the end of text_len.
        const void* nul = std::memchr(pair, 0, total - pos);
        size_t pair_len = nul ? static_cast<size_t>(static_cast<const char*>(nul) - pair) : total - pos;
        pos += pair_len;
        const void* eq_sign = std::memchr(pair, '=', pair_len);
        if (!eq_sign) {
            // RFC 3720 text is key=value only; a bare word is a malformed request.
            std::printf("malformed key=value text\n");
            return kIscsiFailed;
        }
        size_t key_len = static_cast<size_t>(static_cast<const char*>(eq_sign) - pair);
        std::string key(pair, key_len);
        // The value may be empty, as in "Key=".
        std::string value(pair + key_len + 1, pair_len - key_len - 1);

        // An over-long key is treated as unknown without being looked up.
        param_entry* e = key_len > static_cast<size_t>(kParamMaxKeyChars) ? nullptr : find_key(list, key.c_str());
        if (!e) {
            // Unknown keys in our own text are only printed; in the initiator's text they are
            // answered "NotUnderstood".
            if (outgoing) {
                std::printf("ignoring \"%s\"\n", key.c_str());
                continue;
            }
            if (add_pair(list, key.c_str(), "NotUnderstood", answer, answer_len) != 0) return kIscsiFailed;
            continue;
        }
        // An over-long value fails the whole text, unlike an over-long key.
        if (value.size() > static_cast<size_t>(kParamMaxValueChars)) return kIscsiFailed;
        const char* v = value.c_str();

        // The initiator is offering unless the target has its own offer outstanding for this key,
        // in which case the value is an answer and the next branch handles it.
        if (!outgoing && !e->offer_sent) {
            e->offer_received = 1;
            copy_value(e->offer_in, v);
            int r = auth_step(list, e, v, answer, answer_len);
            if (r == 2) continue;
            // An authentication failure records AuthResult "Fail" and stops the text at once.
            if (r < 0) {
                set_auth_result(list, "Fail");
                return kIscsiAuthFailed;
            }
            if (r == 0 && set_auth_result(list, "Yes") != 0) return kIscsiFailed;
            bool declarative = e->type == PARAM_DECLARATIVE || e->type == PARAM_DECLARATIVE_MULTI;
            // A declaration is stored without any answer; a "?" on a declarative key still gets
            // one.
            if (!eq(v, "?") && declarative) {
                if (settle(e, outgoing) != 0) return kIscsiFailed;
                continue;
            }
            // A query is answered with the current value, the first node, or an empty text when
            // there is none.
            if (eq(v, "?"))
                copy_value(e->answer_out, e->values ? e->values->value : "");
            else
                answer_offer(e, v, e->answer_out);
            if (add_pair(list, e->key, e->answer_out, answer, answer_len) != 0) return kIscsiFailed;
            continue;
        }
        if (!outgoing) {
            // An answer to our offer: clearing offer_sent means the key no longer waits.
            e->answer_received = 1;
            e->offer_sent = 0;
            copy_value(e->answer_in, v);
            int r = auth_step(list, e, v, answer, answer_len);
            if (r == 2) continue;
            if (r < 0) return kIscsiAuthFailed;
            if (settle(e, outgoing) != 0) return kIscsiFailed;
            continue;
        }
        bool declarative = e->type == PARAM_DECLARATIVE || e->type == PARAM_DECLARATIVE_MULTI;
        // Our own text is an offer unless the initiator offered this key, in which case it is our
        // answer to that offer.
        if (!e->offer_received) {
            copy_value(e->offer_out, v);
            // A declaration expects no answer (RFC 3720), so it never leaves
            // the key waiting for one.
            if (!declarative) {
                e->offer_sent = 1;
                continue;
            }
        } else {
            e->answer_sent = 1;
            copy_value(e->answer_out, v);
        }
        // Reached for our answers and for declarations; a non-declarative offer waits for the
        // initiator's answer instead.
        if (settle(e, outgoing) != 0) return kIscsiFailed;
    }
    // Runs only for incoming text, and only after every pair succeeded; its failure records
    // AuthResult "Fail".
    if (!outgoing && chap_finish(list, answer, answer_len) != 0) {
        set_auth_result(list, "Fail");
        return kIscsiAuthFailed;
    }
    return 0;
}
