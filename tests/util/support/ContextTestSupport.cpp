#include "util/support/ContextTestSupport.h"

#include <cstdlib>
#include <cstring>

#include "log/Log.h"
#include "thread/Thread.h"

namespace rectest {

std::atomic<int> Item::live{0};
std::atomic<int> Other::live{0};
int Cluster::lookups = 0;

Item::Item() {
    ++live;
}

Item::Item(const char* n, int v) : name(n), value(v) {
    ++live;
}

Item::~Item() {
    --live;
}

int Item::matches(Element* k) {
    string text;
    return k && k->type() == QW_STRING && k->to_string(text) == name;
}

int Item::encode(QwStream& s) {
    return route_variable(s, kName) && route_variable(s, kValue);
}

Element* Item::fetch(QW_Specification spec) {
    switch (spec) {
        case kName:
            return Element::allocate_string(name);
        case kValue:
            return Element::allocate_int(value);
        default:
            return Context::fetch(spec);
    }
}

int Item::do_insert(QW_Specification spec, Element* e) {
    switch (spec) {
        case kName:
            e->to_string(name);
            return 1;
        case kValue:
            return e->to_int(value);
        default:
            return Context::do_insert(spec, e);
    }
}

int Item::routeFastPath(QwStream& s) {
    if (failFastPath) return 0;
    return s.route(name) && s.route(value);
}

int Item::get_ref(const char* label) {
    labels.push_back(std::string("+") + (label ? label : ""));
    return Context::get_ref(label);
}

int Item::rel_ref(const char* label) {
    labels.push_back(std::string("-") + (label ? label : ""));
    return Context::rel_ref(label);
}

int Other::routeFastPath(QwStream& s) {
    int v = 0;
    return s.route(v);
}

namespace {
std::map<std::string, Cluster*>& table() {
    static std::map<std::string, Cluster*> t;
    return t;
}
}  // namespace

void Cluster::add(Cluster* c) {
    c->get_ref("cluster table");
    table()[c->name.str()] = c;
}

void Cluster::clearTable() {
    auto& t = table();
    for (auto& entry : t) entry.second->rel_ref("cluster table");
    t.clear();
    lookups = 0;
}

Cluster* Cluster::locate(Element* key) {
    ++lookups;
    string text;
    if (!key || key->type() != QW_STRING) return nullptr;
    auto it = table().find(key->to_string(text).str());
    if (it == table().end()) return nullptr;
    it->second->get_ref("Cluster::locate");
    return it->second;
}

void registerFixtures() {
    static bool done = [] {
        ContextFactory::add_context_allocator(Item::kType, &Item::create);
        ContextFactory::add_context_allocator(Other::kType, &Other::create);
        ContextFactory::add_context_allocator(Cluster::kType, &Cluster::create);
        return true;
    }();
    (void)done;
}

}  // namespace rectest
