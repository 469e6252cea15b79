// qw_config: the configuration database's work for qwconfig. Mode 0 loads
// configuration files into the database named by QuernDB of the master
// configuration file (tables created when missing, the old configuration
// replaced); mode 1 sets "keyword = value" items in the machine stanzas of
// hosts ("default": the default machine stanza); mode 2 answers
// "host:keyword=value" for each host and keyword, the value "NULL" when none
// is set and "#default#value" when the host takes it from the default stanza.
// Nothing is changed unless the whole configuration still reads without fault.
#pragma once

#include <string>
#include <vector>

namespace qwconfig_rc {
constexpr int OK = 0;
constexpr int DB_FAILED = -2;      // a database operation was not successful
constexpr int CONFIG_ERRORS = -3;  // the configuration does not read
constexpr int NO_DATA = -4;        // the database holds no configuration
constexpr int NO_ODBC = -10;       // the driver manager cannot be loaded
constexpr int NO_QUERNDB = -11;    // the master configuration file names no database
constexpr int MASTER_FILE = -12;   // the master configuration file does not read
}  // namespace qwconfig_rc

int qw_config(int version, int mode, const std::vector<std::string>& items,
              std::vector<std::string>* results, const std::vector<std::string>& hosts,
              std::string* error);

class QwConfig;

// Reads the configuration the database holds into cfg, with the same checks
// as from the files: a result code of qw_config's.
int qw_config_read(QwConfig& cfg, std::string* error);

// The hosts registered in the configuration database that the master
// configuration file names; a result code of qw_config's.
int qw_registered_hosts(std::vector<std::string>& hosts, std::string* error);
