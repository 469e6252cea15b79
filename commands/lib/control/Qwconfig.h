// qwconfig: the administrator's command for a configuration kept in a
// configuration database. -i loads configuration files into the database
// (making sure /etc/Quern.cfg names it, and putting the file back as it was
// when the load does not succeed); -d shows and -c changes keywords of
// machines.
//
//   qwconfig [-q] -i [-f <file> ... | -t <topology file>]
//   qwconfig -d <keyword> ... [-h <host> ...]
//   qwconfig -c <keyword>=<value> ... [-h <host> ...]
#pragma once

#include <string>
#include <vector>

int qwconfig_main(int argc, char** argv);

namespace qwconfig {

// At most this many files are loaded at once.
constexpr size_t kMaxLoadFiles = 128;
// Where the database library looks for a data source name ("DSN = name").
constexpr const char* kLocationFile = "/etc/Quern.cfgloc";

// Cuts keyword=value words into items, one per keyword, wherever the user
// put blanks; false when the words do not begin with a keyword and its "=".
bool strings_convert(const std::vector<std::string>& words, std::vector<std::string>& items);

// The first character of a line answered y or n (either case); end of
// input counts as "n". Other answers ask again with "Enter y or n: ".
bool ask(const std::string& question);

// The master configuration file's text with every non-comment, non-blank
// line containing "querndb" commented out and "QuernDB = dsn" appended.
std::string withQuernDB(const std::string& text, const std::string& dsn);
// The text with every non-comment, non-blank line containing "quernconfig"
// but not "quernconfigshmkey" commented out.
std::string withoutQuernConfig(const std::string& text);
// Splits a topology file: its qw-config and qw-setup stanzas are appended
// to the configuration file, its qw-regions stanzas to the administration
// file, and the configuration text names the administration file when more
// than one stanza was counted. Answers the number of qw-config and
// qw-regions stanzas (0 when the topology file cannot be read).
int gen_tmp_configs(const std::string& topology, const std::string& configFile,
                    const std::string& adminFile);
// The value of a keyword of the master configuration file's text ("" when none).
std::string masterValue(const std::string& text, const std::string& keyword);

}  // namespace qwconfig
