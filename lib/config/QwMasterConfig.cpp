/*
 * Turns the lines of the master configuration file into settings, a set of source bits and the key
 * of the shared memory segment. read() checks the whole file into local values and assigns the
 * members only after the last line has passed, so a failed read keeps the previous settings.
 * segmentKey() then works from the key and the bit that read() stored. The path is process-wide
 * state behind a mutex, which read() does not consult: it takes its path as an argument.
 */
#include "config/QwMasterConfig.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdint>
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
        std::string trimmed = l.value;
        while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t'))
            trimmed.erase(trimmed.begin());
        if (ascii_lower(kw->name) == "quernconfigshmkey" && trimmed.size() > 1 &&
            trimmed[0] == '0' && (trimmed[1] == 'x' || trimmed[1] == 'X')) {
            // A key as ipcs shows it, in hexadecimal.
            int key = 0;
            if (!parseShmKey(l.value, &key))
                return failed(ConfigError{l.file, l.line,
                                          l.keyword + ": \"" + l.value +
                                              "\" is not a key (0x and at most 8 hexadecimal "
                                              "digits)"});
            v.kind = kw->kind;
            v.s = l.value;
            // The key keeps its 32 bits, so values from 0x80000000 up are held as negative ints:
            // 0xffffffff becomes -1.
            v.i = key;
        } else if (!config_parse_value(kw->name, kw->kind, l.value, kw->lo, kw->hi, kw->names, v,
                                       &reason)) {
            return failed(ConfigError{l.file, l.line, l.keyword + ": " + reason});
        }
        // Stored under the lower-case table name, which the lookups below use; when a keyword is
        // written twice, the last line wins.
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
    auto hosts = values.find("quernconfigserver");
    configHosts_ = hosts == values.end() ? std::vector<std::string>{} : hosts->second.list;
    auto key = values.find("quernconfigshmkey");
    shmKey_ = key == values.end() ? 0 : static_cast<int>(key->second.i);
    // A database takes precedence over the hosts, and files are the fallback when neither is
    // given. With nothing written the result is 2; hosts alone give 4, hosts with QuernConfig 6, a
    // database with hosts only 1.
    sources_ = 0;
    if (!database_.empty()) sources_ |= FROM_DATABASE;
    if (database_.empty() && !configHosts_.empty()) sources_ |= FROM_SERVER;
    if (!configFile_.empty() || (database_.empty() && configHosts_.empty())) sources_ |= FROM_FILES;
    // Tests that the keyword was written, not that it is nonzero: segmentKey() looks at the
    // environment only for a key written as 0.
    if (key != values.end()) sources_ |= SHM_KEY_SET;
    error_ = ConfigError();
    return true;
}

uid_t QwMasterConfig::daemonsUid() const {
    passwd pw{};
    passwd* found = nullptr;
    char buf[4096];
    // buf holds the strings pw points to, so only the number may leave this function.
    if (getpwnam_r(userid_.c_str(), &pw, buf, sizeof buf, &found) == 0 && found)
        return found->pw_uid;
    return 0;
}

// Writes *key only on success. A bare 0x fails: with no digit after it, it is read as decimal,
// where x is no digit.
bool QwMasterConfig::parseShmKey(const std::string& text, int* key) {
    size_t b = 0, e = text.size();
    while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
    while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
    const std::string t = text.substr(b, e - b);
    const bool hex = t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
    const size_t from = hex ? 2 : 0;
    if (t.size() <= from) return false;
    uint64_t v = 0;
    for (size_t k = from; k < t.size(); ++k) {
        const char c = t[k];
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (hex && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        // The limit is tested after each digit, so v is at most 0xffffffff before the next step
        // and 64 bits cannot overflow.
        v = v * (hex ? 16 : 10) + static_cast<uint64_t>(d);
        // A System V key is 32 bits; decimal keys are the positive ones.
        if (v > (hex ? 0xffffffffull : 0x7fffffffull)) return false;
    }
    *key = static_cast<int>(static_cast<uint32_t>(v));
    return true;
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
        // The lock covers only the copy, so the file test below does not hold up other threads.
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
