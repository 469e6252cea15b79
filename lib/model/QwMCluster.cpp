/*
 * Keeps cluster records in a process-wide registry by name, and lets configuration and peers
 * update them under different rules. configure makes or finds a record per cluster stanza, sets
 * its flags, and links the records as members of the own cluster's record. Records received from
 * peers pass through takeName, which decides whether the name is accepted, and peerNamed_, which
 * decides whether the flags are stored. The registry mutex guards the map and the own and main
 * names; a record's own lock guards its flag word. Pointers in the map and in member lists each
 * hold a reference.
 */
#include "model/QwMCluster.h"

#include <map>
#include <mutex>
#include <string>

#include "config/ConfigStanza.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "log/Log.h"
#include "stream/QwStream.h"

namespace {

struct Registry {
    std::mutex m;
    std::map<std::string, QwMCluster*> byName;
    std::string own;
    std::string main;
};

Registry& registry() {
    static Registry* r = new Registry;  // used by threads until the end
    return *r;
}

constexpr uint32_t kFlagsChanged = 1u << 10;  // 76010

}  // namespace

QwMCluster::QwMCluster() : lock_("cluster_cm_lock") {}

QwMCluster::QwMCluster(const string& name, int flags)
    : name_(name), lock_("cluster_cm_lock"), flags_(flags) {}

QwMCluster::~QwMCluster() {
    clearMembers();
}

void QwMCluster::registerFactory() {
    ContextFactory::add_context_allocator(kType, &QwMCluster::createNew);
}

void QwMCluster::registerSpecificationNames() {
    Element::add_specification_name(kSpecName, "cluster_name");
    Element::add_specification_name(kSpecFlags, "cluster_flags");
}

int QwMCluster::flags() {
    ReadGuard g(lock_, __PRETTY_FUNCTION__);
    return flags_;
}

bool QwMCluster::flagIsSet(int bits) {
    ReadGuard g(lock_, "Boolean QwMCluster::flagIsSet(int)");
    return (flags_ & bits) != 0;
}

void QwMCluster::setFlag(int bits) {
    WriteGuard g(lock_, __PRETTY_FUNCTION__);
    // Marked only when the word really changes: setting UP on a word of 5 leaves 5 and marks
    // nothing.
    if ((flags_ | bits) != flags_) changed_ |= kFlagsChanged;
    flags_ |= bits;
}

void QwMCluster::clearFlag(int bits) {
    WriteGuard g(lock_, __PRETTY_FUNCTION__);
    if ((flags_ & ~bits) != flags_) changed_ |= kFlagsChanged;
    flags_ &= ~bits;
}

int QwMCluster::set_cluster_up(int up) {
    WriteGuard g(lock_, __PRETTY_FUNCTION__);
    int before = flags_;
    if (up) {
        flags_ |= UP;
    } else {
        flags_ &= ~UP;
    }
    if (flags_ == before) return 0;
    changed_ |= kFlagsChanged;
    return 1;
}

bool QwMCluster::isChanged(QW_Specification spec) const {
    return spec == kSpecFlags && (changed_ & kFlagsChanged) != 0;
}

void QwMCluster::clearChanged() {
    changed_ = 0;
}

void QwMCluster::addMember(QwMCluster* member) {
    // Ignoring the record itself lets configure pass its whole list, the own record included, and
    // avoids a record holding a reference to itself, which would keep it alive until its members
    // are cleared.
    if (!member || member == this) return;
    for (QwMCluster* m : members_) {
        if (m == member) return;
    }
    member->get_ref(__PRETTY_FUNCTION__);
    members_.push_back(member);
}

void QwMCluster::clearMembers() {
    std::vector<QwMCluster*> held;
    // The list is emptied before any reference is released, because a release may destroy a member
    // and run further code; by then members_ no longer shows pointers being given up.
    held.swap(members_);
    for (QwMCluster* m : held) m->rel_ref(__PRETTY_FUNCTION__);
}

