// The configuration object: a record of the configuration layer whose
// virtual operations the record classes that derive from it (the machine
// records among them) inherit, and which, read from the configuration and
// administration files, holds every stanza of them and the own cluster
// record. Reading never changes a configuration that is in use: a new
// object is read, and only one that read without fault is installed.
//
//   QwConfig* cfg = new QwConfig;
//   if (!cfg->readFiles(path)) { report cfg->lastError().text(); delete cfg; }
//   else if (QwConfig* old = QwConfig::install(cfg)) old->rel_ref("...");
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/ConfigContext.h"
#include "config/ConfigError.h"
#include "config/ConfigStanza.h"
#include "config/ConfigStringContainer.h"
#include "thread/Semaphore.h"
#include "util/SimpleVector.h"
#include "util/Vector.h"

class QwCluster;
class QwMCluster;
class QwShmConfig;
struct _record_list;
class ConfigStanzaTable;

// What a file looked like when the configuration read it.
class ConfigFileStatus {
  public:
    virtual ~ConfigFileStatus() = default;
    std::string path;
    int64_t mtime = 0;  // seconds
    int64_t size = 0;
};

// The files of a configuration: the configuration file, the administration
// file and the master configuration file, and the status of each file read.
struct ConfigDescription {
    string configFile;
    string adminFile;
    string masterFile;
    std::vector<std::unique_ptr<ConfigFileStatus>> files;
};

// Where the configurator is installed.
extern const char* const QW_CONFIGURATOR_PATH;

class QwConfig : public ConfigContext {
  public:
    QwConfig();
    ~QwConfig() override;
    QwConfig(const QwConfig&) = delete;
    QwConfig& operator=(const QwConfig&) = delete;

    // Reads the files named by configFile() (the configuration read last).
    // Answers 1, or 0 with lastError() set and this object unchanged.
    virtual int read();
    virtual void deleteShm(int, int*, int*) {}
    virtual void updateShm() {}
    virtual void clearSubstanzas() {}
    // Whether this object's configuration count is the global one.
    virtual bool isCurrent();
    // Whether anybody besides its keeper references the object.
    virtual bool inUse() { return display_ref() > 1; }
    // Makes the object current (its count the global count); answers 1.
    virtual int refresh(QwConfig*);
    virtual int reInit() { return 1; }
    virtual int merge(QwConfig*) { return 1; }
    virtual int isUptoDate() { return 0; }
    virtual void saveConfigFileStatus() {}
    virtual void processSarnik(QwCluster*, _record_list*) {}
    virtual void processSarnik(QwShmConfig*, QwCluster*) {}
    // The multi-cluster records; the configuration never deletes them.
    virtual SimpleVector<QwMCluster*>& getMClusterVector() { return mclusters_; }
    // Runs the configurator to publish the configuration in the segment and
    // waits for it: its exit status, or -1 with the reason in message when
    // it was not run (absent, or it could not publish for this process: not
    // root and not a set-user-id program of root).
    virtual int runConfigurator(string& message);
    // Reads the configuration published in the attached segment: 1, or 0
    // with *why (not published, out of date with its files, unreadable) and
    // this object unchanged.
    int readFromShm(QwShmConfig& segment, std::string* why);
    // Whether the configuration was read from the segment.
    bool readFromSegment() const { return fromShm_; }
    virtual SimpleVector<ConfigContext*>* select_substanza_list(QW_Type) { return nullptr; }

    void clear() override {}
    Element* fetch(QW_Specification) override { return nullptr; }
    Element* fetch(const char* name) override { return Context::fetch(name); }
    // Stores through do_insert, then gives the element back whatever that answered.
    int insert(QW_Specification spec, Element* e) override;

    // Reads the configuration file and the administration file it names
    // (ADMIN_FILE). False, with lastError() set and this object unchanged,
    // when a file cannot be read or holds a fault; nothing is half-applied.
    bool readFiles(const std::string& configFile);
    const ConfigError& lastError() const { return error_; }
    // Whether a read has succeeded.
    bool isRead() const { return table_ != nullptr; }
    const string& configFile() const { return configFile_; }
    const string& adminFile() const { return adminFile_; }

    // The stanza of that name and type, with a reference; null when the
    // files have none (the "default" stanza of every type always exists).
    ConfigStanza* stanza(const char* name, int type) const;
    // The stanza of that name, else the type's "default"; with a reference,
    // null only before a successful read.
    ConfigStanza* stanzaOrDefault(const char* name, int type) const;
    // The stanzas of a type that the files wrote, in file order, without
    // references (the "default" among them when a file wrote one).
    std::vector<ConfigStanza*> stanzas(int type) const;
    // The own cluster record, null before a read; no reference (it lives as
    // long as this object).
    QwCluster* cluster() const;

    // The global keyword lines as read: those whose values use $(NAME), and the others.
    ConfigStringContainer& expandableStrings() { return expandable_; }
    ConfigStringContainer& nonExpandableStrings() { return nonExpandable_; }
    // The files read, configuration file first.
    Vector<string>& files() { return files_; }
    ConfigDescription* description() const { return description_; }

    // The object's configuration count, under its own lock.
    int configCount();
    void setConfigCount(int n);

    // The process's configuration. Installing bumps global_config_count,
    // makes the new object current, takes a reference on it and points
    // this_cluster at its cluster record; the previous configuration comes
    // back with the reference its installation took, for the caller to
    // release. Run under the Configuration lock held exclusively.
    static std::atomic<int> global_config_count;
    static QwCluster* this_cluster;
    static QwConfig* install(QwConfig* config);
    // The installed configuration with a reference, or null.
    static QwConfig* current();
    // Lookups in the installed configuration (with a reference; see stanza
    // and stanzaOrDefault).
    static ConfigStanza* find_stanza(const char* name, int type);
    static ConfigStanza* get_stanza(const char* name, int type);
    // Whether the installed configuration has a machine stanza of that name
    // (the "default" stanza is no machine).
    static bool names_machine(const std::string& name);

  private:
    friend class ConfigReader;

    // In the order the destructor relies on (see ~QwConfig).
    ConfigStanzaTable* table_ = nullptr;  // owned: every stanza, referenced
    ConfigStringContainer expandable_;
    ConfigStringContainer nonExpandable_;
    Vector<string> files_;
    Vector<ConfigStringContainer> containerLists_[2];  // kept empty by the file reader
    ConfigDescription* description_ = nullptr;         // owned
    SimpleVector<QwMCluster*> mclusters_;              // not owned
    Context* cluster_ = nullptr;                       // the QwCluster, referenced
    int32_t configCount_ = 0;
    bool fromShm_ = false;
    Semaphore configCountLock_;
    string configFile_;
    string adminFile_;
    string masterFile_;
    string lastErrorText_;
    ConfigError error_;
};
