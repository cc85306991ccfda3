#include "server/target/Status.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "platform/system.h"
#include "platform/volume.h"
#include "server/iscsi/Parameters.h"
#include "server/storage/Block.h"
#include "server/storage/Myrbtree.h"
#include "server/target/Mylog.h"
#include "server/target/Options.h"
#include "server/target/Service.h"
#include "server/target/Sockthread.h"
#include "shared/config/Config.h"

using nlohmann::json;

namespace {

std::string partition_path(char letter) { return std::string("\\\\.\\") + letter + ":"; }

// Size of the device behind a drive text, opened afresh so nothing is read
// that the listener thread may still be writing.
uint64_t device_bytes(const std::string& device_path) {
    plat::file_handle h;
    if (plat::volume_open(device_path, &h) != 0) return 0;
    uint64_t bytes = 0;
    if (plat::volume_size(h, &bytes) != 0) bytes = 0;
    plat::file_close(&h);
    return bytes;
}

std::string pad(std::string s, size_t n) {
    if (s.size() < n) s.resize(n, ' ');
    return s + " ";
}

std::string percent(double ratio) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f%%", ratio * 100.0);
    return buf;
}

}  // namespace

std::string human_bytes(unsigned long long bytes) {
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double v = static_cast<double>(bytes);
    int u = 0;
    while (v >= 1024.0 && u < 4) {
        v /= 1024.0;
        ++u;
    }
    char buf[32];
    if (u == 0)
        std::snprintf(buf, sizeof buf, "%llu B", bytes);
    else
        std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
    return buf;
}

std::string status_json(Service& svc) {
    json j;
    const std::string dir = plat::program_dir();
    j["version"] = qv_version();
    j["state"] = service_running(svc) ? "running" : "stopped";
    j["since"] = svc.started_at;
    j["program_folder"] = dir;
    j["config_file"] = ConfigFilePath(dir);
    j["log_file"] = mylog_path();
    j["target"] = iscsi_settings_get().target_iqn;
    json listen = json::array();
    json disks = json::array();
    uint64_t lookups = 0, hits = 0;
    int clients = 0;
    if (svc.listener) {
        mainHread* L = svc.listener.get();
        if (service_running(svc))
            for (const std::string& a : listen_address_list(L->listen_address))
                listen.push_back({{"address", a.empty() ? "0.0.0.0" : a}, {"port", L->listen_port}});
        j["overlay_folder"] = L->temp_folder;
        j["cache_mb_setting"] = L->cache_mb;
        for (size_t n = 0; n < L->disk_list.size() && n < 8; ++n) {
            const std::string& drive = L->disk_list[n];
            const std::string part = partition_path(drive.empty() ? '?' : drive[0]);
            const std::string device = plat::resolve_volume_path(part);
            const uint64_t bytes = device_bytes(part);
            disks.push_back({{"lun", n}, {"drive", drive}, {"device", device}, {"bytes", bytes},
                             {"served", bytes >= 512}});
        }
        clients = service_client_count(svc);
        // Every client of this run, the ones that have left too.
        const cache_counters cc = cache_get_counters();
        lookups = cc.lookups;
        hits = cc.hits;
    }
    j["listen"] = listen;
    j["disks"] = disks;
    j["cache"] = {{"limit_bytes", cache_byte_limit()},
                  {"bytes_in_use", cache_bytes_in_use()},
                  {"blocks", cache_block_count()},
                  {"lookups", lookups},
                  {"hits", hits},
                  {"hit_ratio", lookups ? static_cast<double>(hits) / static_cast<double>(lookups) : 0.0}};
    j["clients"] = clients;
    return j.dump();
}

