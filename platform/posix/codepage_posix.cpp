#include "platform/codepage.h"

#include <errno.h>
#include <iconv.h>

#include <vector>

#include "platform/error.h"

namespace plat {

namespace {

// Length of the UTF-8 sequence that starts with byte c (1 for a stray byte),
// so an unconvertible character is skipped as a whole.
size_t utf8_len(unsigned char c) {
    if (c >= 0xF0) return 4;
    if (c >= 0xE0) return 3;
    if (c >= 0xC0) return 2;
    return 1;
}

struct IconvHandle {
    iconv_t cd;
    explicit IconvHandle(iconv_t c) : cd(c) {}
    ~IconvHandle() {
        if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
    }
    IconvHandle(const IconvHandle&) = delete;
    IconvHandle& operator=(const IconvHandle&) = delete;
};

}  // namespace

int convert_text(const std::string& from, const std::string& to, const std::string& in, std::string* out) {
    out->clear();
    IconvHandle h(iconv_open(to.c_str(), from.c_str()));
    if (h.cd == reinterpret_cast<iconv_t>(-1)) return kErrInvalid;
    bool from_utf8 = from == "UTF-8";
    std::vector<char> buf(in.size() * 4 + 16);
    char* src = const_cast<char*>(in.data());
    size_t left = in.size();
    while (left > 0) {
        char* dst = buf.data();
        size_t room = buf.size();
        size_t rc = iconv(h.cd, &src, &left, &dst, &room);
        out->append(buf.data(), static_cast<size_t>(dst - buf.data()));
        if (rc != static_cast<size_t>(-1)) break;
        if (errno == E2BIG) continue;
        // EILSEQ or EINVAL (truncated tail): replace one character and go on.
        size_t skip = from_utf8 ? utf8_len(static_cast<unsigned char>(*src)) : 1;
        if (skip > left) skip = left;
        src += skip;
        left -= skip;
        out->push_back('?');
        iconv(h.cd, nullptr, nullptr, nullptr, nullptr);
    }
    // Flush any shift state.
    char* dst = buf.data();
    size_t room = buf.size();
    iconv(h.cd, nullptr, nullptr, &dst, &room);
    out->append(buf.data(), static_cast<size_t>(dst - buf.data()));
    return kOk;
}

}  // namespace plat
