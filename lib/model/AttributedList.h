// A routable list of records, each with an attribute record of its own: the
// machines of a step, each with its Status there. The list is itself a
// record, so that it can be one field of another. It travels in a tagged
// form (2003 lookup flag, 2002 update mode, 2001, then key, record and
// attribute per item, then the end marker), in a fast form (two ints, then
// key, sub-type, record and attribute per item, then the end marker), and in
// the older fast form for peers below version 200 (two ints, a count, the
// items). See docs/wire.md, "Machine status lists".
//
// Each entry holds a counted reference on its record and on its attribute.
// Received records are made from their key (lookup flag 0) or looked up
// among the records the program holds (lookup flag set): the traits of the
// record class say how.
#pragma once

#include <list>
#include <memory>

#include "log/Log.h"
#include "model/ModelSpecs.h"
#include "stream/QwStream.h"
#include "thread/Thread.h"
#include "util/Context.h"
#include "util/ElementValue.h"
#include "util/ListWire.h"

// The string element that closes the items.
inline constexpr const char* kAttributedListEndMarker = ".end of attributed list.";

// How received records are made: allocate(key) a new record named by the
// key, locate(key) a record the program holds, with a reference for the
// caller; null when there is none. Record classes specialise it.
template <class Object>
struct AttributedListTraits {
    static Object* allocate(Element*) { return new Object; }
    static Object* locate(Element*) { return nullptr; }
};

template <class Object, class Attribute>
class AttributedList : public Context {
  public:
    struct AttributedAssociation {
        Object* object;
        Attribute* attribute;
    };
    using Entries = std::list<AttributedAssociation>;
    using cursor_t = typename Entries::iterator;

    AttributedList() = default;
    AttributedList(const AttributedList&) = delete;
    AttributedList& operator=(const AttributedList&) = delete;
    ~AttributedList() override { clearList(); }

    int lookup() const { return lookup_; }
    void setLookup(int on) { lookup_ = on; }
    int count() const { return static_cast<int>(entries_.size()); }
    Entries& entries() { return entries_; }

    // Appends the record with a new attribute; cursor is left on the new entry.
    Attribute* insert_last(Object* object, cursor_t& cursor) {
        auto* attribute = new Attribute;
        object->get_ref(kAssociationMade);
        attribute->get_ref(kAssociationMade);
        entries_.push_back({object, attribute});
        cursor = std::prev(entries_.end());
        return attribute;
    }
    // The attribute of the first entry of that record (by identity), or null.
    Attribute* attributeOf(const Object* object) {
        for (auto& a : entries_)
            if (a.object == object) return a.attribute;
        return nullptr;
    }
    // Gives back every entry's attribute and record.
    void clearList() {
        for (auto& a : entries_) {
            if (a.attribute) a.attribute->rel_ref(kAssociationGone);
            if (a.object) a.object->rel_ref(kAssociationGone);
        }
        entries_.clear();
    }

    // 2003: the lookup flag; any other number is reported and answers none.
    Element* fetch(QW_Specification spec) override {
        if (spec == attributed_spec::LOOKUP) return Element::allocate_int(lookup_);
        dprintfx(0x83, 31, 3, "%1$s: %2$s does not recognize field %3$s(%4$ld)\n",
                 qw_program_name(), __PRETTY_FUNCTION__, specification_name(spec),
                 static_cast<long>(spec));
        dprintfx(0x83, 31, 4,
                 "%1$s: 7446-568 %2$s is returning a NULL element for field %3$s(%4$ld)\n",
                 qw_program_name(), __PRETTY_FUNCTION__, specification_name(spec),
                 static_cast<long>(spec));
        return nullptr;
    }
    Element* fetch(const char* name) override { return Context::fetch(name); }

    // 2003 sets the lookup flag; every element is given back.
    int insert(QW_Specification spec, Element* e) override {
        int value = 0;
        if (spec == attributed_spec::LOOKUP && e && e->to_int(value)) lookup_ = value;
        if (e) Element::discard(e);
        return 1;
    }

    int routeValue(QwStream& s) override { return list_wire::routeKeepingListMode(*this, s); }

