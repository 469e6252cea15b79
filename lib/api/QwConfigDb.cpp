/*
 * Keeps the configuration in a database: loads it from files, changes machine stanzas, shows
 * keyword values and reads it back into a QwConfig. The public functions pass their work to
 * withDatabase, which finds the database through the master configuration file, opens it and
 * releases the driver library afterwards. Work is done on documents in memory, where docs[0] is
 * the main file and docs[1] the administration file, matching files[0] and files[1]. Loads and
 * changes are parsed as a whole before they are stored, and qw_config commits them once they
 * succeed.
 */
#include "api/QwConfigDb.h"

#include <algorithm>
#include <functional>

#include "config/AsciiLower.h"
#include "config/ConfigDatabase.h"
#include "config/ConfigKeywords.h"
#include "config/ConfigParser.h"
#include "config/ConfigReader.h"
#include "config/ConfigTypes.h"
#include "config/ConfigValue.h"
#include "config/QwConfig.h"
#include "config/QwMasterConfig.h"

namespace {

using namespace qwconfig_rc;

// Strips spaces and tabs at both ends and keeps those inside: for "  a b" followed by a tab, a is
// 2 and b is 4, giving "a b". Text of nothing but blanks gives an empty string.
std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of(" \t");
    return s.substr(a, b - a + 1);
}

// Hands rc back so that a caller can record the reason and return in one statement. The error
// pointer may be null.
int failed(std::string* error, int rc, const std::string& text) {
    if (error) *error = text;
    return rc;
}

bool isMachine(const ConfigBlock& b) {
    return config_type_from_name(b.kind) == config_type::MACHINE;
}

// Names are compared exactly, case included, and the first match wins. The pointer leads into the
// document's own vector, so it goes stale once a stanza is added there.
ConfigBlock* machineStanza(std::vector<ConfigDocument>& docs, const std::string& name) {
    for (ConfigDocument& d : docs)
        for (ConfigBlock& b : d.stanzas)
            if (isMachine(b) && b.name == name) return &b;
    return nullptr;
}

// The last line with the keyword wins, whatever its letter case. A null block is allowed and has
// no lines, so callers need not test for a missing default stanza.
const ConfigLine* lineOf(const ConfigBlock* b, const std::string& keyword) {
    if (!b) return nullptr;
    const ConfigLine* found = nullptr;
    for (const ConfigLine& l : b->lines)
        if (ascii_lower(l.keyword) == ascii_lower(keyword)) found = &l;
    return found;
}

// Whether the documents read as a configuration; the reason when not.
bool reads(const std::vector<ConfigDocument>& docs, const std::vector<std::string>& files,
           std::string* why) {
    // The probe is thrown away; it exists just to run the full reading over the documents and
    // collect the error.
    QwConfig probe;
    ConfigError err;
    if (ConfigReader::readDocuments(docs, files[0], files.size() > 1 ? files[1] : "", probe, &err))
        return true;
    if (why) *why = err.text();
    return false;
}

// Adds the configuration read from extra (its documents, the administration
// file it names) to docs and files: its keyword lines and stanzas after those
// already there, its administration file's stanzas to the administration
// document. The extra file's ADMIN_FILE line stays only when the
// configuration had no administration file of its own.
void addConfiguration(std::vector<ConfigDocument>& docs, std::vector<std::string>& files,
                      std::vector<ConfigDocument>&& extra, const std::string& extraAdmin) {
    // Noted before files grows below, since the later steps need to know how things stood on
    // entry.
    const bool hadAdmin = files.size() > 1;
    for (ConfigLine& l : extra[0].globals) {
        if (ascii_lower(l.keyword) == "admin_file" && hadAdmin) continue;
        docs[0].globals.push_back(std::move(l));
    }
    for (ConfigBlock& b : extra[0].stanzas) docs[0].stanzas.push_back(std::move(b));
    if (extra.size() < 2 || extraAdmin.empty()) return;
    if (!hadAdmin) files.push_back(extraAdmin);
    // A configuration without an administration file has a single document, so room for the second
    // is made before anything is added to it.
    if (docs.size() < 2) docs.resize(2);
    for (ConfigLine& l : extra[1].globals) docs[1].globals.push_back(std::move(l));
    for (ConfigBlock& b : extra[1].stanzas) docs[1].stanzas.push_back(std::move(b));
}

