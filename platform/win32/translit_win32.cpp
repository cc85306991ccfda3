// ICU's transliterator from the icu.dll that Windows 10 (1903 and later)
// ships, loaded by name at the first call: its C functions have no version
// suffix there. Without the DLL (older Windows, Wine) there is no reading.
#include <windows.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/error.h"
#include "platform/translit.h"

namespace plat {
std::wstring to_wide(const std::string& s);
std::string from_wide(const std::wstring& w);

namespace {

// The few declarations of ICU's C interface this file needs (utrans.h).
using UChar = wchar_t;
using UErrorCode = int;
struct UParseError {
    int32_t line;
    int32_t offset;
    UChar preContext[16];
    UChar postContext[16];
};
constexpr int kUTransForward = 0;
using OpenU = void* (*)(const UChar*, int32_t, int, const UChar*, int32_t, UParseError*, UErrorCode*);
using TransUChars = void (*)(const void*, UChar*, int32_t*, int32_t, int32_t, int32_t*, UErrorCode*);

struct Translit {
    std::mutex lock;
    void* t = nullptr;            // guarded by lock; null without icu.dll
    TransUChars trans = nullptr;  // utrans_transUChars
    Translit() {
        HMODULE icu = LoadLibraryExW(L"icu.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (!icu) return;
        // Through void*: the DLL's functions have their own types, not FARPROC's.
        auto open = reinterpret_cast<OpenU>(reinterpret_cast<void*>(GetProcAddress(icu, "utrans_openU")));
        trans = reinterpret_cast<TransUChars>(
            reinterpret_cast<void*>(GetProcAddress(icu, "utrans_transUChars")));
        if (!open || !trans) return;
        UErrorCode status = 0;
        UParseError parse{};
        t = open(L"Han-Latin; Latin-ASCII; Lower", -1, kUTransForward, nullptr, 0, &parse, &status);
        if (status > 0) t = nullptr;  // U_FAILURE: a positive code
    }
};

Translit& instance() {
    static Translit translit;  // the DLL stays loaded for the process
    return translit;
}

}  // namespace

int han_to_latin(const std::string& utf8, std::string* ascii) {
    *ascii = utf8;
    Translit& tr = instance();
    if (!tr.t) return kErrNotFound;
    const std::wstring wide = to_wide(utf8);
    std::vector<UChar> text(wide.size() * 8 + 16);
    std::copy(wide.begin(), wide.end(), text.begin());
    int32_t len = static_cast<int32_t>(wide.size());
    int32_t limit = len;
    UErrorCode status = 0;
    {
        std::lock_guard<std::mutex> lk(tr.lock);
        tr.trans(tr.t, text.data(), &len, static_cast<int32_t>(text.size()), 0, &limit, &status);
    }
    if (status > 0) return kErrGeneric;
    *ascii = from_wide(std::wstring(text.data(), static_cast<size_t>(len)));
    return 0;
}

}  // namespace plat
