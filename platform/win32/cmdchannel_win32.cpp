// Command channel on a named pipe, \\.\pipe\qvshare-<hash of the key>,
// whose access list admits only the server's own user and the
// Administrators; remote clients are refused. Both ends check the other's
// user: the server drops clients of another user (an administrator is
// let in by the access list), the client refuses a server that is neither
// its own user nor the system account (a service).
//
// Wire format, little-endian, as on the other platforms:
//   request: "QVC1" | int32 number | uint32 len | len bytes of text
//   reply:   "QVR1" | int32 has_reply | int32 number | uint32 len | len bytes
#include "platform/cmdchannel.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstdint>
#include <cstdio>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/detail/cmdframe.h"
#include "platform/error.h"

namespace plat {
int win_error(unsigned long e);
int win_last_error();
std::wstring to_wide(const std::string& s);
std::string from_wide(const std::wstring& w);

namespace {

constexpr int kIoTimeoutMs = 2000;  // a peer that stalls mid-message is dropped after this
constexpr DWORD kPipeBuffer = 16 * 1024;  // holds a whole reply, so writing it never waits for the reader

struct handle_closer {
    void operator()(void* h) const {
        if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};
using unique_handle = std::unique_ptr<void, handle_closer>;

struct local_free {
    void operator()(void* p) const { LocalFree(p); }
};

// The key is a folder, and Windows names one folder in many ways (z:\网吧,
// Z:\网吧\, Z:/网吧, a short 8.3 name, a relative path): each gives the same
// text here, so the server is reached however its folder was typed.
std::string folder_key(const std::string& key) {
    std::wstring w = to_wide(key.empty() ? std::string(".") : key);
    std::wstring buf(MAX_PATH, L'\0');
    for (int pass = 0; pass < 2; ++pass) {
        DWORD n = GetFullPathNameW(w.c_str(), static_cast<DWORD>(buf.size()), buf.data(), nullptr);
        if (n == 0) break;
        if (n < buf.size()) {
            w.assign(buf.data(), n);
            break;
        }
        buf.resize(n + 1);
    }
    // Short (8.3) parts in their long form; a folder that does not exist
    // keeps its text.
    buf.assign(MAX_PATH, L'\0');
    for (int pass = 0; pass < 2; ++pass) {
        DWORD n = GetLongPathNameW(w.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) break;
        if (n < buf.size()) {
            w.assign(buf.data(), n);
            break;
        }
        buf.resize(n + 1);
    }
    for (wchar_t& c : w)
        if (c == L'/') c = L'\\';
    while (!w.empty() && w.back() == L'\\') w.pop_back();
    w += L'\\';
    // Letter case as the file systems ignore it.
    std::wstring upper(w.size(), L'\0');
    const int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, w.c_str(), static_cast<int>(w.size()),
                                upper.data(), static_cast<int>(upper.size()), nullptr, nullptr, 0);
    if (n > 0) {
        upper.resize(static_cast<size_t>(n));
        w = upper;
    }
    return from_wide(w);
}

std::wstring pipe_name(const std::string& key) {
    wchar_t name[64];
    swprintf(name, 64, L"\\\\.\\pipe\\qvshare-%016llx",
             static_cast<unsigned long long>(detail::fnv1a64(folder_key(key))));
    return name;
}

// The user SID of a token, as a string ("S-1-5-21-...").
std::wstring token_user(HANDLE token) {
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buf(size ? size : 1);
    if (!GetTokenInformation(token, TokenUser, buf.data(), size, &size)) return std::wstring();
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) return std::wstring();
    std::wstring s = text;
    LocalFree(text);
    return s;
}

std::wstring own_user() {
    HANDLE t = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &t)) return std::wstring();
    unique_handle hold(t);
    return token_user(t);
}

struct process_identity {
    std::wstring user;  // "" when it could not be read
    bool admin = false;  // member of the Administrators (enabled in its token)
};