QwMCluster* QwMCluster::member(int i) const {
    if (i < 0 || i >= memberCount()) return nullptr;
    return members_[static_cast<size_t>(i)];
}

QwMCluster* QwMCluster::getRemoteCluster(const char* name) {
    if (!name) return nullptr;
    for (QwMCluster* m : members_) {
        if (m->name_ == name) {
            m->get_ref(__PRETTY_FUNCTION__);
            return m;
        }
    }
    return nullptr;
}

Element* QwMCluster::key() const {
    return Element::allocate_string(name_);
}

int QwMCluster::matches(Element* key) const {
    if (!key || key->type() != QW_STRING) return 0;
    string text;
    return key->to_string(text) == name_ ? 1 : 0;
}

// An unnamed record adopts the name and becomes peer-named. A record that already has this same
// name answers true but leaves peerNamed_ as it is, so a configured record accepts the message
// without giving up its own flags.
bool QwMCluster::takeName(const string& name) {
    if (name.empty()) {
        dprintfx(dbg::ERROR, "QwMCluster: a cluster record without a name is refused.\n");
        return false;
    }
    if (name_.empty()) {
        name_ = name;
        peerNamed_ = true;
        return true;
    }
    if (name_ == name) return true;
    dprintfx(dbg::ERROR, "QwMCluster: cluster %s cannot be read as cluster %s.\n", name_.c_str(),
             name.c_str());
    return false;
}

int QwMCluster::encode(QwStream& s) {
    // The name must go first: do_insert stores flags only once peerNamed_ is set, so flags read
    // into a still unnamed record would be dropped.
    return route_variable(s, kSpecName) && route_variable(s, kSpecFlags);
}

Element* QwMCluster::fetch(QW_Specification spec) {
    switch (spec) {
        case kSpecName:
            return Element::allocate_string(name_);
        case kSpecFlags:
            return Element::allocate_int(flags());
        default:
            return Context::fetch(spec);
    }
}

int QwMCluster::do_insert(QW_Specification spec, Element* e) {
    if (!e) return 0;
    switch (spec) {
        case kSpecName: {
            if (e->type() != QW_STRING) return 0;
            string text;
            // A record already named keeps its name; another name is not stored.
            return takeName(e->to_string(text)) ? 1 : 0;
        }
        case kSpecFlags: {
            int v = 0;
            if (!e->to_int(v)) return 0;
            // Only a record that a peer named takes a peer's flags.
            if (peerNamed_) {
                WriteGuard g(lock_, __PRETTY_FUNCTION__);
                flags_ = v;
            }
            // Success even when the flags were not stored, so that reading a peer's copy of a
            // configured cluster does not fail.
            return 1;
        }
        default:
            return Context::do_insert(spec, e);
    }
}

int QwMCluster::routeFastPath(QwStream& s) {
    switch (s.direction()) {
        case XDR_ENCODE: {
            string name = name_;
            // flags() copies the word under the lock and lets go of it, so the lock is not held
            // while the stream is written.
            int f = flags();
            return s.route(name) && s.route(f);
        }
        case XDR_DECODE: {
            string name;
            int f = 0;
            // Both values are read before the name is judged, so a refused name still leaves the
            // flag word consumed from the stream.
            if (!s.route(name) || !s.route(f)) return 0;
            if (!takeName(name)) return 0;
            if (peerNamed_) {
                WriteGuard g(lock_, __PRETTY_FUNCTION__);
                flags_ = f;
            }
            return 1;
        }
        default:
            return 1;
    }
}

QwMCluster* QwMCluster::locate(Element* key) {
    if (!key || key->type() != QW_STRING) return nullptr;
    string text;
    return locate(key->to_string(text).c_str());
}

QwMCluster* QwMCluster::locate(const char* name) {
    if (!name || !*name) return nullptr;
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.m);
    auto it = r.byName.find(name);
    if (it == r.byName.end()) return nullptr;
    // The reference is taken while the registry is locked; otherwise add or removeAll on another
    // thread could release the last one between the lookup and this call.
    it->second->get_ref("static QwMCluster* QwMCluster::locate(Element*)");
    return it->second;
}

