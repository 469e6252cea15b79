// The record of one cluster of a multi-cluster setup: its name and its flag
// word (MAIN, LOCAL, UP, CM_CONTACT), changed under the record's lock
// "cluster_cm_lock". The own cluster's record lists the other clusters as
// its members. Every record made from the configuration is known by name
// (QwMCluster::locate), so that lists of clusters received from peers read
// into the records this program already holds instead of making new ones.
//
// Byte forms: docs/wire.md, "Fair share and clusters".
#pragma once

#include <cstdint>
#include <vector>

#include "base/String.h"
#include "thread/NamedLock.h"
#include "util/Context.h"
#include "util/ContextList.h"

class QwConfig;

class QwMCluster : public Context {
  public:
    static constexpr QW_Type kType = 77;
    static constexpr QW_Specification kSpecName = 76001;
    static constexpr QW_Specification kSpecFlags = 76010;

    // Bits of the flag word.
    static constexpr int MAIN = 1;        // the scale-across main cluster
    static constexpr int LOCAL = 2;       // a local cluster that takes scale-across jobs
    static constexpr int UP = 4;          // the cluster is up
    static constexpr int CM_CONTACT = 8;  // contact with its central manager is known

    QwMCluster();
    explicit QwMCluster(const string& name, int flags = 0);
    QwMCluster(const QwMCluster&) = delete;
    QwMCluster& operator=(const QwMCluster&) = delete;
    // Releases the members.
    ~QwMCluster() override;

    static Context* createNew() { return new QwMCluster; }
    // Makes cluster records read from peers QwMCluster records.
    static void registerFactory();
    static void registerSpecificationNames();

    QW_Type sub_type() const override { return kType; }
    const char* type_name() const override { return "QwMCluster"; }

    const string& name() const { return name_; }

    // The flag word, read under the lock.
    int flags();
    // Whether any of the bits is set, read under the lock (traced with this
    // function's signature).
    bool flagIsSet(int bits);
    void setFlag(int bits);
    void clearFlag(int bits);
    // Sets (up non-zero) or clears UP and marks the flag field changed when
    // the bit changed; answers 1 when it changed, else 0.
    int set_cluster_up(int up);
    // Fields changed since the last clearChanged (only kSpecFlags is marked).
    bool isChanged(QW_Specification spec) const;
    void clearChanged();

    // The member clusters (the own cluster's record), each with a
    // reference of this record's.
    void addMember(QwMCluster* member);
    void clearMembers();
    int memberCount() const { return static_cast<int>(members_.size()); }
    // No reference; valid while this record holds its members.
    QwMCluster* member(int i) const;
    // The member of that name with a reference for the caller, or null.
    QwMCluster* getRemoteCluster(const char* name);

    // List operations: a new string element of the name; an element whose
    // text is the name matches; every record travels.
    Element* key() const;
    int matches(Element* key) const;
    int enableRoute() const { return 1; }

    // Name (76001) and flag word (76010). Decoding names a new record and
    // takes its flags; a record that already has a name takes neither: its
    // state is this program's own, never a peer's. An empty name, or one
    // that differs from the record's, is not taken (the fast path fails).
    int encode(QwStream& s) override;
    Element* fetch(QW_Specification spec) override;
    Element* fetch(const char* name) override { return Context::fetch(name); }
    int do_insert(QW_Specification spec, Element* e) override;
    // Name, then flag word, under the same rules.
    int routeFastPath(QwStream& s) override;

    // The known cluster records, each held with a reference.
    // The record of that key (a string element of the name) or name, with
    // a reference for the caller; null when there is none.
    static QwMCluster* locate(Element* key);
    static QwMCluster* locate(const char* name);
    // Makes r known (taking a reference); a record of the same name is
    // replaced and released. Answers 0 for a null or unnamed record.
    static int add(QwMCluster* r);
    // Forgets every record (releasing the references).
    static void removeAll();
    static int knownCount();

    // Brings the known records in line with the configuration's cluster
    // stanzas: a record per stanza (an existing one keeps its UP and
    // CM_CONTACT bits), MAIN and LOCAL from the stanza, and the own cluster's
    // record (the stanza marked local) holding the others as members.
    // Answers the number of cluster stanzas.
    static int configure(const QwConfig& config);
    // The own cluster's record and the main cluster's, with a reference, or null.
    static QwMCluster* getMCluster();
    static QwMCluster* getMainCluster();

  private:
    bool takeName(const string& name);

    string name_;
    bool peerNamed_ = false;  // the name came from a peer's record
    NamedLock lock_;
    int flags_ = 0;
    uint32_t changed_ = 0;
    std::vector<QwMCluster*> members_;
};

// Lists of cluster records look an unmatched key up among the known records.
template <>
struct ContextListTraits<QwMCluster> {
    static constexpr bool locates = true;
    static QwMCluster* locate(Element* key) { return QwMCluster::locate(key); }
};