process_identity identity_of(DWORD pid) {
    process_identity id;
    unique_handle proc(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!proc) return id;
    HANDLE t = nullptr;
    if (!OpenProcessToken(proc.get(), TOKEN_QUERY | TOKEN_DUPLICATE, &t)) return id;
    unique_handle token(t);
    id.user = token_user(t);
    HANDLE imp = nullptr;
    if (DuplicateToken(t, SecurityIdentification, &imp)) {
        unique_handle hold(imp);
        BYTE admins[SECURITY_MAX_SID_SIZE];
        DWORD n = sizeof admins;
        BOOL member = FALSE;
        if (CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &n) &&
            CheckTokenMembership(imp, admins, &member))
            id.admin = member != FALSE;
    }
    return id;
}

// Waits for an overlapped operation on h; bytes moved, or a negative code
// (kErrTimedOut after cancelling it).
int finish(HANDLE h, OVERLAPPED* ov, BOOL started, DWORD done_now, int timeout_ms) {
    if (started) return static_cast<int>(done_now);
    DWORD e = GetLastError();
    if (e != ERROR_IO_PENDING) return win_error(e);
    DWORD w = WaitForSingleObject(ov->hEvent, static_cast<DWORD>(timeout_ms < 0 ? 0 : timeout_ms));
    DWORD n = 0;
    if (w != WAIT_OBJECT_0) {
        CancelIoEx(h, ov);
        GetOverlappedResult(h, ov, &n, TRUE);
        return kErrTimedOut;
    }
    if (!GetOverlappedResult(h, ov, &n, FALSE)) return win_last_error();
    return static_cast<int>(n);
}

int64_t now_ms() { return static_cast<int64_t>(GetTickCount64()); }

int io_full(HANDLE h, bool write, void* buf, size_t n, int64_t deadline) {
    unique_handle ev(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!ev) return win_last_error();
    char* p = static_cast<char*>(buf);
    while (n > 0) {
        OVERLAPPED ov{};
        ov.hEvent = ev.get();
        DWORD got = 0;
        BOOL ok = write ? WriteFile(h, p, static_cast<DWORD>(n), &got, &ov)
                        : ReadFile(h, p, static_cast<DWORD>(n), &got, &ov);
        int r = finish(h, &ov, ok, got, static_cast<int>(deadline - now_ms()));
        if (r < 0) return r;
        if (r == 0) return kErrClosed;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return 0;
}

HANDLE conn_handle(int conn) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(conn)); }

}  // namespace

struct window_form;

struct cmdchannel {
    window_form* window = nullptr;  // the companion's form, when added
    std::wstring name;
    std::wstring user;          // our own user SID
    PSECURITY_DESCRIPTOR sd = nullptr;  // the pipe's access list, LocalFree'd at close
    HANDLE listening = INVALID_HANDLE_VALUE;  // the instance waiting for the next client
    HANDLE event = nullptr;     // signalled when a client connects to `listening`
    OVERLAPPED ov{};
    bool pending = false;       // ConnectNamedPipe is in progress on `listening`
    // A client connected before ConnectNamedPipe was called: no overlapped
    // operation ran, so GetOverlappedResult has nothing to report.
    bool connected_early = false;
};

// --- The companion program's form: WM_COPYDATA between two windows ---

namespace {

const wchar_t kServerClass[] = L"Tutgts_utgtsSERVICE";
const wchar_t kCompanionClass[] = L"MyQvuGameShare_Tovar";
// Requests from the window carry this in conn: never a kernel handle, whose
// low two bits are always clear.
constexpr int kWindowConn = 1;

}  // namespace

struct window_form {
    std::thread thread;
    HWND hwnd = nullptr;  // set before add_window returns; used by the thread and by replies
    HANDLE ready = nullptr;  // manual-reset: set while `queue` holds requests
    std::mutex mu;
    std::deque<cmd_request> queue;  // guarded by mu
};

