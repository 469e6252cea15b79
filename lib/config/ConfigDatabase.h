// The configuration database, through ODBC: the driver manager is loaded at
// run time ("libodbc.so", else "libodbc.so.2"), a data source is opened by
// its name (DSN), and every statement takes its values as bound parameters,
// never as text of the statement.
//
// The schema (docs/configuration.md, "The configuration database"):
//   qw_schema(version)                         one row: the schema's version
//   qw_cluster(cluster_name, loaded)           one row once a configuration is loaded;
//                                              loaded counts the stores
//   qw_file(doc, path)                         the files loaded, configuration file first
//   qw_line(doc, seq, stanza_type, stanza, sub_kind, sub_name, keyword, value,
//           file, line, stanza_line, kind_line)
//                                              every keyword line, global lines
//                                              with stanza_type "" and stanza ""
//   qw_host(name)                              the hosts whose configurators registered
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/ConfigParser.h"

class DBLibrary {
  public:
    // Loads the driver manager; false with *why (the library's name) when it
    // is not there.
    static bool init(std::string* why);
    static void release();
    static bool loaded();
};

using DBValue = std::optional<std::string>;  // nullopt: SQL NULL
using DBRow = std::vector<DBValue>;

// A statement's parameter: a text, or an integer (bound as one, so that
// servers that type their parameters take it for an integer column).
struct DBParam {
    DBValue text;
    bool integer = false;
    DBParam(std::string s) : text(std::move(s)) {}
    DBParam(const char* s) : text(std::string(s)) {}
    DBParam(DBValue v) : text(std::move(v)) {}
    DBParam(long long n) : text(std::to_string(n)), integer(true) {}
    DBParam(int n) : DBParam(static_cast<long long>(n)) {}
    DBParam(long n) : DBParam(static_cast<long long>(n)) {}
    DBParam(unsigned long n) : DBParam(static_cast<long long>(n)) {}
};

class DBConnection {
  public:
    DBConnection();
    ~DBConnection();
    DBConnection(const DBConnection&) = delete;
    DBConnection& operator=(const DBConnection&) = delete;

    // Whether a data source name may be used: letters, digits and "_.-",
    // 1 to 64 characters (it goes into the connection string).
    static bool validDsn(const std::string& dsn);
    // Opens the data source, without automatic commit.
    bool open(const std::string& dsn, std::string* why);
    bool isOpen() const;
    void close();

    bool execute(const std::string& sql, const std::vector<DBParam>& params, std::string* why);
    bool query(const std::string& sql, const std::vector<DBParam>& params,
               std::vector<DBRow>& rows, std::string* why);
    bool commit(std::string* why);
    void rollback();

  private:
    struct Handles;
    std::unique_ptr<Handles> h_;
};

// The configuration kept in the database.
class ConfigDatabase {
  public:
    static constexpr int kSchemaVersion = 1;

    explicit ConfigDatabase(DBConnection& db) : db_(db) {}

    // Whether the database holds a configuration (the cluster table answers).
    bool hasConfiguration();
    // Creates the tables that are missing.
    bool createSchema(std::string* why);
    // Replaces the configuration by the parsed files (configuration file first).
    bool store(const std::vector<ConfigDocument>& docs, const std::vector<std::string>& files,
               std::string* why);
    // The configuration as documents, with the files they came from.
    bool load(std::vector<ConfigDocument>& docs, std::vector<std::string>& files,
              std::string* why);
    // The hosts whose configurators registered (-s), for qwctl -g.
    bool registerHost(const std::string& name, std::string* why);
    bool deregisterHost(const std::string& name, std::string* why);
    bool registeredHosts(std::vector<std::string>& names, std::string* why);
    // The count of stores of the configuration ("" when none is stored).
    std::string changeCount();
    // Negative when the schema is not the current one.
    int verifyDBVersion();

  private:
    DBConnection& db_;
};