    int encode(QwStream& s) override {
        int saved = s.locateSetting();
        s.setLocateSetting(2);
        int ok = 1;
        if (list_wire::peerVersion() >= 100) {
            if (saved == 2) {
                ok = route_variable(s, attributed_spec::LOOKUP);
                if (ok) {
                    dprintfx(0x400, "%s: Routed %s (%ld) in %s\n", qw_program_name(),
                             specification_name(attributed_spec::LOOKUP),
                             static_cast<long>(attributed_spec::LOOKUP), __PRETTY_FUNCTION__);
                } else {
                    dprintfx(0x83, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n",
                             qw_program_name(), specification_name(attributed_spec::LOOKUP),
                             static_cast<long>(attributed_spec::LOOKUP), __PRETTY_FUNCTION__);
                }
            } else {
                ok = list_wire::routeNumbered(s, attributed_spec::LOOKUP, saved != 0 ? 1 : 0);
            }
        }
        if (ok) ok = list_wire::routeNumbered(s, attributed_spec::UPDATE_MODE, s.listMode());
        if (ok) {
            int items = attributed_spec::ITEMS;
            ok = s.route(items);
        }
        for (auto it = entries_.begin(); ok && it != entries_.end(); ++it) {
            if (it->object->enableRoute() != 1) continue;
            ok = routeKey(s, it->object) && routeRecord(s, it->object) &&
                 (!it->attribute || routeRecord(s, it->attribute));
        }
        if (ok) ok = list_wire::routeEndMarker(s, kAttributedListEndMarker);
        s.setLocateSetting(saved);
        return ok;
    }

    int decode(QW_Specification spec, QwStream& s) override {
        switch (spec) {
            case attributed_spec::UPDATE_MODE:
                if (!list_wire::readListMode(s)) return 0;
                if (s.listMode() == 0) clearList();
                return 1;
            case attributed_spec::ITEMS:
                return decodeItems(s, false);
            default:
                return Context::decode(spec, s);
        }
    }

    int routeFastPath(QwStream& s) override { return list_wire::routeFastPath(*this, s); }

    int encodeFastPath(QwStream& s) {
        if (list_wire::peerVersion() < 200) return encodeFastPathToPreTesmor(s);
        int saved = s.locateSetting();
        s.setLocateSetting(2);
        int ok = list_wire::routeInt(s, lookupValue(saved)) && list_wire::routeInt(s, s.listMode());
        for (auto it = entries_.begin(); ok && it != entries_.end(); ++it)
            if (it->object->enableRoute() == 1) ok = routeFastItem(s, *it);
        if (ok) ok = list_wire::routeEndMarker(s, kAttributedListEndMarker);
        s.setLocateSetting(saved);
        return ok;
    }

    int encodeFastPathToPreTesmor(QwStream& s) {
        int saved = s.locateSetting();
        s.setLocateSetting(2);
        int ok = 1;
        if (list_wire::peerVersion() >= 100) ok = list_wire::routeInt(s, lookupValue(saved));
        ok = ok && list_wire::routeInt(s, s.listMode());
        int sent = 0;
        for (auto& a : entries_) sent += a.object->enableRoute() == 1;
        if (ok) ok = list_wire::routeInt(s, sent);
        for (auto it = entries_.begin(); ok && it != entries_.end(); ++it)
            if (it->object->enableRoute() == 1) ok = routeFastItem(s, *it);
        s.setLocateSetting(saved);
        return ok;
    }

    // Both fast layouts: the count only from a peer below version 200, the
    // lookup int from every peer that sends one (100 and above): reading it
    // from an older peer would take its mode for the flag and misread the rest.
    int decodeFastPath(QwStream& s) {
        if (list_wire::peerVersion() >= 100 && !s.route(lookup_)) {
            s.setListMode(1);
            return 0;
        }
        int mode = 1;
        if (!s.route(mode)) return 0;
        s.setListMode(mode);
        if (mode == 0) clearList();
        return decodeItems(s, true);
    }

  private:
    static constexpr const char* kAssociationMade =
        "AttributedList<Object, Attribute>::AttributedAssociation::AttributedAssociation(Object&)";
    static constexpr const char* kAssociationGone =
        "AttributedList<Object, Attribute>::AttributedAssociation::~AttributedAssociation()";