namespace {

std::atomic<window_form*> g_window{nullptr};  // the process's one window form

LRESULT CALLBACK server_window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    auto* w = reinterpret_cast<window_form*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (msg == WM_COPYDATA && w) {
        const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(lp);
        cmd_request req;
        req.number = static_cast<int>(cds->dwData);
        if (cds->lpData && cds->cbData) {
            const char* p = static_cast<const char*>(cds->lpData);
            size_t n = strnlen(p, cds->cbData);  // the text ends at its zero
            req.text.assign(p, n > static_cast<size_t>(kCmdTextMax) ? kCmdTextMax : n);
        }
        req.conn = kWindowConn;
        std::lock_guard<std::mutex> lk(w->mu);
        w->queue.push_back(std::move(req));
        SetEvent(w->ready);
        return TRUE;
    }
    if (msg == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

// Takes one queued window request; false when there is none.
bool take_window_request(window_form* w, cmd_request* req) {
    std::lock_guard<std::mutex> lk(w->mu);
    if (w->queue.empty()) return false;
    *req = std::move(w->queue.front());
    w->queue.pop_front();
    if (w->queue.empty()) ResetEvent(w->ready);
    return true;
}

int reply_to_companion(bool has_reply, int number, const std::string& text) {
    window_form* w = g_window.load();
    if (!has_reply) return 0;
    HWND to = FindWindowW(kCompanionClass, nullptr);
    if (!to) return 0;  // nobody to tell; the command was carried out all the same
    std::string t = text.substr(0, static_cast<size_t>(kCmdReplyMax));
    t.push_back('\0');
    COPYDATASTRUCT cds{static_cast<ULONG_PTR>(number), static_cast<DWORD>(t.size()), t.data()};
    DWORD_PTR result = 0;
    if (!SendMessageTimeoutW(to, WM_COPYDATA, reinterpret_cast<WPARAM>(w ? w->hwnd : nullptr),
                             reinterpret_cast<LPARAM>(&cds), SMTO_ABORTIFHUNG, kIoTimeoutMs, &result))
        return win_last_error();
    return 0;
}

void destroy_window_form(window_form* w) {
    if (!w) return;
    if (w->hwnd) PostMessageW(w->hwnd, WM_CLOSE, 0, 0);
    if (w->thread.joinable()) w->thread.join();
    if (w->ready) CloseHandle(w->ready);
    window_form* expected = w;
    g_window.compare_exchange_strong(expected, nullptr);
    delete w;
}

// Creates the next pipe instance and starts waiting for a client on it.
int listen_next(cmdchannel* ch, bool first) {
    SECURITY_ATTRIBUTES sa{sizeof sa, ch->sd, FALSE};
    DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    HANDLE p = CreateNamedPipeW(ch->name.c_str(), open_mode,
                                PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                PIPE_UNLIMITED_INSTANCES, kPipeBuffer, kPipeBuffer, 0, &sa);
    if (p == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        // The first instance exists already: another server holds the name.
        if (first && e == ERROR_ACCESS_DENIED) e = ERROR_PIPE_BUSY;
        return win_error(e);
    }
    ch->listening = p;
    ch->ov = OVERLAPPED{};
    ch->ov.hEvent = ch->event;
    ResetEvent(ch->event);
    ch->connected_early = false;
    if (ConnectNamedPipe(p, &ch->ov)) {
        ch->connected_early = true;
        SetEvent(ch->event);
    } else {
        DWORD e = GetLastError();
        if (e == ERROR_PIPE_CONNECTED) {
            ch->connected_early = true;
            SetEvent(ch->event);
        } else if (e != ERROR_IO_PENDING) {
            return win_error(e);
        }
    }
    ch->pending = true;
    return 0;
}

}  // namespace

int cmdchannel_open(const std::string& key, cmdchannel** out) {
    *out = nullptr;
    auto ch = std::make_unique<cmdchannel>();
    ch->name = pipe_name(key);
    ch->user = own_user();
    if (ch->user.empty()) return win_last_error();
    // Full access for our user (it creates the further instances), read and
    // write for the Administrators, nobody else; not inherited from above.
    std::wstring sddl = L"D:P(A;;GA;;;" + ch->user + L")(A;;GRGW;;;BA)";
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &ch->sd, nullptr))
        return win_last_error();
    // A live server answers a connect. FILE_FLAG_FIRST_PIPE_INSTANCE below
    // says the same on Windows, but not every implementation enforces it.
    HANDLE probe = CreateFileW(ch->name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (probe != INVALID_HANDLE_VALUE) {
        CloseHandle(probe);
        return win_error(ERROR_PIPE_BUSY);
    }
    if (DWORD e = GetLastError(); e == ERROR_PIPE_BUSY || e == ERROR_ACCESS_DENIED) return win_error(ERROR_PIPE_BUSY);
    ch->event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!ch->event) {
        int rc = win_last_error();
        cmdchannel_close(ch.release());
        return rc;
    }
    int rc = listen_next(ch.get(), true);
    if (rc != 0) {
        cmdchannel_close(ch.release());
        return rc;
    }
    *out = ch.release();
    return 0;
}