int load(ConfigDatabase& cdb, const std::vector<std::string>& items, std::string* error) {
    if (items.empty()) return failed(error, CONFIG_ERRORS, "no configuration file");
    QwConfig cfg;
    std::vector<ConfigDocument> docs;
    ConfigError err;
    // The first file is read in full, with the administration file it names, and sets the base
    // that further files are added to.
    if (!ConfigReader::read(items[0], cfg, &err, &docs)) return failed(error, CONFIG_ERRORS, err.text());
    std::vector<std::string> files = {items[0]};
    if (!cfg.adminFile().empty()) files.push_back(cfg.adminFile().str());
    // Each further file is the configuration's administration file, or a
    // configuration file of its own (one made from a topology file, say)
    // whose lines and stanzas join the configuration.
    for (size_t i = 1; i < items.size(); ++i) {
        // The main file and its administration file are already in docs, and adding them again
        // would double their stanzas. The administration file is recognised by the name as given
        // or as resolved against the main file.
        if (std::find(files.begin(), files.end(), items[i]) != files.end() ||
            (files.size() > 1 && ConfigReader::resolve(items[i], items[0]) == files[1]))
            continue;
        // Read as text only: the whole is checked once it is put together.
        std::vector<ConfigDocument> moreDocs(1);
        if (!ConfigParser::parseFile(items[i], moreDocs[0], &err))
            return failed(error, CONFIG_ERRORS, err.text());
        // The last ADMIN_FILE line counts, and its path is resolved against the further file that
        // holds it, not against the main one.
        std::string moreAdmin;
        for (const ConfigLine& l : moreDocs[0].globals)
            if (ascii_lower(l.keyword) == "admin_file") moreAdmin = ConfigReader::resolve(l.value, items[i]);
        if (!moreAdmin.empty()) {
            moreDocs.emplace_back();
            if (!ConfigParser::parseFile(moreAdmin, moreDocs[1], &err))
                return failed(error, CONFIG_ERRORS, err.text());
        }
        addConfiguration(docs, files, std::move(moreDocs), moreAdmin);
    }
    std::string why;
    // Checked before the database is touched, so a combination that does not read leaves the
    // stored configuration as it was.
    if (!reads(docs, files, &why)) return failed(error, CONFIG_ERRORS, why);
    if (!cdb.createSchema(&why) || !cdb.store(docs, files, &why)) return failed(error, DB_FAILED, why);
    return OK;
}

