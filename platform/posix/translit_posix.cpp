// ICU's transliterator, opened once and shared under a lock.
#include <unicode/ustring.h>
#include <unicode/utrans.h>

#include <mutex>
#include <vector>

#include "platform/error.h"
#include "platform/translit.h"

namespace plat {

namespace {

const char16_t kId[] = u"Han-Latin; Latin-ASCII; Lower";

// Holds the one transliterator of the process. instance() builds it as a function-local static, so
// ICU opens it on the first call and closes it at exit. The lock serializes utrans_transUChars,
// because every caller shares this handle.
struct Translit {
    std::mutex lock;
    UTransliterator* t = nullptr;  // guarded by lock; null when ICU cannot open it
    Translit() {
        UErrorCode status = U_ZERO_ERROR;
        UParseError parse{};
        t = utrans_openU(reinterpret_cast<const UChar*>(kId), -1, UTRANS_FORWARD, nullptr, 0, &parse,
                         &status);
        // A null t makes each later han_to_latin call return kErrNotFound, with *ascii already set
        // to the input.
        if (U_FAILURE(status)) t = nullptr;
    }
    ~Translit() {
        if (t) utrans_close(t);
    }
};

Translit& instance() {
    static Translit translit;
    return translit;
}

}  // namespace

int han_to_latin(const std::string& utf8, std::string* ascii) {
    *ascii = utf8;
    Translit& tr = instance();
    if (!tr.t) return kErrNotFound;
    UErrorCode status = U_ZERO_ERROR;
    int32_t len = 0;
    // This is a sizing pass. With no buffer, ICU stores the needed UTF-16 length in len and
    // reports U_BUFFER_OVERFLOW_ERROR, which is the expected outcome here. Any other failure means
    // the input is not valid UTF-8.
    u_strFromUTF8(nullptr, 0, &len, utf8.data(), static_cast<int32_t>(utf8.size()), &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return kErrInvalid;
    // A reading is at most six letters and a blank per character.
    std::vector<UChar> text(static_cast<size_t>(len) * 8 + 16);
    status = U_ZERO_ERROR;
    u_strFromUTF8(text.data(), static_cast<int32_t>(text.size()), &len, utf8.data(),
                  static_cast<int32_t>(utf8.size()), &status);
    if (U_FAILURE(status)) return kErrInvalid;
    // limit marks the end of the text to convert. utrans_transUChars replaces the text in place
    // and updates len to the new length.
    int32_t limit = len;
    {
        std::lock_guard<std::mutex> lk(tr.lock);
        utrans_transUChars(tr.t, text.data(), &len, static_cast<int32_t>(text.size()), 0, &limit,
                           &status);
    }
    if (U_FAILURE(status)) return kErrGeneric;
    // One UTF-16 unit needs at most 3 UTF-8 bytes, so len * 3 + 4 is enough. For example, len 10
    // gives 34 bytes.
    std::string out(static_cast<size_t>(len) * 3 + 4, '\0');
    int32_t out_len = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_len, text.data(), len, &status);
    if (U_FAILURE(status)) return kErrGeneric;
    out.resize(static_cast<size_t>(out_len));
    *ascii = out;
    return 0;
}

}  // namespace plat