int QwMCluster::add(QwMCluster* rec) {
    if (!rec || rec->name_.empty()) return 0;
    QwMCluster* old = nullptr;
    // Taken before the old entry is released, so adding a record that is already registered swaps
    // it with itself and leaves its count unchanged.
    rec->get_ref(__PRETTY_FUNCTION__);
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> g(r.m);
        QwMCluster*& slot = r.byName[rec->name_.str()];
        old = slot;
        slot = rec;
    }
    // Released after the mutex is dropped, since this may destroy the old record.
    if (old) old->rel_ref(__PRETTY_FUNCTION__);
    return 1;
}

void QwMCluster::removeAll() {
    std::map<std::string, QwMCluster*> held;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> g(r.m);
        held.swap(r.byName);
        r.own.clear();
        r.main.clear();
    }
    // The own record's members go with it; others may still hold some.
    for (auto& [name, rec] : held) rec->clearMembers();
    for (auto& [name, rec] : held) rec->rel_ref(__PRETTY_FUNCTION__);
}

int QwMCluster::knownCount() {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.m);
    return static_cast<int>(r.byName.size());
}

// A listed cluster without a stanza is skipped and not counted. Records whose stanza has gone stay
// registered, as nothing is removed here.
int QwMCluster::configure(const QwConfig& config) {
    QwCluster* cluster = config.cluster();
    if (!cluster) return 0;
    std::vector<QwMCluster*> records;
    for (const std::string& name : cluster->clusters()) {
        ConfigStanza* st = config.stanza(name.c_str(), config_type::CLUSTER);
        if (!st) continue;
        auto* cs = dynamic_cast<ClusterStanza*>(st);
        int bits = 0;
        if (cs && cs->main_scale_across_cluster()) bits |= MAIN;
        if (cs && cs->allow_scale_across_jobs()) bits |= LOCAL;
        st->rel_ref(__PRETTY_FUNCTION__);

        QwMCluster* rec = locate(name.c_str());
        if (!rec) {
            rec = new QwMCluster(string(name));
            add(rec);
            // locate hands back a record with a reference for this function. A new record gets the
            // same here, besides the registry's from add, so the last loop can release one per
            // record.
            rec->get_ref(__PRETTY_FUNCTION__);
        }
        {
            WriteGuard g(rec->lock_, __PRETTY_FUNCTION__);
            // UP and CM_CONTACT are run-time state and survive; MAIN and LOCAL are replaced. A
            // word of 13 (MAIN, UP, CM_CONTACT) with a stanza giving only LOCAL becomes 12 | 2 =
            // 14 and is marked changed.
            int kept = rec->flags_ & (UP | CM_CONTACT);
            if ((kept | bits) != rec->flags_) rec->changed_ |= kFlagsChanged;
            rec->flags_ = kept | bits;
        }
        records.push_back(rec);
    }
    QwMCluster* own = nullptr;
    for (QwMCluster* rec : records) {
        if (rec->name_ == cluster->local_cluster()) own = rec;
    }
    if (own) {
        own->clearMembers();
        for (QwMCluster* rec : records) own->addMember(rec);
    }
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> g(r.m);
        r.own = cluster->local_cluster();
        r.main = cluster->main_cluster();
    }
    for (QwMCluster* rec : records) rec->rel_ref(__PRETTY_FUNCTION__);
    return static_cast<int>(records.size());
}

QwMCluster* QwMCluster::getMCluster() {
    // The name is copied out and the mutex released before locate, which locks the same
    // non-recursive mutex and would otherwise deadlock. An empty name, as before configure, makes
    // locate answer null.
    std::string name;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> g(r.m);
        name = r.own;
    }
    return locate(name.c_str());
}

QwMCluster* QwMCluster::getMainCluster() {
    std::string name;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> g(r.m);
        name = r.main;
    }
    return locate(name.c_str());
}