std::string clients_json(Service& svc) {
    json list = json::array();
    if (svc.listener) {
        mainHread* L = svc.listener.get();
        const int n = service_client_count(svc);
        const size_t luns = L->disk_list.size() < 8 ? L->disk_list.size() : 8;
        for (int i = 0; i < n; ++i) {
            client_stats row;
            if (get_client_stats(L, i, &row) != 1) continue;
            json overlays = json::array();
            for (size_t lun = 0; lun < luns; ++lun) {
                const std::string path = overlay_name(L->temp_folder, row.address, static_cast<int>(lun));
                uint64_t bytes = 0;
                const bool exists = plat::path_file_size(path, &bytes) == 0;
                overlays.push_back({{"lun", lun}, {"file", path}, {"bytes", exists ? bytes : 0}, {"exists", exists}});
            }
            list.push_back({{"address", row.address},
                            {"initiator", row.initiator},
                            {"since", row.start_time},
                            {"bytes_read", row.bytes_read},
                            {"bytes_written", row.bytes_written},
                            {"cache_lookups", row.cache_lookups},
                            {"cache_hits", row.cache_hits},
                            {"overlays", overlays}});
        }
    }
    return json{{"clients", list}}.dump();
}

bool render_status_text(const std::string& text, std::string* out) {
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("state")) {
        *out = "the server's reply is not a status report";
        return false;
    }
    std::string s;
    s += "service:   " + j.value("state", std::string()) +
         (j.value("since", std::string()).empty() ? "" : " since " + j.value("since", std::string())) +
         " (sharetgt " + j.value("version", std::string()) + ")\n";
    s += "target:    " + j.value("target", std::string()) + "\n";
    std::string listen;
    for (const json& l : j["listen"])
        listen += (listen.empty() ? "" : ", ") +
                  (l.value("address", std::string()).find(':') != std::string::npos
                       ? "[" + l.value("address", std::string()) + "]"
                       : l.value("address", std::string())) +
                  ":" + std::to_string(l.value("port", 0));
    s += "listening: " + (listen.empty() ? std::string("-") : listen) + "\n";
    s += "config:    " + j.value("config_file", std::string()) + "\n";
    s += "log:       " + j.value("log_file", std::string()) + "\n";
    s += "overlays:  " + j.value("overlay_folder", std::string()) + "\n";
    for (const json& d : j["disks"]) {
        s += "disk:      LUN " + std::to_string(d.value("lun", 0)) + "  " + pad(d.value("drive", std::string()), 3) +
             pad(d.value("device", std::string()), 30) +
             (d.value("served", false) ? human_bytes(d.value("bytes", 0ull)) : std::string("NOT SERVED (cannot open)")) +
             "\n";
    }
    const json& c = j["cache"];
    const unsigned long long limit = c.value("limit_bytes", 0ull);
    s += "cache:     " +
         (limit ? human_bytes(c.value("bytes_in_use", 0ull)) + " of " + human_bytes(limit) + " in use, " +
                      std::to_string(c.value("blocks", 0ull)) + " blocks; " +
                      std::to_string(c.value("lookups", 0ull)) + " lookups, " +
                      percent(c.value("hit_ratio", 0.0)) + " hits"
                : std::string("off")) +
         "\n";
    s += "clients:   " + std::to_string(j.value("clients", 0)) + "\n";
    *out = s;
    return true;
}

bool render_clients_text(const std::string& text, std::string* out) {
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("clients") || !j["clients"].is_array()) {
        *out = "the server's reply is not a client list";
        return false;
    }
    std::string s = pad("ADDRESS", 16) + pad("INITIATOR", 36) + pad("SINCE", 19) + pad("READ", 10) +
                    pad("WRITTEN", 10) + pad("HITS", 16) + "OVERLAYS\n";
    for (const json& c : j["clients"]) {
        const unsigned long long lookups = c.value("cache_lookups", 0ull), hits = c.value("cache_hits", 0ull);
        std::string overlays;
        for (const json& o : c["overlays"])
            if (o.value("exists", false))
                overlays += (overlays.empty() ? "" : ", ") + std::to_string(o.value("lun", 0)) + ":" +
                            human_bytes(o.value("bytes", 0ull));
        s += pad(c.value("address", std::string()), 16) +
             pad(c.value("initiator", std::string()).empty() ? "-" : c.value("initiator", std::string()), 36) +
             pad(c.value("since", std::string()), 19) + pad(human_bytes(c.value("bytes_read", 0ull)), 10) +
             pad(human_bytes(c.value("bytes_written", 0ull)), 10) +
             pad(std::to_string(hits) + "/" + std::to_string(lookups), 16) + (overlays.empty() ? "-" : overlays) +
             "\n";
    }
    if (j["clients"].empty()) s += "(no client connected)\n";
    *out = s;
    return true;
}
