/*
 * Holds one stanza's typed keyword values and answers lookups from them, going on to a fallback
 * stanza when the keyword is absent. setValue fills the table and also records whether a value
 * counts as specified. The typed getters and fetch go through value(), so they share one search
 * order. Substanzas and the fallback are shared by reference count: each link takes a reference
 * when made and gives it back when replaced or when the stanza is destroyed.
 */
#include "config/ConfigStanza.h"

#include "config/AsciiLower.h"
#include "config/Expression.h"
#include "util/SimpleVector.h"

// User and group stanzas share one class, so the type is passed on to tell them apart. A type
// without a class of its own is not refused but becomes a plain ConfigStanza.
ConfigStanza* ConfigStanza::create(const string& name, int type) {
    switch (type) {
        case config_type::CLASS:
            return new ClassStanza(name);
        case config_type::CLASS_USER:
            return new ClassUserStanza(name);
        case config_type::USER:
        case config_type::GROUP:
            return new UserStanza(name, type);
        case config_type::MACHINE:
            return new MachineStanza(name);
        case config_type::ADAPTER:
            return new AdapterStanza(name);
        case config_type::REGION:
            return new RegionStanza(name);
        case config_type::CLUSTER:
            return new ClusterStanza(name);
        default:
            return new ConfigStanza(name, type);
    }
}

ConfigStanza::ConfigStanza(const string& name, int type) : ConfigContext(name), type_(type) {}

ConfigStanza::~ConfigStanza() {
    for (ConfigStanza* s : subs_) s->rel_ref("ConfigStanza::~ConfigStanza");
    if (inherited_) inherited_->rel_ref("ConfigStanza::~ConfigStanza");
}

// Folds only A-Z, so the order does not depend on the locale: "Class" and "CLASS" are the same
// key. When one keyword begins another, the shorter sorts first.
bool ConfigStanza::KeywordLess::operator()(std::string_view a, std::string_view b) const {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        // Compared as unsigned so that bytes above 127 sort after ASCII whether or not char is
        // signed.
        if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    }
    return a.size() < b.size();
}

void ConfigStanza::inheritFrom(ConfigStanza* fallback) {
    if (fallback == inherited_ || fallback == this) return;
    // The new reference is taken before the old one is dropped, as the old fallback may hold the
    // last reference to the new one. Null just detaches.
    if (fallback) fallback->get_ref("ConfigStanza::inheritFrom");
    if (inherited_) inherited_->rel_ref("ConfigStanza::inheritFrom");
    inherited_ = fallback;
}

// Looks at this stanza alone; a keyword specified in the fallback does not count.
bool ConfigStanza::isSpecified(std::string_view keyword) const {
    return specified_.find(keyword) != specified_.end();
}

// The nearest stanza wins, even with an empty value. The recursion ends at a stanza without a
// fallback, so the links must never form a ring. The result is borrowed from the stanza that holds
// it.
const ConfigValue* ConfigStanza::value(std::string_view keyword) const {
    auto it = values_.find(keyword);
    if (it != values_.end()) return &it->second;
    return inherited_ ? inherited_->value(keyword) : nullptr;
}

// Does not search the fallback, so a change made here cannot reach other stanzas that inherit from
// it.
ConfigValue* ConfigStanza::mutableValue(std::string_view keyword) {
    auto it = values_.find(keyword);
    return it == values_.end() ? nullptr : &it->second;
}

int ConfigStanza::getInt(std::string_view keyword, int fallback) const {
    const ConfigValue* v = value(keyword);
    return v ? static_cast<int>(v->i) : fallback;
}

int64_t ConfigStanza::getInt64(std::string_view keyword, int64_t fallback) const {
    const ConfigValue* v = value(keyword);
    return v ? v->i : fallback;
}

double ConfigStanza::getReal(std::string_view keyword, double fallback) const {
    const ConfigValue* v = value(keyword);
    if (!v) return fallback;
    // Other kinds keep their number in i, so an Int 5 reads as 5.0.
    return v->kind == ConfigKind::Real ? v->r : static_cast<double>(v->i);
}

bool ConfigStanza::getBool(std::string_view keyword, bool fallback) const {
    const ConfigValue* v = value(keyword);
    return v ? v->i != 0 : fallback;
}