// Adds one "host:keyword=value" text per pair, host by host: two hosts and two keywords give
// h1:k1, h1:k2, h2:k1, h2:k2. A failure on a later pair leaves the earlier texts in results.
int show(ConfigDatabase& cdb, const std::vector<std::string>& keywords,
         const std::vector<std::string>& hosts, std::vector<std::string>* results, std::string* error) {
    std::vector<ConfigDocument> docs;
    std::vector<std::string> files;
    std::string why;
    if (!cdb.load(docs, files, &why)) return failed(error, NO_DATA, why);
    const auto& machineTable = config_stanza_keywords(config_type::MACHINE);
    const auto& globalTable = config_global_keywords();
    const ConfigBlock* def = machineStanza(docs, QW_DEFAULT_STANZA);
    for (const std::string& host : hosts) {
        bool isDefault = ascii_lower(host) == QW_DEFAULT_STANZA;
        const ConfigBlock* m = isDefault ? def : machineStanza(docs, host);
        // A missing default stanza is no error, it just shows "NULL" for machine keywords; any
        // other name must have a stanza.
        if (!m && !isDefault) return failed(error, CONFIG_ERRORS, host + " is no machine of the configuration");
        for (const std::string& k : keywords) {
            std::string value = "NULL";
            // Machine keywords are looked up before global ones. If the host's stanza sets k to 4
            // the text is "h:k=4"; if just the default stanza does, it is "h:k=#default#4"; if
            // neither does, "h:k=NULL". The default stanza's own values carry no mark.
            if (config_find_keyword(machineTable, k)) {
                if (const ConfigLine* l = lineOf(m, k))
                    value = l->value;
                else if (const ConfigLine* d = isDefault ? nullptr : lineOf(def, k))
                    value = "#default#" + d->value;
            } else if (config_find_keyword(globalTable, k)) {
                // Here too the last line wins, and the administration document comes second, so
                // its value overrides the main file's.
                const ConfigLine* found = nullptr;
                for (const ConfigDocument& doc : docs)
                    for (const ConfigLine& l : doc.globals)
                        if (ascii_lower(l.keyword) == ascii_lower(k)) found = &l;
                if (found) value = found->value;
            } else {
                return failed(error, CONFIG_ERRORS, "\"" + k + "\" is no keyword of the configuration");
            }
            if (results) results->push_back(host + ":" + k + "=" + value);
        }
    }
    return OK;
}

int change(ConfigDatabase& cdb, const std::vector<std::string>& items,
           const std::vector<std::string>& hosts, std::string* error) {
    std::vector<ConfigDocument> docs;
    std::vector<std::string> files;
    std::string why;
    if (!cdb.load(docs, files, &why)) return failed(error, NO_DATA, why);
    const auto& machineTable = config_stanza_keywords(config_type::MACHINE);
    for (const std::string& item : items) {
        size_t eq = item.find('=');
        // The split is at the first equals sign, so "k = a=b" sets k to "a=b". Without a sign find
        // gives npos, the whole item is the keyword and the value is empty, which removes the
        // keyword just as "k=" does.
        std::string keyword = trim(item.substr(0, eq));
        std::string value = eq == std::string::npos ? "" : trim(item.substr(eq + 1));
        const ConfigKeyword* kw = config_find_keyword(machineTable, keyword);
        if (!kw) return failed(error, CONFIG_ERRORS, "\"" + keyword + "\" is no keyword of machine stanzas");
        for (const std::string& host : hosts) {
            // Any letter case of the default name is brought to the one spelling that
            // machineStanza, which compares exactly, can find.
            std::string name = ascii_lower(host) == QW_DEFAULT_STANZA ? QW_DEFAULT_STANZA : host;
            ConfigBlock* m = machineStanza(docs, name);
            // The default stanza is made on demand, so a default can be set where none was. Other
            // machines must exist already, which keeps a mistyped host from becoming a new one.
            if (!m && name == QW_DEFAULT_STANZA) {
                ConfigBlock b;
                b.name = name;
                b.kind = "machine";
                b.file = "qwconfig -c";
                b.kindLine = 1;
                docs.back().stanzas.push_back(b);
                // Taken from the vector after the push, since adding may have moved its elements.
                m = &docs.back().stanzas.back();
            }
            if (!m) return failed(error, CONFIG_ERRORS, host + " is no machine of the configuration");
            auto& lines = m->lines;
            // Every earlier line of the keyword goes, not just the last one; otherwise removing a
            // value could bring an older line back into force.
            lines.erase(std::remove_if(lines.begin(), lines.end(),
                                       [&](const ConfigLine& l) {
                                           return ascii_lower(l.keyword) == ascii_lower(keyword);
                                       }),
                        lines.end());
            // With an empty value the machine is left without the keyword and falls back to the
            // default stanza: if that has k at 2, show then answers "#default#2". A line that is
            // added takes the keyword table's spelling, not the user's.
            if (!value.empty()) lines.push_back(ConfigLine{kw->name, value, "qwconfig -c", 0});
        }
    }
    // Tested once after all items are applied, so items that are valid only together can be given
    // in one call. A failure drops the changes made in memory.
    if (!reads(docs, files, &why)) return failed(error, CONFIG_ERRORS, why);
    if (!cdb.store(docs, files, &why)) return failed(error, DB_FAILED, why);
    return OK;
}

