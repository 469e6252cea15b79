// The master configuration file (/etc/Quern.cfg): where a machine's
// configuration comes from. Its lines are "keyword = value" of the
// configuration grammar; it has no stanzas.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "config/ConfigError.h"

class QwMasterConfig {
  public:
    // Source bits.
    static constexpr int FROM_DATABASE = 1;  // QuernDB names a data source (not "none")
    static constexpr int FROM_FILES = 2;     // configuration files (QuernConfig, or no other source)
    static constexpr int FROM_SERVER = 4;    // the masters of the hosts QuernConfigServer names
    static constexpr int SHM_KEY_SET = 8;    // QuernConfigShmKey is written

    // Reads the file; false with lastError() set (and the values as before).
    bool read(const std::string& path);
    const ConfigError& lastError() const { return error_; }

    const std::string& userid() const { return userid_; }
    // The user id of QuernUserid; 0 (root) when this machine has no such user.
    uid_t daemonsUid() const;
    const std::string& groupid() const { return groupid_; }
    // The database's data source name; "" when none (also for "none").
    const std::string& database() const { return database_; }
    const std::string& configFile() const { return configFile_; }
    int shmKey() const { return shmKey_; }
    // The configuration hosts, in the order they are tried (QuernConfigServer).
    const std::vector<std::string>& configHosts() const { return configHosts_; }
    // Reads a segment key as written: decimal (0 to 2147483647), or
    // hexadecimal after "0x" (up to 8 digits: a System V key is 32 bits);
    // false when it is no key.
    static bool parseShmKey(const std::string& text, int* key);
    // The key of the configuration segment: QuernConfigShmKey when it is
    // written (when it is 0, the value of QUERN_SHM_KEY), else, or when
    // that is 0 too, the first candidate key.
    int segmentKey() const;
    int sources() const { return sources_; }

  private:
    ConfigError error_;
    std::string userid_ = "quern";
    std::string groupid_ = "quern";
    std::string database_;
    std::string configFile_;
    std::vector<std::string> configHosts_;
    int shmKey_ = 0;
    int sources_ = FROM_FILES;
};

// The master configuration file's path when the file exists, else "". The
// path is /etc/Quern.cfg unless a program sets another (for private test
// setups and programs started with another root).
std::string get_quern_cfg();
void set_quern_cfg(const std::string& path);
// The path get_quern_cfg looks at, whether the file exists or not.
std::string quern_cfg_path();