    int lookupValue(int setting) const { return setting == 2 ? lookup_ : setting == 0 ? 0 : 1; }
    static int routeKey(QwStream& s, Object* object) {
        Element* key = object->key();
        if (!key) return 0;
        int ok = key->route(s);
        Element::discard(key);
        return ok;
    }
    template <class R>
    static int routeRecord(QwStream& s, R* record) {
        record->contextReadLock(&s);
        int ok = record->route(s);
        record->contextUnLock(&s);
        return ok;
    }
    static int routeFastItem(QwStream& s, AttributedAssociation& a) {
        int type = a.object->sub_type();
        return routeKey(s, a.object) && s.route(type) && a.object->routeFastPath(s) &&
               (!a.attribute || a.attribute->routeFastPath(s));
    }
    // Reads into the record or attribute given: a tagged record, or the fast form.
    static int readInto(QwStream& s, Context* record, bool fast) {
        if (fast) return record->routeFastPath(s);
        Element* target = record;
        return Element::route_decode(s, target);
    }
    cursor_t findMatch(Element* key) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (it->object->matches(key)) return it;
        return entries_.end();
    }

    // The items up to the end marker (or, fast from an old peer, the count).
    int decodeItems(QwStream& s, bool fast) {
        bool counted = fast && list_wire::peerVersion() < 200;
        int remaining = 0;
        if (counted) {
            if (!s.route(remaining)) return 0;
            if (remaining <= 0) return 1;
            if (remaining > s.maxCount()) return 0;
        }
        int mode = s.listMode();
        for (int n = 0;; ++n) {
            if (counted && n == remaining) return 1;
            if (!counted && n >= s.maxCount()) return 0;
            Element* key = nullptr;
            if (!list_wire::readItemKey(s, kAttributedListEndMarker, key)) return 0;
            if (!key) return 1;
            int type = 0;
            if (fast && !s.route(type)) {
                Element::discard(key);
                return 0;
            }
            int ok = decodeItem(s, key, mode, fast);
            Element::discard(key);
            if (!ok) return 0;
        }
    }

    int decodeItem(QwStream& s, Element* key, int mode, bool fast) {
        cursor_t match = entries_.end();
        if ((mode == 1 || mode == 2) && !entries_.empty()) match = findMatch(key);
        if (match != entries_.end()) {
            return readInto(s, match->object, fast) &&
                   readInto(s,
                            match->attribute ? static_cast<Context*>(match->attribute)
                                             : scratchAttribute().get(),
                            fast);
        }
        if (mode == 2) {
            // Not held here: the data is read past into scratch records.
            Object* scratch = AttributedListTraits<Object>::allocate(key);
            if (!scratch) return 0;
            scratch->get_ref(kAssociationMade);
            auto attribute = scratchAttribute();
            int ok = readInto(s, scratch, fast) && readInto(s, attribute.get(), fast);
            scratch->rel_ref(kAssociationGone);
            return ok;
        }
        Object* object = nullptr;
        if (lookup_ == 0) {
            object = AttributedListTraits<Object>::allocate(key);
        } else {
            object = AttributedListTraits<Object>::locate(key);
        }
        if (!object) {
            dprintfx(dbg::ERROR, "%s: no record for a received key of the machine status list.\n",
                     qw_program_name());
            return 0;
        }
        cursor_t cursor;
        Attribute* attribute = insert_last(object, cursor);
        // The lookup's reference: the entry holds its own now.
        if (lookup_ != 0) object->rel_ref(kLookupDone);
        return readInto(s, object, fast) && readInto(s, attribute, fast);
    }

    struct ScratchDeleter {
        void operator()(Attribute* a) const { delete a; }
    };
    static std::unique_ptr<Attribute, ScratchDeleter> scratchAttribute() {
        return std::unique_ptr<Attribute, ScratchDeleter>(new Attribute);
    }

    static constexpr const char* kLookupDone =
        "int AttributedList<Object, Attribute>::decode(QW_Specification, QwStream&)";

    int lookup_ = 0;
    Entries entries_;
};
