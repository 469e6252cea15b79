#include "config/ConfigDatabase.h"

#include <dlfcn.h>
#include <sql.h>
#include <sqlext.h>

#include <cstring>
#include <map>
#include <mutex>

#include "config/SecureEnvironment.h"

namespace {

// The driver manager's calls, found in the loaded library.
struct OdbcApi {
    void* lib = nullptr;
    decltype(&::SQLAllocHandle) AllocHandle = nullptr;
    decltype(&::SQLFreeHandle) FreeHandle = nullptr;
    decltype(&::SQLSetEnvAttr) SetEnvAttr = nullptr;
    decltype(&::SQLSetConnectAttr) SetConnectAttr = nullptr;
    decltype(&::SQLDriverConnect) DriverConnect = nullptr;
    decltype(&::SQLDisconnect) Disconnect = nullptr;
    decltype(&::SQLEndTran) EndTran = nullptr;
    decltype(&::SQLPrepare) Prepare = nullptr;
    decltype(&::SQLBindParameter) BindParameter = nullptr;
    decltype(&::SQLExecute) Execute = nullptr;
    decltype(&::SQLFetch) Fetch = nullptr;
    decltype(&::SQLGetData) GetData = nullptr;
    decltype(&::SQLNumResultCols) NumResultCols = nullptr;
    decltype(&::SQLGetDiagRec) GetDiagRec = nullptr;
};

std::mutex g_mutex;
OdbcApi g_api;
int g_users = 0;

template <typename F>
bool find(void* lib, const char* name, F& out) {
    out = reinterpret_cast<F>(::dlsym(lib, name));
    return out != nullptr;
}

bool ok(SQLRETURN rc) {
    return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO;
}

std::string diagnostics(SQLSMALLINT type, SQLHANDLE handle) {
    std::string out;
    if (!g_api.GetDiagRec || !handle) return "no diagnostics";
    for (SQLSMALLINT i = 1; i < 6; ++i) {
        SQLCHAR state[6] = {0};
        SQLCHAR text[512] = {0};
        SQLINTEGER native = 0;
        SQLSMALLINT len = 0;
        if (!ok(g_api.GetDiagRec(type, handle, i, state, &native, text, sizeof text, &len))) break;
        if (!out.empty()) out += "; ";
        out += std::string(reinterpret_cast<char*>(state)) + " " + reinterpret_cast<char*>(text);
    }
    return out.empty() ? "no diagnostics" : out;
}

bool fail(std::string* why, const std::string& text) {
    if (why) *why = text;
    return false;
}

}  // namespace

