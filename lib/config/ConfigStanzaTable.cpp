/*
 * Indexes stanzas by type and name in a map and keeps their arrival order in a list beside it. add
 * keeps the two in step; only the map's entry stands for a reference, which the destructor gives
 * back.
 */
#include "config/ConfigStanzaTable.h"

#include <algorithm>

ConfigStanzaTable::~ConfigStanzaTable() {
    for (auto& [type, t] : types_)
        for (auto& [name, s] : t.byName) s->rel_ref("ConfigStanzaTable::~ConfigStanzaTable");
}

void ConfigStanzaTable::add(ConfigStanza* stanza) {
    if (stanza == nullptr) return;
    // Taken before the old entry's release, so adding a stanza that is already the entry cannot
    // drop its last reference.
    stanza->get_ref("ConfigStanzaTable::add");
    Type& t = types_[stanza->stanzaType()];
    auto [it, added] = t.byName.try_emplace(stanza->name().str(), stanza);
    if (!added) {
        ConfigStanza* old = it->second;
        // A replaced stanza loses its place: adding A, B, then a new A lists B, A.
        t.order.erase(std::remove(t.order.begin(), t.order.end(), old), t.order.end());
        old->rel_ref("ConfigStanzaTable::add");
        it->second = stanza;
    }
    t.order.push_back(stanza);
}

ConfigStanza* ConfigStanzaTable::find(const std::string& name, int type) const {
    auto t = types_.find(type);
    if (t == types_.end()) return nullptr;
    auto it = t->second.byName.find(name);
    return it == t->second.byName.end() ? nullptr : it->second;
}

std::vector<ConfigStanza*> ConfigStanzaTable::written(int type) const {
    std::vector<ConfigStanza*> out;
    auto t = types_.find(type);
    if (t == types_.end()) return out;
    for (ConfigStanza* s : t->second.order)
        if (!s->isBuiltin()) out.push_back(s);
    return out;
}