void cmdchannel_close(cmdchannel* ch) {
    if (!ch) return;
    destroy_window_form(ch->window);
    if (ch->listening != INVALID_HANDLE_VALUE) {
        if (ch->pending) {
            CancelIoEx(ch->listening, &ch->ov);
            DWORD n = 0;
            GetOverlappedResult(ch->listening, &ch->ov, &n, TRUE);
        }
        CloseHandle(ch->listening);
    }
    if (ch->event) CloseHandle(ch->event);
    if (ch->sd) LocalFree(ch->sd);
    delete ch;
}

int cmdchannel_handle(const cmdchannel* ch) { return -1; }

std::string cmdchannel_access_text(const cmdchannel* ch) {
    if (!ch || ch->listening == INVALID_HANDLE_VALUE) return std::string();
    PSECURITY_DESCRIPTOR sd = nullptr;
    PACL dacl = nullptr;
    if (GetSecurityInfo(ch->listening, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                        &sd) != ERROR_SUCCESS)
        return std::string();
    std::unique_ptr<void, local_free> hold(sd);
    wchar_t* text = nullptr;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                             nullptr))
        return std::string();
    std::wstring s = text;
    LocalFree(text);
    return from_wide(s);
}

int cmdchannel_wait(cmdchannel* ch, int timeout_ms, cmd_request* req) {
    if (!ch || !req) return kErrInvalid;
    int64_t deadline = now_ms() + (timeout_ms > 0 ? timeout_ms : 0);
    for (;;) {
        if (ch->window && take_window_request(ch->window, req)) return 1;
        if (!ch->pending) {
            if (int rc = listen_next(ch, false); rc != 0) return rc;
        }
        int64_t left = deadline - now_ms();
        HANDLE events[2] = {ch->event, ch->window ? ch->window->ready : nullptr};
        DWORD w = WaitForMultipleObjects(ch->window ? 2 : 1, events, FALSE, static_cast<DWORD>(left > 0 ? left : 0));
        if (w == WAIT_TIMEOUT) return 0;
        if (w == WAIT_OBJECT_0 + 1) continue;  // a window request: taken at the top
        if (w != WAIT_OBJECT_0) return win_last_error();
        DWORD n = 0;
        BOOL connected = ch->connected_early || GetOverlappedResult(ch->listening, &ch->ov, &n, FALSE) ||
                         GetLastError() == ERROR_PIPE_CONNECTED;
        HANDLE c = ch->listening;
        ch->listening = INVALID_HANDLE_VALUE;
        ch->pending = false;
        unique_handle conn(c);
        if (!connected) continue;

        ULONG pid = 0;
        if (!GetNamedPipeClientProcessId(c, &pid)) continue;
        process_identity peer = identity_of(pid);
        if (peer.user.empty() || (peer.user != ch->user && !peer.admin)) continue;

        unsigned char hdr[detail::kCmdRequestHeader];
        int64_t io_deadline = now_ms() + kIoTimeoutMs;
        int number = 0;
        uint32_t len = 0;
        if (io_full(c, false, hdr, sizeof hdr, io_deadline) != 0 || !detail::cmd_request_header(hdr, &number, &len))
            continue;
        std::string text(len, '\0');
        if (len && io_full(c, false, text.data(), len, io_deadline) != 0) continue;
        req->number = number;
        req->text = std::move(text);
        // Kernel handles fit in 32 bits (only the low 32 bits are significant).
        req->conn = static_cast<int>(reinterpret_cast<intptr_t>(conn.release()));
        return 1;
    }
}