bool DBLibrary::init(std::string* why) {
    std::lock_guard<std::mutex> g(g_mutex);
    if (g_api.lib) {
        ++g_users;
        return true;
    }
    void* lib = ::dlopen("libodbc.so", RTLD_NOW | RTLD_LOCAL);
    if (!lib) lib = ::dlopen("libodbc.so.2", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return fail(why, "libodbc.so");
    OdbcApi a;
    a.lib = lib;
    bool all = find(lib, "SQLAllocHandle", a.AllocHandle) && find(lib, "SQLFreeHandle", a.FreeHandle) &&
               find(lib, "SQLSetEnvAttr", a.SetEnvAttr) &&
               find(lib, "SQLSetConnectAttr", a.SetConnectAttr) &&
               find(lib, "SQLDriverConnect", a.DriverConnect) &&
               find(lib, "SQLDisconnect", a.Disconnect) && find(lib, "SQLEndTran", a.EndTran) &&
               find(lib, "SQLPrepare", a.Prepare) && find(lib, "SQLBindParameter", a.BindParameter) &&
               find(lib, "SQLExecute", a.Execute) && find(lib, "SQLFetch", a.Fetch) &&
               find(lib, "SQLGetData", a.GetData) && find(lib, "SQLNumResultCols", a.NumResultCols) &&
               find(lib, "SQLGetDiagRec", a.GetDiagRec);
    if (!all) {
        ::dlclose(lib);
        return fail(why, "libodbc.so");
    }
    g_api = a;
    g_users = 1;
    return true;
}

void DBLibrary::release() {
    std::lock_guard<std::mutex> g(g_mutex);
    if (!g_api.lib || --g_users > 0) return;
    // The driver manager stays loaded: drivers it loaded may still hold
    // handlers registered in the process.
    g_users = 0;
}

bool DBLibrary::loaded() {
    std::lock_guard<std::mutex> g(g_mutex);
    return g_api.lib != nullptr;
}

struct DBConnection::Handles {
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    bool connected = false;
};

DBConnection::DBConnection() : h_(std::make_unique<Handles>()) {}

DBConnection::~DBConnection() {
    close();
}

bool DBConnection::validDsn(const std::string& dsn) {
    if (dsn.empty() || dsn.size() > 64) return false;
    for (unsigned char c : dsn)
        if (!(isalnum(c) || c == '_' || c == '.' || c == '-')) return false;
    return true;
}

bool DBConnection::open(const std::string& dsn, std::string* why) {
    close();
    if (!validDsn(dsn)) return fail(why, "the data source name \"" + dsn + "\" is not a plain name");
    if (!DBLibrary::loaded()) return fail(why, "the ODBC driver manager is not loaded");
    if (!ok(g_api.AllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &h_->env)))
        return fail(why, "no ODBC environment");
    g_api.SetEnvAttr(h_->env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    if (!ok(g_api.AllocHandle(SQL_HANDLE_DBC, h_->env, &h_->dbc))) {
        close();
        return fail(why, "no ODBC connection handle");
    }
    std::string in = "DSN=" + dsn + ";";
    SQLCHAR outText[1024];
    SQLSMALLINT outLen = 0;
    SQLRETURN rc = g_api.DriverConnect(h_->dbc, nullptr, reinterpret_cast<SQLCHAR*>(in.data()),
                                       static_cast<SQLSMALLINT>(in.size()), outText, sizeof outText,
                                       &outLen, SQL_DRIVER_NOPROMPT);
    if (!ok(rc)) {
        std::string d = diagnostics(SQL_HANDLE_DBC, h_->dbc);
        close();
        return fail(why, d);
    }
    h_->connected = true;
    if (!ok(g_api.SetConnectAttr(h_->dbc, SQL_ATTR_AUTOCOMMIT,
                                 reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0))) {
        std::string d = diagnostics(SQL_HANDLE_DBC, h_->dbc);
        close();
        return fail(why, "automatic commit cannot be turned off: " + d);
    }
    return true;
}

bool DBConnection::isOpen() const {
    return h_->connected;
}

void DBConnection::close() {
    if (!g_api.lib) return;
    if (h_->connected) {
        g_api.EndTran(SQL_HANDLE_DBC, h_->dbc, SQL_ROLLBACK);
        g_api.Disconnect(h_->dbc);
    }
    h_->connected = false;
    if (h_->dbc != SQL_NULL_HDBC) g_api.FreeHandle(SQL_HANDLE_DBC, h_->dbc);
    if (h_->env != SQL_NULL_HENV) g_api.FreeHandle(SQL_HANDLE_ENV, h_->env);
    h_->dbc = SQL_NULL_HDBC;
    h_->env = SQL_NULL_HENV;
}

namespace {

// A statement with its parameters bound; freed when it goes.
class Statement {
  public:
    explicit Statement(SQLHDBC dbc) : dbc_(dbc) {}
    ~Statement() {
        if (stmt_ != SQL_NULL_HSTMT) g_api.FreeHandle(SQL_HANDLE_STMT, stmt_);
    }
    bool run(const std::string& sql, const std::vector<DBParam>& params, std::string* why) {
        if (!ok(g_api.AllocHandle(SQL_HANDLE_STMT, dbc_, &stmt_))) return fail(why, "no statement handle");
        std::string text = sql;
        if (!ok(g_api.Prepare(stmt_, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS)))
            return fail(why, diagnostics(SQL_HANDLE_STMT, stmt_));
        values_.clear();
        for (const DBParam& p : params) values_.push_back(p.text);
        lengths_.assign(params.size(), 0);
        for (size_t i = 0; i < params.size(); ++i) {
            SQLPOINTER data = nullptr;
            SQLULEN size = 1;
            if (values_[i]) {
                data = values_[i]->data();
                size = values_[i]->empty() ? 1 : values_[i]->size();
                lengths_[i] = static_cast<SQLLEN>(values_[i]->size());
            } else {
                lengths_[i] = SQL_NULL_DATA;
            }
            if (!ok(g_api.BindParameter(stmt_, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT,
                                        SQL_C_CHAR, params[i].integer ? SQL_INTEGER : SQL_VARCHAR,
                                        params[i].integer ? 0 : size, 0, data, 0, &lengths_[i])))
                return fail(why, diagnostics(SQL_HANDLE_STMT, stmt_));
        }
        SQLRETURN rc = g_api.Execute(stmt_);
        if (!ok(rc) && rc != SQL_NO_DATA) return fail(why, diagnostics(SQL_HANDLE_STMT, stmt_));
        return true;
    }
    bool fetchAll(std::vector<DBRow>& rows, std::string* why) {
        SQLSMALLINT cols = 0;
        if (!ok(g_api.NumResultCols(stmt_, &cols))) return fail(why, diagnostics(SQL_HANDLE_STMT, stmt_));
        for (;;) {
            SQLRETURN rc = g_api.Fetch(stmt_);
            if (rc == SQL_NO_DATA) return true;
            if (!ok(rc)) return fail(why, diagnostics(SQL_HANDLE_STMT, stmt_));
            DBRow row;
            for (SQLSMALLINT c = 1; c <= cols; ++c) {
                std::string value;
                bool isNull = false;
                for (;;) {
                    char buf[1024];
                    SQLLEN len = 0;
                    rc = g_api.GetData(stmt_, static_cast<SQLUSMALLINT>(c), SQL_C_CHAR, buf, sizeof buf, &len);
                    if (rc == SQL_NO_DATA) break;
                    if (!ok(rc)) return fail(why, diagnostics(SQL_HANDLE_STMT, stmt_));
                    if (len == SQL_NULL_DATA) {
                        isNull = true;
                        break;
                    }
                    size_t got = (len == SQL_NO_TOTAL || len >= static_cast<SQLLEN>(sizeof buf))
                                     ? sizeof buf - 1
                                     : static_cast<size_t>(len);
                    value.append(buf, got);
                    if (rc == SQL_SUCCESS) break;
                }
                row.push_back(isNull ? DBValue() : DBValue(value));
            }
            rows.push_back(std::move(row));
        }
    }

  private:
    SQLHDBC dbc_;
    SQLHSTMT stmt_ = SQL_NULL_HSTMT;
    std::vector<DBValue> values_;
    std::vector<SQLLEN> lengths_;
};

}  // namespace

bool DBConnection::execute(const std::string& sql, const std::vector<DBParam>& params,
                           std::string* why) {
    if (!h_->connected) return fail(why, "the database is not open");
    Statement s(h_->dbc);
    return s.run(sql, params, why);
}

bool DBConnection::query(const std::string& sql, const std::vector<DBParam>& params,
                         std::vector<DBRow>& rows, std::string* why) {
    if (!h_->connected) return fail(why, "the database is not open");
    Statement s(h_->dbc);
    rows.clear();
    return s.run(sql, params, why) && s.fetchAll(rows, why);
}

bool DBConnection::commit(std::string* why) {
    if (!h_->connected) return fail(why, "the database is not open");
    if (!ok(g_api.EndTran(SQL_HANDLE_DBC, h_->dbc, SQL_COMMIT)))
        return fail(why, diagnostics(SQL_HANDLE_DBC, h_->dbc));
    return true;
}

void DBConnection::rollback() {
    if (h_->connected) g_api.EndTran(SQL_HANDLE_DBC, h_->dbc, SQL_ROLLBACK);
}

// ---------------------------------------------------------------- the schema

namespace {

const char* const kSchema[] = {
    "CREATE TABLE IF NOT EXISTS qw_schema (version INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS qw_cluster (cluster_name VARCHAR(64) NOT NULL, loaded VARCHAR(32))",
    "CREATE TABLE IF NOT EXISTS qw_file (doc INTEGER NOT NULL, path VARCHAR(4096) NOT NULL)",
    "CREATE TABLE IF NOT EXISTS qw_line (doc INTEGER NOT NULL, seq INTEGER NOT NULL, "
    "stanza_type VARCHAR(32) NOT NULL, stanza VARCHAR(256) NOT NULL, stanza_seq INTEGER NOT NULL, "
    "sub_kind VARCHAR(32) NOT NULL, sub_name VARCHAR(256) NOT NULL, keyword VARCHAR(128) NOT NULL, "
    "value TEXT, file VARCHAR(4096) NOT NULL, line INTEGER NOT NULL, "
    "stanza_line INTEGER NOT NULL, kind_line INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS qw_host (name VARCHAR(256) NOT NULL)",
};

}  // namespace

bool ConfigDatabase::hasConfiguration() {
    std::vector<DBRow> rows;
    bool found = db_.query("SELECT cluster_name FROM qw_cluster", {}, rows, nullptr);
    db_.rollback();
    return found;
}

bool ConfigDatabase::createSchema(std::string* why) {
    for (const char* sql : kSchema)
        if (!db_.execute(sql, {}, why)) return false;
    std::vector<DBRow> rows;
    if (!db_.query("SELECT version FROM qw_schema", {}, rows, why)) return false;
    if (rows.empty() &&
        !db_.execute("INSERT INTO qw_schema (version) VALUES (?)", {kSchemaVersion}, why))
        return false;
    return true;
}

int ConfigDatabase::verifyDBVersion() {
    std::vector<DBRow> rows;
    if (!db_.query("SELECT version FROM qw_schema", {}, rows, nullptr) || rows.size() != 1 || !rows[0][0])
        return -1;
    return std::atoi(rows[0][0]->c_str()) == kSchemaVersion ? 0 : -1;
}

bool ConfigDatabase::store(const std::vector<ConfigDocument>& docs,
                           const std::vector<std::string>& files, std::string* why) {
    // Each store counts up the cluster row's change count, by which a
    // published copy of the configuration knows whether it is current.
    std::string previous = changeCount();
    long next = previous.empty() ? 1 : std::atol(previous.c_str()) + 1;
    for (const char* sql : {"DELETE FROM qw_line", "DELETE FROM qw_file", "DELETE FROM qw_cluster"})
        if (!db_.execute(sql, {}, why)) return false;
    for (size_t i = 0; i < files.size(); ++i)
        if (!db_.execute("INSERT INTO qw_file (doc, path) VALUES (?, ?)", {i, files[i]}, why))
            return false;
    const std::string insert =
        "INSERT INTO qw_line (doc, seq, stanza_type, stanza, stanza_seq, sub_kind, sub_name, keyword, "
        "value, file, line, stanza_line, kind_line) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
    int seq = 0;
    auto row = [&](int doc, const std::string& type, const std::string& stanza, int stanzaSeq,
                   const std::string& subKind, const std::string& subName, const ConfigLine& l,
                   const std::string& file, int stanzaLine, int kindLine) {
        return db_.execute(insert,
                           {doc, seq++, type, stanza, stanzaSeq, subKind, subName, l.keyword,
                            l.value, file, l.line, stanzaLine, kindLine},
                           why);
    };
    for (size_t d = 0; d < docs.size(); ++d) {
        int doc = static_cast<int>(d);
        for (const ConfigLine& l : docs[d].globals)
            if (!row(doc, "", "", 0, "", "", l, l.file, 0, 0)) return false;
        int stanzaSeq = 0;
        for (const ConfigBlock& b : docs[d].stanzas) {
            ++stanzaSeq;
            // A stanza without lines still has a row (keyword "") so that it is kept.
            ConfigLine marker{"", "", b.file, b.line};
            if (!row(doc, b.kind, b.name, stanzaSeq, "", "", marker, b.file, b.line, b.kindLine)) return false;
            for (const ConfigLine& l : b.lines)
                if (!row(doc, b.kind, b.name, stanzaSeq, "", "", l, b.file, b.line, b.kindLine)) return false;
            for (const ConfigBlock& s : b.subs) {
                ConfigLine subMarker{"", "", s.file, s.line};
                if (!row(doc, b.kind, b.name, stanzaSeq, s.kind, s.name, subMarker, s.file, s.line, 0))
                    return false;
                for (const ConfigLine& l : s.lines)
                    if (!row(doc, b.kind, b.name, stanzaSeq, s.kind, s.name, l, s.file, s.line, 0))
                        return false;
            }
        }
    }
    std::string cluster = "qw_cluster";
    return db_.execute("INSERT INTO qw_cluster (cluster_name, loaded) VALUES (?, ?)",
                       {cluster, std::to_string(next)}, why);
}

bool ConfigDatabase::registerHost(const std::string& name, std::string* why) {
    // qwctl -g reaches every registered name: only machine names go in.
    if (!secure_environment::validMachineName(name)) {
        if (why) *why = "\"" + name + "\" is no machine name";
        return false;
    }
    std::vector<DBRow> rows;
    if (!db_.query("SELECT name FROM qw_host WHERE name = ?", {name}, rows, why)) return false;
    return !rows.empty() || db_.execute("INSERT INTO qw_host (name) VALUES (?)", {name}, why);
}

bool ConfigDatabase::deregisterHost(const std::string& name, std::string* why) {
    return db_.execute("DELETE FROM qw_host WHERE name = ?", {name}, why);
}

bool ConfigDatabase::registeredHosts(std::vector<std::string>& names, std::string* why) {
    std::vector<DBRow> rows;
    if (!db_.query("SELECT name FROM qw_host ORDER BY name", {}, rows, why)) return false;
    names.clear();
    for (auto& r : rows)
        if (r[0]) names.push_back(*r[0]);
    return true;
}

std::string ConfigDatabase::changeCount() {
    std::vector<DBRow> rows;
    if (!db_.query("SELECT loaded FROM qw_cluster", {}, rows, nullptr) || rows.empty() || !rows[0][0])
        return "";
    return *rows[0][0];
}

bool ConfigDatabase::load(std::vector<ConfigDocument>& docs, std::vector<std::string>& files,
                          std::string* why) {
    std::vector<DBRow> rows;
    if (!db_.query("SELECT doc, path FROM qw_file ORDER BY doc", {}, rows, why)) return false;
    files.clear();
    for (auto& r : rows) files.push_back(r[1].value_or(""));
    if (files.empty() || files.size() > 2) return fail(why, "the database holds no configuration");
    docs.assign(files.size(), ConfigDocument());
    if (!db_.query("SELECT doc, stanza_type, stanza, stanza_seq, sub_kind, sub_name, keyword, value, "
                   "file, line, stanza_line, kind_line FROM qw_line ORDER BY seq",
                   {}, rows, why))
        return false;
    // The stanza of each (doc, stanza_seq) in the order of its first row.
    std::map<std::pair<int, int>, size_t> stanzaAt;
    for (auto& r : rows) {
        for (int i : {0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11})
            if (!r[i]) return fail(why, "the database holds a broken line");
        int doc = std::atoi(r[0]->c_str());
        if (doc < 0 || doc >= static_cast<int>(docs.size())) return fail(why, "the database holds a broken line");
        ConfigLine l{*r[6], r[7].value_or(""), *r[8], std::atoi(r[9]->c_str())};
        const std::string& type = *r[1];
        if (type.empty()) {
            docs[doc].globals.push_back(std::move(l));
            continue;
        }
        auto key = std::make_pair(doc, std::atoi(r[3]->c_str()));
        auto it = stanzaAt.find(key);
        if (it == stanzaAt.end()) {
            ConfigBlock b;
            b.name = *r[2];
            b.kind = type;
            b.file = l.file;
            b.line = std::atoi(r[10]->c_str());
            b.kindLine = std::atoi(r[11]->c_str());
            docs[doc].stanzas.push_back(std::move(b));
            it = stanzaAt.emplace(key, docs[doc].stanzas.size() - 1).first;
        }
        ConfigBlock& b = docs[doc].stanzas[it->second];
        const std::string& subKind = *r[4];
        if (subKind.empty()) {
            if (!l.keyword.empty()) b.lines.push_back(std::move(l));
            continue;
        }
        ConfigBlock* sub = nullptr;
        for (ConfigBlock& s : b.subs)
            if (s.kind == subKind && s.name == *r[5]) sub = &s;
        if (!sub) {
            ConfigBlock s;
            s.kind = subKind;
            s.name = *r[5];
            s.file = l.file;
            s.line = std::atoi(r[10]->c_str());
            b.subs.push_back(std::move(s));
            sub = &b.subs.back();
        }
        if (!l.keyword.empty()) sub->lines.push_back(std::move(l));
    }
    return true;
}
