// Code page conversion through MultiByteToWideChar / WideCharToMultiByte,
// with UTF-16 in between. UTF-8 is decoded here so that every broken
// sequence becomes exactly one '?', as on the other platforms.
#include "platform/codepage.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cctype>
#include <vector>

#include "platform/error.h"

namespace plat {
namespace {

constexpr UINT kUtf8 = 65001;

UINT code_page_of(const std::string& name) {
    std::string n;
    for (char c : name)
        if (c != '-' && c != '_' && c != ' ') n += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (n == "UTF8" || n == "CP65001") return kUtf8;
    if (n == "GBK" || n == "CP936" || n == "GB2312" || n == "936") return 936;
    if (n == "GB18030" || n == "CP54936") return 54936;
    if (n == "BIG5" || n == "CP950") return 950;
    if (n == "ASCII" || n == "USASCII") return 20127;
    if (n == "LATIN1" || n == "ISO88591") return 28591;
    if (n.size() > 2 && n.compare(0, 2, "CP") == 0) n = n.substr(2);
    if (n.empty() || n.size() > 5 || n.find_first_not_of("0123456789") != std::string::npos) return 0;
    UINT cp = static_cast<UINT>(std::stoul(n));
    return IsValidCodePage(cp) ? cp : 0;
}

bool cont(unsigned char c) { return (c & 0xC0) == 0x80; }

// Decodes one UTF-8 character at p (left > 0 bytes). Returns its length
// and sets *cp, or returns -(length of the broken part): the lead byte and
// the continuation bytes that were still allowed after it.
int utf8_next(const unsigned char* p, size_t left, uint32_t* cp) {
    unsigned char b = p[0];
    if (b < 0x80) {
        *cp = b;
        return 1;
    }
    int need;
    uint32_t v;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
        v = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        v = b & 0x0F;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        v = b & 0x07;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return -1;
    }
    for (int i = 1; i <= need; ++i) {
        if (static_cast<size_t>(i) >= left) return -i;
        unsigned char c = p[i];
        if (i == 1 ? (c < lo || c > hi) : !cont(c)) return -i;
        v = (v << 6) | (c & 0x3F);
    }
    *cp = v;
    return need + 1;
}

void put_utf16(std::wstring* w, uint32_t cp) {
    if (cp < 0x10000) {
        w->push_back(static_cast<wchar_t>(cp));
    } else {
        cp -= 0x10000;
        w->push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
        w->push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
    }
}

int mb_to_wide(UINT cp, const char* p, int n, wchar_t* out, int room) {
    return MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, p, n, out, room);
}

std::wstring decode(UINT cp, const std::string& in) {
    std::wstring w;
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    size_t left = in.size();
    if (cp == kUtf8) {
        while (left > 0) {
            uint32_t c = 0;
            int n = utf8_next(p, left, &c);
            if (n > 0) {
                put_utf16(&w, c);
            } else {
                w.push_back(L'?');
                n = -n;
            }
            p += n;
            left -= static_cast<size_t>(n);
        }
        return w;
    }
    // Whole text first; only text with a broken byte goes character by
    // character, a broken byte becoming '?'.
    if (in.empty()) return w;
    int n = mb_to_wide(cp, in.data(), static_cast<int>(in.size()), nullptr, 0);
    if (n > 0) {
        w.resize(static_cast<size_t>(n));
        mb_to_wide(cp, in.data(), static_cast<int>(in.size()), w.data(), n);
        return w;
    }
    CPINFO info{};
    GetCPInfo(cp, &info);
    while (left > 0) {
        wchar_t buf[4];
        int len = (info.MaxCharSize > 1 && left >= 2 && IsDBCSLeadByteEx(cp, p[0])) ? 2 : 1;
        int got = mb_to_wide(cp, reinterpret_cast<const char*>(p), len, buf, 4);
        if (got <= 0 && len == 2) {
            len = 1;
            got = 0;
        }
        if (got > 0)
            w.append(buf, static_cast<size_t>(got));
        else
            w.push_back(L'?');
        p += len;
        left -= static_cast<size_t>(len);
    }
    return w;
}

std::string encode(UINT cp, const std::wstring& w) {
    std::string out;
    if (w.empty()) return out;
    if (cp == kUtf8) {
        int n = WideCharToMultiByte(cp, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
        out.resize(static_cast<size_t>(n > 0 ? n : 0));
        if (n > 0) WideCharToMultiByte(cp, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
        return out;
    }
    // No "best fit": a character the code page lacks is '?', never a
    // look-alike that could mean something else in a path.
    const DWORD flags = WC_NO_BEST_FIT_CHARS;
    BOOL used = FALSE;
    int n = WideCharToMultiByte(cp, flags, w.data(), static_cast<int>(w.size()), nullptr, 0, "?", &used);
    if (n > 0 && !used) {
        out.resize(static_cast<size_t>(n));
        WideCharToMultiByte(cp, flags, w.data(), static_cast<int>(w.size()), out.data(), n, "?", nullptr);
        return out;
    }
    // Character by character (a surrogate pair is one), so each missing
    // character is a single '?'.
    for (size_t i = 0; i < w.size();) {
        int units = (w[i] >= 0xD800 && w[i] <= 0xDBFF && i + 1 < w.size()) ? 2 : 1;
        char buf[16];
        used = FALSE;
        int got = WideCharToMultiByte(cp, flags, w.data() + i, units, buf, sizeof buf, "?", &used);
        if (got > 0 && !used)
            out.append(buf, static_cast<size_t>(got));
        else
            out.push_back('?');
        i += static_cast<size_t>(units);
    }
    return out;
}

}  // namespace

int convert_text(const std::string& from, const std::string& to, const std::string& in, std::string* out) {
    out->clear();
    UINT f = code_page_of(from);
    UINT t = code_page_of(to);
    if (f == 0 || t == 0) return kErrInvalid;
    *out = encode(t, decode(f, in));
    return kOk;
}

}  // namespace plat