int cmdchannel_reply(cmd_request* req, bool has_reply, int number, const std::string& text) {
    if (!req || req->conn < 0) return kErrInvalid;
    if (req->conn == kWindowConn) {
        req->conn = -1;
        return reply_to_companion(has_reply, number, text);
    }
    unique_handle c(conn_handle(req->conn));
    req->conn = -1;
    std::string msg = detail::cmd_reply_frame(has_reply, number, text);
    int rc = io_full(c.get(), true, msg.data(), msg.size(), now_ms() + kIoTimeoutMs);
    if (rc != 0) return rc;
    // The reply must be read before our end goes away; a reader that takes
    // its time holds a helper thread, never the caller.
    std::thread([h = c.release()] {
        FlushFileBuffers(h);
        CloseHandle(h);
    }).detach();
    return 0;
}

void cmdchannel_drop(cmd_request* req) {
    if (req && req->conn >= 0) {
        if (req->conn != kWindowConn) CloseHandle(conn_handle(req->conn));
        req->conn = -1;
    }
}

int cmdchannel_add_window(cmdchannel* ch) {
    if (!ch) return kErrInvalid;
    auto* w = new window_form;
    window_form* none = nullptr;
    if (!g_window.compare_exchange_strong(none, w)) {
        delete w;
        return kErrInUse;
    }
    w->ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE created = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!w->ready || !created) {
        int rc = win_last_error();
        if (created) CloseHandle(created);
        destroy_window_form(w);
        return rc;
    }
    // The window lives on a thread of its own, so the owner's thread need
    // not pump messages; requests reach it through cmdchannel_wait.
    DWORD create_error = 0;
    w->thread = std::thread([w, created, &create_error] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = server_window_proc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = kServerClass;
        RegisterClassExW(&wc);
        HWND h = CreateWindowExW(WS_EX_TOOLWINDOW, kServerClass, L"sharetgt", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                 wc.hInstance, nullptr);
        if (!h) create_error = GetLastError() ? GetLastError() : ERROR_NOT_SUPPORTED;
        if (h) {
            SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(w));
            // WM_COPYDATA from a program of lower integrity is allowed in.
            ChangeWindowMessageFilterEx(h, WM_COPYDATA, MSGFLT_ALLOW, nullptr);
            w->hwnd = h;
        }
        SetEvent(created);
        if (!h) return;
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
        UnregisterClassW(kServerClass, GetModuleHandleW(nullptr));
    });
    WaitForSingleObject(created, INFINITE);
    CloseHandle(created);
    if (!w->hwnd) {
        destroy_window_form(w);
        return win_error(create_error);
    }
    ch->window = w;
    return 0;
}