std::string ConfigStanza::getString(std::string_view keyword, const std::string& fallback) const {
    const ConfigValue* v = value(keyword);
    return v ? v->s : fallback;
}

std::vector<std::string> ConfigStanza::getList(std::string_view keyword) const {
    const ConfigValue* v = value(keyword);
    return v ? v->list : std::vector<std::string>();
}

std::vector<int64_t> ConfigStanza::getIntList(std::string_view keyword) const {
    const ConfigValue* v = value(keyword);
    return v ? v->ints : std::vector<int64_t>();
}

uint64_t ConfigStanza::getFlags(std::string_view keyword) const {
    const ConfigValue* v = value(keyword);
    return v ? static_cast<uint64_t>(v->i) : 0;
}

// The expression still belongs to the value; the caller only borrows it.
Expression* ConfigStanza::getExpr(std::string_view keyword) const {
    const ConfigValue* v = value(keyword);
    return v ? v->expr.get() : nullptr;
}

ConfigStanza* ConfigStanza::find_substanza(const char* name, int type) {
    if (name == nullptr) return nullptr;
    for (ConfigStanza* s : subs_) {
        if (s->stanzaType() == type && s->name() == name) {
            // The caller receives its own reference and must release it.
            s->get_ref("ConfigStanza::find_substanza");
            return s;
        }
    }
    return nullptr;
}

Element* ConfigStanza::fetch(const char* name) {
    // Must precede value(), since a string_view cannot be built from a null pointer.
    if (name == nullptr) return nullptr;
    const ConfigValue* v = value(name);
    // Stanza keywords hide names of the base context, which is asked only when the whole fallback
    // chain has no value.
    if (v == nullptr) return Context::fetch(name);
    switch (v->kind) {
        case ConfigKind::Int:
        case ConfigKind::Bool:
        case ConfigKind::Enum:
            return Element::allocate_int(static_cast<int>(v->i));
        case ConfigKind::Int64:
        case ConfigKind::DebugFlags:
            return Element::allocate_int64(v->i);
        case ConfigKind::Real:
            return Element::allocate_float(v->r);
        case ConfigKind::String:
            return Element::allocate_string(string(v->s));
        case ConfigKind::List: {
            SimpleVector<string> items;
            for (const std::string& s : v->list) items.insert(string(s));
            return Element::allocate_array(QW_STRING, items);
        }
        case ConfigKind::IntList: {
            SimpleVector<int64_t> items;
            for (int64_t n : v->ints) items.insert(n);
            return Element::allocate_array(QW_INT64, items);
        }
        case ConfigKind::Expr:
            return Element::allocate_string(string(FormatExpression2(v->expr.get())));
    }
    return nullptr;
}

void ConfigStanza::setValue(std::string_view keyword, ConfigValue v, bool specified) {
    auto it = values_.find(keyword);
    if (it == values_.end())
        values_.emplace(ascii_lower(keyword), std::move(v));
    else
        it->second = std::move(v);
    if (specified) {
        if (specified_.find(keyword) == specified_.end()) specified_.insert(ascii_lower(keyword));
    } else if (auto s = specified_.find(keyword); s != specified_.end()) {
        // Storing an unspecified value clears an earlier mark: "Max" set as specified, then "MAX"
        // as not, leaves one entry "max" that isSpecified denies.
        specified_.erase(s);
    }
}

void ConfigStanza::addSubstanza(ConfigStanza* sub) {
    if (sub == nullptr) return;
    // Taken before the release below, so adding the same object again cannot destroy it.
    sub->get_ref("ConfigStanza::addSubstanza");
    for (ConfigStanza*& s : subs_) {
        if (s->stanzaType() == sub->stanzaType() && s->name() == sub->name()) {
            s->rel_ref("ConfigStanza::addSubstanza");
            // A substanza of equal type and name is replaced in place, keeping its position in the
            // list.
            s = sub;
            return;
        }
    }
    subs_.push_back(sub);
}

std::string MachineStanza::address() const {
    std::string a = getString("address");
    // An address that is absent or empty gives way to the stanza's name.
    return a.empty() ? name().str() : a;
}
