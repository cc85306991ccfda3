// Running the headless server as a system service: registering it with the
// system's service manager, and running under it so that the manager's Stop
// (and the system's shutdown) raise the stop event of platform/signals.h.
// No OS header here.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace plat {

// Registers this program as the service called name, shown as display,
// started by the system at boot with the arguments args (one text, quoted as
// the system's command line wants). Returns 0, kErrInUse when a service of
// that name exists, kErrAccess without the right to register services, or
// kErrInvalid where the platform has no such manager here (POSIX: the
// package's systemd unit does this job).
[[nodiscard]] int service_install(const std::string& name, const std::string& display,
                                  const std::string& args);

// Stops the service called name if it runs (waiting up to timeout_ms for
// it), then removes it. Returns 0, kErrNotFound when there is no such
// service, kErrAccess, kErrTimedOut (it did not stop; it is still removed
// once it ends), or kErrInvalid as above.
[[nodiscard]] int service_uninstall(const std::string& name, int timeout_ms);

// Runs body. When the service manager started this process, body runs as
// the service called name: the manager is told it runs, its Stop and the
// system's shutdown call signals_request_stop(), and body's result becomes
// the service's exit code. Otherwise body simply runs on the calling
// thread. Returns body's result. Call once, from the main thread, before
// other threads start (signals_install() may be called inside body).
int service_run(const std::string& name, const std::function<int()>& body);

// Tells the service manager that the service is ready: it checked its
// configuration and listens. systemd (Type=notify, through $NOTIFY_SOCKET)
// gets READY=1 with status as its STATUS= line; the Windows service manager
// sees SERVICE_RUNNING only now. No effect when no manager waits for it.
void service_notify_ready(const std::string& status);

// Tells the service manager that the service is stopping (systemd
// STOPPING=1; Windows SERVICE_STOP_PENDING). No effect without one.
void service_notify_stopping();

// True while a process with this id exists and has not ended (one that has
// ended but was not yet reaped by its parent counts as ended).
bool process_running(int64_t pid);

}  // namespace plat