namespace {

struct companion_reply {
    bool got = false;
    int number = 0;
    std::string text;
};

LRESULT CALLBACK companion_window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    auto* r = reinterpret_cast<companion_reply*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (msg == WM_COPYDATA && r) {
        const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(lp);
        r->number = static_cast<int>(cds->dwData);
        const char* p = static_cast<const char*>(cds->lpData);
        r->text = p ? std::string(p, strnlen(p, cds->cbData)) : std::string();
        r->got = true;
        return TRUE;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

int cmdchannel_send_window(int number, const std::string& text, int timeout_ms, int* reply_number,
                           std::string* reply_text) {
    if (text.size() > static_cast<size_t>(kCmdTextMax)) return kErrInvalid;
    HWND server = FindWindowW(kServerClass, nullptr);
    if (!server) return win_error(ERROR_FILE_NOT_FOUND);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = companion_window_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kCompanionClass;
    RegisterClassExW(&wc);
    HWND me = CreateWindowExW(WS_EX_TOOLWINDOW, kCompanionClass, L"companion", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                              wc.hInstance, nullptr);
    if (!me) return win_last_error();
    companion_reply reply;
    SetWindowLongPtrW(me, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&reply));
    std::string t = text;
    t.push_back('\0');
    COPYDATASTRUCT cds{static_cast<ULONG_PTR>(number), static_cast<DWORD>(t.size()), t.data()};
    DWORD_PTR result = 0;
    int rc = 0;
    if (!SendMessageTimeoutW(server, WM_COPYDATA, reinterpret_cast<WPARAM>(me), reinterpret_cast<LPARAM>(&cds),
                             SMTO_ABORTIFHUNG, static_cast<UINT>(timeout_ms > 0 ? timeout_ms : 1), &result)) {
        rc = win_last_error();
    } else {
        // The reply is a message to our window, sent when the server has done the work.
        const int64_t deadline = now_ms() + (timeout_ms > 0 ? timeout_ms : 0);
        while (!reply.got) {
            int64_t left = deadline - now_ms();
            if (left <= 0) break;
            MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(left), QS_ALLINPUT);
            MSG msg;
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        }
        if (reply.got) {
            if (reply_number) *reply_number = reply.number;
            if (reply_text) *reply_text = reply.text;
            rc = 1;
        }
    }
    DestroyWindow(me);
    UnregisterClassW(kCompanionClass, GetModuleHandleW(nullptr));
    return rc;
}

void cmdchannel_set_runtime_dir(const std::string&) {}

int cmdchannel_send(const std::string& key, int number, const std::string& text, int timeout_ms,
                    int* reply_number, std::string* reply_text, int64_t* server_pid) {
    if (text.size() > kCmdTextMax) return kErrInvalid;
    std::wstring name = pipe_name(key);
    int64_t deadline = now_ms() + (timeout_ms > 0 ? timeout_ms : 0);
    HANDLE h = INVALID_HANDLE_VALUE;
    for (;;) {
        // Identification only: the server may learn who we are, never act as us.
        h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (h != INVALID_HANDLE_VALUE) break;
        DWORD e = GetLastError();
        if (e != ERROR_PIPE_BUSY) return win_error(e);
        int64_t left = deadline - now_ms();
        if (left <= 0) return kErrTimedOut;
        WaitNamedPipeW(name.c_str(), static_cast<DWORD>(left));
    }
    unique_handle pipe(h);

    ULONG pid = 0;
    if (!GetNamedPipeServerProcessId(h, &pid)) return win_last_error();
    if (server_pid) *server_pid = pid;
    process_identity server = identity_of(pid);
    if (server.user.empty() || (server.user != own_user() && server.user != L"S-1-5-18"))
        return win_error(ERROR_ACCESS_DENIED);

    std::string msg = detail::cmd_request_frame(number, text);
    if (int rc = io_full(h, true, msg.data(), msg.size(), deadline); rc != 0) return rc;

    unsigned char hdr[detail::kCmdReplyHeader];
    if (int rc = io_full(h, false, hdr, sizeof hdr, deadline); rc != 0) return rc;
    bool has_reply = false;
    int number_back = 0;
    uint32_t len = 0;
    if (!detail::cmd_reply_header(hdr, &has_reply, &number_back, &len)) return kErrGeneric;
    std::string t(len, '\0');
    if (len)
        if (int rc = io_full(h, false, t.data(), len, deadline); rc != 0) return rc;
    if (!has_reply) return 0;
    if (reply_number) *reply_number = number_back;
    if (reply_text) *reply_text = std::move(t);
    return 1;
}

}  // namespace plat
