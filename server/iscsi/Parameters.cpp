// Session key list, target-wide settings and the small text helpers the
// negotiation engine shares.
#include "server/iscsi/Parameters.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/crypto.h"

namespace {

// iscsi_settings_get hands out copies taken under this lock, so readers never see a half-written
// struct.
std::mutex g_settings_lock;
iscsi_target_settings g_settings;  // guarded by g_settings_lock

// Copies at most cap - 1 characters and always terminates.
void copy_field(char* dst, const char* src, size_t cap) {
    // A null source gives an empty string; cap must be at least 1.
    size_t n = src ? std::strlen(src) : 0;
    if (n >= cap) n = cap - 1;
    if (n) std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// A boolean key's valid list must use one capitalization throughout, so "Yes,no" is refused.
bool bool_valid_list(const char* valid) {
    static const char* const kAccepted[] = {"Yes,No", "No,Yes", "No", "Yes",
                                            "yes,no", "no,yes", "no", "yes"};
    for (const char* a : kAccepted)
        if (std::strcmp(valid, a) == 0) return true;
    return false;
}

// One row of the key table: default_value becomes the key's first value, and valid is the limit
// for numeric keys or the allowed tokens for lists and booleans.
struct key_def {
    const char* key;
    int type;
    const char* default_value;
    const char* valid;
};

// The keys a session knows, in the order they are added.
const key_def kKeys[kParamKeyCount] = {
    {"AuthMethod", PARAM_LIST, "CHAP", "CHAP,None"},
    {"CHAP_A", PARAM_LIST, "None", "5"},
    {"CHAP_N", PARAM_DECLARATIVE, "", ""},
    {"CHAP_R", PARAM_DECLARATIVE, "", ""},
    {"CHAP_I", PARAM_DECLARATIVE, "", ""},
    {"CHAP_C", PARAM_DECLARATIVE, "", ""},
    {"TargetPortalGroupTag", PARAM_DECLARATIVE, "1", "1"},
    {"HeaderDigest", PARAM_LIST, "None", "None"},
    {"DataDigest", PARAM_LIST, "None", "None"},
    {"MaxConnections", PARAM_NUMERIC_MIN, "1", "1"},
    {"SendTargets", PARAM_DECLARATIVE, "", ""},
    {"TargetName", PARAM_DECLARATIVE, "", ""},
    {"InitiatorName", PARAM_DECLARATIVE, "", ""},
    {"TargetAlias", PARAM_DECLARATIVE, "", ""},
    {"InitiatorAlias", PARAM_DECLARATIVE, "", ""},
    {"TargetAddress", PARAM_DECLARATIVE, "", ""},
    {"InitialR2T", PARAM_BOOL_OR, "Yes", "Yes,No"},
    {"OFMarker", PARAM_BOOL_AND, "No", "Yes,No"},
    {"IFMarker", PARAM_BOOL_AND, "No", "Yes,No"},
    {"OFMarkInt", PARAM_NUMERIC_MIN_OPEN, "1", "65536"},
    {"IFMarkInt", PARAM_NUMERIC_MIN_OPEN, "1", "65536"},
    {"ImmediateData", PARAM_BOOL_AND, "Yes", "Yes,No"},
    {"MaxRecvDataSegmentLength", PARAM_NUMERIC_MIN_OPEN, "8192", "16777215"},
    {"MaxBurstLength", PARAM_NUMERIC_MIN_OPEN, "262144", "16777215"},
    {"FirstBurstLength", PARAM_NUMERIC_MIN_OPEN, "65536", "16777215"},
    {"DefaultTime2Wait", PARAM_NUMERIC_MIN, "2", "2"},
    {"DefaultTime2Retain", PARAM_NUMERIC_MIN, "20", "20"},
    {"MaxOutstandingR2T", PARAM_NUMERIC_MIN, "1", "1"},
    {"DataPDUInOrder", PARAM_BOOL_OR, "Yes", "Yes,No"},
    {"DataSequenceInOrder", PARAM_BOOL_OR, "Yes", "Yes,No"},
    {"ErrorRecoveryLevel", PARAM_NUMERIC_MIN, "0", "0"},
    {"SessionType", PARAM_DECLARATIVE, "Normal", "Normal,Discovery"},
    {"AuthResult", PARAM_LIST, "No", "Yes,No,Fail"},
};

void free_values(param_value* v) {
    while (v) {
        param_value* next = v->next;
        delete v;
        v = next;
    }
}

}  // namespace

void iscsi_settings_set(const iscsi_target_settings& settings) {
    // The whole struct is replaced under the lock.
    std::lock_guard<std::mutex> lock(g_settings_lock);
    g_settings = settings;
    // An unset name keeps the built-in one rather than exporting a nameless target.
    if (g_settings.target_iqn.empty()) g_settings.target_iqn = iscsi_target_settings{}.target_iqn;
}

iscsi_target_settings iscsi_settings_get() {
    std::lock_guard<std::mutex> lock(g_settings_lock);
    return g_settings;
}

// Entries go to the tail, so the list keeps kKeys order. The entry is linked before its fields are
// filled, so on a failed value allocation it stays in the list with no value, and
// param_list_destroy still frees it.
int param_list_add(param_entry** head, int type, const char* key, const char* default_value,
                   const char* valid) {
    auto* e = new (std::nothrow) param_entry{};
    if (!e) return kIscsiFailed;
    if (!*head) {
        *head = e;
    } else {
        param_entry* last = *head;
        while (last->next) last = last->next;
        last->next = e;
    }
    e->type = type;
    copy_field(e->key, key, sizeof e->key);
    copy_field(e->default_value, default_value, sizeof e->default_value);
    copy_field(e->valid, valid, sizeof e->valid);
    // Every entry starts with exactly one value node holding its default.
    e->values = new (std::nothrow) param_value{};
    if (!e->values) return kIscsiFailed;
    copy_field(e->values->value, e->default_value, sizeof e->values->value);
    switch (type) {
        case PARAM_DECLARATIVE:
        case PARAM_DECLARATIVE_MULTI:
        case PARAM_NUMERIC_MIN:
        case PARAM_NUMERIC_MIN_OPEN:
        case PARAM_LIST:
            return kIscsiOk;
        case PARAM_BOOL_OR:
        case PARAM_BOOL_AND:
            // A boolean key with an unaccepted valid list returns -1 but remains in the list.
            return bool_valid_list(e->valid) ? 0 : -1;
        default:
            return kIscsiFailed;
    }
}

void param_list_destroy(param_entry** head) {
    param_entry* e = *head;
    while (e) {
        param_entry* next = e->next;
        free_values(e->values);
        // The entry is wiped before it is freed, because it may hold CHAP values.
        plat::wipe_secret(e, sizeof *e);  // may hold CHAP values
        delete e;
        e = next;
    }
    *head = nullptr;
}

void param_list_destroy(param_list* list) {
    param_list_destroy(&list->head);
    plat::wipe_secret(&list->chap, sizeof list->chap);
    // CHAP state and the settings copy are cleared along with the keys.
    list->settings = iscsi_target_settings{};
}

int param_list_build(param_list* list) {
    // Clears any earlier contents first, so a list can be rebuilt; the settings are a snapshot,
    // and later iscsi_settings_set calls do not reach this list.
    param_list_destroy(list);
    list->settings = iscsi_settings_get();
    for (const key_def& k : kKeys) {
        if (param_list_add(&list->head, k.type, k.key, k.default_value, k.valid) != 0) {
            std::printf("param_list_add() failed\n");
            return kIscsiFailed;
        }
    }
    return kIscsiOk;
}

param_entry* param_get(param_entry* head, const char* key) {
    // Linear, case-sensitive search that returns the first match.
    for (param_entry* e = head; e; e = e->next)
        if (std::strcmp(e->key, key) == 0) return e;
    return nullptr;
}

char* param_val(param_entry* head, const char* key) {
    param_entry* e = param_get(head, key);
    // The current value is the first node; a missing key or one without a value gives null.
    return (e && e->values) ? e->values->value : nullptr;
}

// Skips leading white space, takes one optional sign, then digits up to the first non-digit; a
// missing key gives 0, and "-5" becomes 0u - 5, which casts back to -5.
int param_num(param_entry* head, const char* key) {
    const char* v = param_val(head, key);
    if (!v) return 0;
    while (*v == ' ' || *v == '\t' || *v == '\n' || *v == '\r' || *v == '\f' || *v == '\v') ++v;
    bool negative = false;
    if (*v == '+' || *v == '-') negative = (*v++ == '-');
    uint32_t n = 0;  // wraps like the 32-bit accumulator it stands for, without overflow traps
    for (; *v >= '0' && *v <= '9'; ++v) n = n * 10u + static_cast<uint32_t>(*v - '0');
    if (negative) n = 0u - n;
    return static_cast<int>(n);
}

int param_value_cmp(param_entry* head, const char* key, const char* text) {
    param_entry* e = param_get(head, key);
    if (!e) {
        std::printf("key \"%s\" not found in param list\n", key);
        return -1;
    }
    if (!e->values) return -1;
    // -1 for a missing key or value, 0 for equal and 1 otherwise, so only == 0 means a match.
    return std::strcmp(e->values->value, text) == 0 ? 0 : 1;
}

int param_text_add(param_entry* /*head*/, const char* key, const char* value, char* text, int* len) {
    // text must hold kParamTextBufferSize bytes, and *len must lie within it.
    if (*len < 0 || *len > kParamTextBufferSize) return kIscsiFailed;
    size_t klen = std::strlen(key);
    size_t vlen = std::strlen(value);
    // Each pair takes key, '=', value and a NUL: "AuthMethod=None" needs 10 + 1 + 4 + 1 = 16
    // bytes. Nothing is written when it does not fit.
    size_t need = klen + 1 + vlen + 1;
    if (need > static_cast<size_t>(kParamTextBufferSize - *len)) return kIscsiFailed;
    char* p = text + *len;
    std::memcpy(p, key, klen);
    p[klen] = '=';
    std::memcpy(p + klen + 1, value, vlen);
    p[klen + 1 + vlen] = '\0';
    *len += static_cast<int>(need);
    return kIscsiOk;
}

void set_session_params(param_entry* head, session_params* params) {
    *params = session_params{};
    params->max_burst_length = param_num(head, "MaxBurstLength");
    params->first_burst_length = param_num(head, "FirstBurstLength");
    params->max_recv_data_segment_length = param_num(head, "MaxRecvDataSegmentLength");
    params->initial_r2t = param_value_cmp(head, "InitialR2T", "Yes") == 0 ? 1 : 0;
    params->immediate_data = param_value_cmp(head, "ImmediateData", "Yes") == 0 ? 1 : 0;
}

// Writes "0x" and two lowercase digits per byte, so count bytes need cap of at least 3 + 2 *
// count: 16 bytes need 35. On overflow it returns -1 with the partial text still terminated.
int hex_encode(const uint8_t* bytes, int count, char* out, int cap) {
    static const char kDigits[] = "0123456789abcdef";
    if (cap <= 0) return -1;
    // Whole digit pairs only, so a cut-off text never ends in half a byte.
    int pos = 0;
    auto put2 = [&](char a, char b) {
        // pos + 2 >= cap keeps one byte free for the final NUL.
        if (pos + 2 >= cap) return false;
        out[pos++] = a;
        out[pos++] = b;
        return true;
    };
    bool ok = put2('0', 'x');
    for (int i = 0; ok && i < count; ++i) ok = put2(kDigits[bytes[i] >> 4], kDigits[bytes[i] & 15]);
    out[pos] = '\0';
    return ok ? 0 : -1;
}

namespace {
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

int hex_decode(const char* text, uint8_t* out, int cap) {
    // An optional 0x or 0X prefix is skipped, and digits of either case are read.
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text += 2;
    int n = 0;
    // Once cap bytes are decoded it returns cap without reading further; an odd number of digits
    // or any non-hex character gives -1, and an empty text gives 0.
    while (*text && n < cap) {
        int hi = hex_digit(text[0]);
        if (hi < 0 || !text[1]) return -1;
        int lo = hex_digit(text[1]);
        if (lo < 0) return -1;
        out[n++] = static_cast<uint8_t>(hi << 4 | lo);
        text += 2;
    }
    return n;
}

int decimal_value(const char* text) {
    uint32_t n = 0;
    // Reads digits from the start only, stopping at the first non-digit; an empty or non-numeric
    // text gives 0, and large values wrap modulo 2^32.
    for (; *text >= '0' && *text <= '9'; ++text) n = n * 10u + static_cast<uint32_t>(*text - '0');
    return static_cast<int>(n);
}

int random_bytes(uint8_t* out, int count) {
    // A negative count is refused; otherwise 0 only when plat::random_bytes reports success.
    return count >= 0 && plat::random_bytes(out, static_cast<size_t>(count)) == 0 ? 0 : -1;
}
