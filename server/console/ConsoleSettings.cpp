#include "server/console/ConsoleSettings.h"

#include <QHostAddress>
#include <QString>
#include <QStringList>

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

TIscsiConfig NewFileIscsiDefaults() {
    TIscsiConfig c;
    c.listen = "127.0.0.1";
    c.port = 3260;
    c.ms_cmd_window = 1;
    return c;
}

std::string CheckIscsiSettings(const TIscsiConfig& c) {
    const QString listen = QString::fromStdString(c.listen).trimmed();
    if (listen.isEmpty()) return "请填写监听地址（如 0.0.0.0 表示本机所有IPv4地址）";
    for (const QString& part : listen.split(QLatin1Char(','))) {
        const QString a = part.trimmed();
        QHostAddress address;
        if (a.isEmpty() || !address.setAddress(a))
            return "监听地址“" + a.toStdString() + "”不是有效的IP地址（多个地址用逗号分开）";
    }
    if (c.port < 1 || c.port > 65535) return "端口须在 1 到 65535 之间";
    if (c.chap_user.empty()) return std::string();
    const qsizetype len = QString::fromStdString(c.chap_secret).size();
    if (len == 0) return "设置了CHAP用户名，请同时设置CHAP密码（12到16个字符）";
    if (len < 12 || len > 16)
        return "CHAP密码须为12到16个字符（Windows的iSCSI发起程序只接受这个长度），现在是" +
               std::to_string(len) + "个";
    return std::string();
}

int SaveIscsiSettings(const std::string& folder, const TIscsiConfig& now, const TIscsiConfig& before,
                      bool all, std::string* error) {
    const std::string path = ConfigFilePath(folder);
    const char kSectionIscsi[] = "iscsi";
    int rc = 0;
    auto put = [&](const char* key, const std::string& value, bool changed) {
        if (rc == 0 && (all || changed)) rc = IniWriteString(path, kSectionIscsi, key, value, error);
    };
    put("listen", now.listen, now.listen != before.listen);
    put("port", std::to_string(now.port), now.port != before.port);
    put("chap_user", now.chap_user, now.chap_user != before.chap_user);
    const std::string secret = now.chap_user.empty() ? std::string() : now.chap_secret;
    put("chap_secret", secret, secret != before.chap_secret);
    put("ms_cmd_window", std::to_string(now.ms_cmd_window),
        now.ms_cmd_window != before.ms_cmd_window);
    return rc;
}
