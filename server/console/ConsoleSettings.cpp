#include "server/console/ConsoleSettings.h"

#include "shared/config/Config.h"

namespace {
const char kSection[] = "console";
}

TConsoleSettings LoadConsoleSettings(const std::string& folder) {
    const std::string path = ConfigFilePath(folder);
    TConsoleSettings s;
    s.daily_restart = IniReadBool(path, kSection, "restart", s.daily_restart);
    s.restart_time = IniReadString(path, kSection, "restarttime", s.restart_time);
    s.check_clients = IniReadBool(path, kSection, "checkclient", s.check_clients);
    s.autorun = IniReadBool(path, kSection, "autorun", s.autorun);
    s.web_address = IniReadString(path, kSection, "website", s.web_address);
    return s;
}

int SaveConsoleSettings(const std::string& folder, const TConsoleSettings& s, std::string* error) {
    const std::string path = ConfigFilePath(folder);
    int rc = IniWriteBool(path, kSection, "restart", s.daily_restart, error);
    if (rc == 0) rc = IniWriteString(path, kSection, "restarttime", s.restart_time, error);
    if (rc == 0) rc = IniWriteBool(path, kSection, "checkclient", s.check_clients, error);
    if (rc == 0) rc = IniWriteBool(path, kSection, "autorun", s.autorun, error);
    if (rc == 0) rc = IniWriteString(path, kSection, "website", s.web_address, error);
    return rc;
}
