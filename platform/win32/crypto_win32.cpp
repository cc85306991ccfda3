// The crypto primitives through CNG (bcrypt.dll). The algorithm providers
// are opened once and kept: CNG handles may be shared between threads.
#include "platform/crypto.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <bcrypt.h>
#include <winternl.h>

#include <climits>

#include "platform/error.h"

namespace plat {
int win_error(unsigned long e);

namespace {

struct providers {
    BCRYPT_ALG_HANDLE md5 = nullptr;
    BCRYPT_ALG_HANDLE hmac_sha256 = nullptr;
    providers() {
        if (BCryptOpenAlgorithmProvider(&md5, BCRYPT_MD5_ALGORITHM, nullptr, 0) < 0) md5 = nullptr;
        if (BCryptOpenAlgorithmProvider(&hmac_sha256, BCRYPT_SHA256_ALGORITHM, nullptr,
                                        BCRYPT_ALG_HANDLE_HMAC_FLAG) < 0)
            hmac_sha256 = nullptr;
    }
};

const providers& algs() {
    static const providers p;
    return p;
}

// Keeps the system's text for last_error_text(); the callers only need "failed".
int nt_fail(NTSTATUS st) {
    (void)win_error(RtlNtStatusToDosError(st));
    return kErrGeneric;
}

}  // namespace

int md5(const byte_range* parts, int count, uint8_t* out) {
    BCRYPT_ALG_HANDLE alg = algs().md5;
    if (!alg) return kErrGeneric;
    BCRYPT_HASH_HANDLE h = nullptr;
    NTSTATUS st = BCryptCreateHash(alg, &h, nullptr, 0, nullptr, 0, 0);
    if (st < 0) return nt_fail(st);
    for (int i = 0; i < count && st >= 0; ++i) {
        const auto* p = static_cast<const UCHAR*>(parts[i].data);
        size_t left = parts[i].len;
        while (left > 0 && st >= 0) {
            ULONG chunk = left > 0x40000000 ? 0x40000000 : static_cast<ULONG>(left);
            st = BCryptHashData(h, const_cast<PUCHAR>(p), chunk, 0);
            p += chunk;
            left -= chunk;
        }
    }
    if (st >= 0) st = BCryptFinishHash(h, out, static_cast<ULONG>(kMd5Len), 0);
    BCryptDestroyHash(h);
    return st < 0 ? nt_fail(st) : kOk;
}

int random_bytes(void* out, size_t len) {
    if (len > INT_MAX) return kErrInvalid;
    if (len == 0) return kOk;
    NTSTATUS st = BCryptGenRandom(nullptr, static_cast<PUCHAR>(out), static_cast<ULONG>(len),
                                  BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    return st < 0 ? nt_fail(st) : kOk;
}

int pbkdf2_sha256(const void* password, size_t password_len, const void* salt, size_t salt_len,
                  uint32_t iterations, void* out, size_t out_len) {
    if (password_len > INT_MAX || salt_len > INT_MAX || out_len > INT_MAX || iterations == 0) return kErrInvalid;
    BCRYPT_ALG_HANDLE alg = algs().hmac_sha256;
    if (!alg) return kErrGeneric;
    // CNG wants a non-null pointer even for an empty password or salt.
    static UCHAR empty = 0;
    PUCHAR pw = password_len ? static_cast<PUCHAR>(const_cast<void*>(password)) : &empty;
    PUCHAR sa = salt_len ? static_cast<PUCHAR>(const_cast<void*>(salt)) : &empty;
    NTSTATUS st = BCryptDeriveKeyPBKDF2(alg, pw, static_cast<ULONG>(password_len), sa, static_cast<ULONG>(salt_len),
                                        iterations, static_cast<PUCHAR>(out), static_cast<ULONG>(out_len), 0);
    return st < 0 ? nt_fail(st) : kOk;
}

bool equal_secret(const void* a, const void* b, size_t len) {
    const volatile unsigned char* x = static_cast<const volatile unsigned char*>(a);
    const volatile unsigned char* y = static_cast<const volatile unsigned char*>(b);
    unsigned char diff = 0;
    for (size_t i = 0; i < len; ++i) diff |= static_cast<unsigned char>(x[i] ^ y[i]);
    return diff == 0;
}

void wipe_secret(void* p, size_t len) { SecureZeroMemory(p, len); }

}  // namespace plat
