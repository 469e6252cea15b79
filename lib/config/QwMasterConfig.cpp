#include "config/QwMasterConfig.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include <map>
#include <mutex>

#include "config/AsciiLower.h"
#include "config/ConfigKeywords.h"
#include "config/ConfigParser.h"
#include "config/ConfigValue.h"
#include "config/QwShmConfig.h"

namespace {

std::mutex g_pathMutex;
std::string g_path = "/etc/Quern.cfg";

}  // namespace

bool QwMasterConfig::read(const std::string& path) {
    ConfigDocument doc;
    ConfigError err;
    auto failed = [&](const ConfigError& e) {
        error_ = e;
        return false;
    };
    if (!ConfigParser::parseFile(path, doc, &err)) return failed(err);
    if (!doc.stanzas.empty()) {
        const ConfigBlock& b = doc.stanzas.front();
        return failed(ConfigError{b.file, b.line, "the master configuration file has no stanzas"});
    }
    const auto& table = config_master_keywords();
    std::map<std::string, ConfigValue> values;
    for (const ConfigLine& l : doc.globals) {
        const ConfigKeyword* kw = config_find_keyword(table, l.keyword);
        if (kw == nullptr)
            return failed(ConfigError{l.file, l.line, "unknown keyword \"" + l.keyword + "\""});
        ConfigValue v;
        std::string reason;
        if (!config_parse_value(kw->name, kw->kind, l.value, kw->lo, kw->hi, kw->names, v, &reason))
            return failed(ConfigError{l.file, l.line, l.keyword + ": " + reason});
        values[ascii_lower(kw->name)] = v;
    }
    auto text = [&](const char* k, const std::string& fallback) {
        auto it = values.find(ascii_lower(k));
        return it == values.end() ? fallback : it->second.s;
    };
    userid_ = text("QuernUserid", "quern");
    groupid_ = text("QuernGroupid", "quern");
    database_ = text("QuernDB", "");
    if (ascii_lower(database_) == "none") database_.clear();
    configFile_ = text("QuernConfig", "");
    auto key = values.find("quernconfigshmkey");
    shmKey_ = key == values.end() ? 0 : static_cast<int>(key->second.i);
    sources_ = 0;
    if (!database_.empty()) sources_ |= FROM_DATABASE;
    if (!configFile_.empty() || database_.empty()) sources_ |= FROM_FILES;
    if (key != values.end()) sources_ |= SHM_KEY_SET;
    error_ = ConfigError();
    return true;
}

uid_t QwMasterConfig::daemonsUid() const {
    passwd pw{};
    passwd* found = nullptr;
    char buf[4096];
    if (getpwnam_r(userid_.c_str(), &pw, buf, sizeof buf, &found) == 0 && found)
        return found->pw_uid;
    return 0;
}

int QwMasterConfig::segmentKey() const {
    int key = 0;
    if (sources_ & SHM_KEY_SET) {
        key = shmKey_;
        if (key == 0)
            if (const char* env = getenv("QUERN_SHM_KEY"); env && *env)
                key = static_cast<int>(strtol(env, nullptr, 0));
    }
    return key != 0 ? key : QwShmConfig::generateShmKey(1);
}

std::string get_quern_cfg() {
    std::string p;
    {
        std::lock_guard<std::mutex> g(g_pathMutex);
        p = g_path;
    }
    return ::access(p.c_str(), F_OK) == 0 ? p : std::string();
}

std::string quern_cfg_path() {
    std::lock_guard<std::mutex> g(g_pathMutex);
    return g_path;
}

void set_quern_cfg(const std::string& path) {
    std::lock_guard<std::mutex> g(g_pathMutex);
    g_path = path;
}