// Opens the database the master configuration file names and runs work
// on it: the first failure's code, or what work answers. The driver
// library is given back on every path.
int withDatabase(std::string* error, const std::function<int(DBConnection&)>& work) {
    std::string master = get_quern_cfg();
    QwMasterConfig mc;
    // A file that does not read says why: its fault is not a missing QuernDB.
    if (!master.empty() && !mc.read(master)) return failed(error, MASTER_FILE, mc.lastError().text());
    if (master.empty() || mc.database().empty())
        return failed(error, NO_QUERNDB, "the master configuration file names no database (QuernDB)");
    std::string why;
    if (!DBLibrary::init(&why)) return failed(error, NO_ODBC, "cannot load " + why);
    // Declared before db on purpose: locals are destroyed in reverse order, so the connection is
    // closed before the library it needs is released. It also comes after init, so a failed init
    // is not matched by a release.
    struct Release {
        ~Release() { DBLibrary::release(); }
    } release;
    DBConnection db;
    if (!db.open(mc.database(), &why))
        return failed(error, DB_FAILED, "cannot connect to the data source " + mc.database() + ": " + why);
    return work(db);
}

}  // namespace

int qw_config_read(QwConfig& cfg, std::string* error) {
    return withDatabase(error, [&](DBConnection& db) {
        ConfigDatabase cdb(db);
        // A negative answer means the tables are not of the expected form, so this is tested
        // before anything is loaded from them.
        if (cdb.verifyDBVersion() < 0)
            return failed(error, DB_FAILED, "the database schema is not current (qwdbupdate installs it)");
        std::vector<ConfigDocument> docs;
        std::vector<std::string> files;
        std::string why;
        if (!cdb.load(docs, files, &why)) return failed(error, NO_DATA, why);
        if (files.empty()) return failed(error, NO_DATA, "the database holds no configuration");
        ConfigError err;
        if (!ConfigReader::readDocuments(docs, files[0], files.size() > 1 ? files[1] : "", cfg, &err))
            return failed(error, CONFIG_ERRORS, err.text());
        return OK;
    });
}

int qw_config(int /*version*/, int mode, const std::vector<std::string>& items,
              std::vector<std::string>* results, const std::vector<std::string>& hosts,
              std::string* error) {
    return withDatabase(error, [&](DBConnection& db) {
        ConfigDatabase cdb(db);
        int rc;
        switch (mode) {
            case 0: rc = load(cdb, items, error); break;
            case 1: rc = change(cdb, items, hosts, error); break;
            case 2: rc = show(cdb, items, hosts, results, error); break;
            default: rc = failed(error, CONFIG_ERRORS, "no such mode");
        }
        // Undoes whatever a failed mode had already written, so a load or change takes effect as a
        // whole or not at all.
        if (rc != OK) {
            db.rollback();
            return rc;
        }
        std::string why;
        // Showing writes nothing, so it skips the commit and its transaction is ended by the
        // rollback below. After a commit that rollback has nothing left to undo.
        if (mode != 2 && !db.commit(&why)) return failed(error, DB_FAILED, why);
        db.rollback();
        return static_cast<int>(OK);
    });
}

int qw_registered_hosts(std::vector<std::string>& hosts, std::string* error) {
    return withDatabase(error, [&](DBConnection& db) {
        std::string why;
        bool ok = ConfigDatabase(db).registeredHosts(hosts, &why);
        // The hosts are just read, so the transaction ends without a commit whether or not the
        // read worked; the reason is already in why by then.
        db.rollback();
        return ok ? static_cast<int>(OK) : failed(error, DB_FAILED, why);
    });
}
