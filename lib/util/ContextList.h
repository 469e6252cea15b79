// The routable list of records. A ContextList<Object> is itself a record, so
// that a list can be one field of another record or the whole body of a
// message. It travels in the tagged form (field numbers 5004, 5003,
// 5002, 5001, the items, the end marker) or in the fast path (bare header
// ints, items, end marker; an older layout with a count for peers below
// version 200). See docs/wire.md, "Lists".
//
// Fate of the records it holds:
// - an owning list deletes its records when it is cleared or destroyed,
//   whatever their reference counts;
// - a list with reference counting holds one labelled reference per record
//   and gives it back when the record leaves without being deleted;
// - a list never deletes a record that it found through a locate lookup, nor
//   one that its holder put in while the holder had not made it owning: an
//   owner flag received from a peer covers only the records the list itself
//   made while decoding. Holders make a list owning with setOwner().
#pragma once

#include <cstdio>
#include <unordered_set>
#include <vector>

#include "log/Fatal.h"
#include "log/Log.h"
#include "stream/QwStream.h"
#include "thread/Thread.h"
#include "util/Context.h"
#include "util/ElementValue.h"
#include "util/ListWire.h"
#include "util/UiList.h"

constexpr QW_Specification QW_SPEC_LIST_ITEMS = 5001;
constexpr QW_Specification QW_SPEC_LIST_MODE = 5002;
constexpr QW_Specification QW_SPEC_LIST_OWNER = 5003;
constexpr QW_Specification QW_SPEC_LIST_LOCATE = 5004;

// The string element that closes the items of a list.
inline constexpr const char* kContextListEndMarker = ".end of context list.";

// The customisation point of lists whose records can be looked up among the
// records a program already holds (the cluster records): such an Object
// specialises this with locates = true and a locate(key) that answers the
// existing record with a reference handed to the caller, or null.
template <class Object>
struct ContextListTraits {
    static constexpr bool locates = false;
    static Object* locate(Element*) { return nullptr; }
};

// A standard container made routable. The base sends and receives nothing
// and answers 0; RoutableContainer and RoutablePtrContainer route elements.
template <class Container, class T>
class RoutableContainerBase : public Container {
  public:
    using Container::Container;
    virtual ~RoutableContainerBase() = default;
    virtual int route(QwStream&) { return 0; }
};

template <class Object>
class ContextList : public Context {
  public:
    using cursor_t = typename UiList<Object>::cursor_t;

    ContextList() = default;
    ContextList(const ContextList&) = delete;
    ContextList& operator=(const ContextList&) = delete;
    ~ContextList() override {
        clearList();
        list.destroy();
    }

    // The entries, first to last; holders walk them with the cursor
    // operations of UiList.
    UiList<Object> list;

    int owner() const { return owner_; }
    int locate() const { return locate_; }
    bool refcounting() const { return refcount_; }
    // The holder's own choice: an owning list deletes what it holds.
    void setOwner(int on) {
        owner_ = on;
        ownerChosen_ = on != 0;
        if (ownerChosen_) lent_.clear();
    }
    void setLocate(int on) { locate_ = on; }
    void setRefcount(bool on) { refcount_ = on; }
    int count() const { return list.count(); }

    // Appends e and sets cur to its entry; the list's own cursor stays. A
    // record gets the insert hook and, with reference counting, a reference;
    // a null entry gets neither.
    void insert_last(Object* e, cursor_t& cur) {
        list.insert_last(e, cur);
        if (!e) return;
        switch (origin_) {
            case Origin::Holder:
                if (!ownerChosen_) lent_.insert(e);
                break;
            case Origin::Located:
                located_.insert(e);
                break;
            case Origin::Decoded:
                break;
        }
        actionOnInsert(e);
        if (refcount_) e->get_ref(__PRETTY_FUNCTION__);
    }

    // Empties the list from the front: each record is deleted (owning list)
    // or released (reference counting) or left alone. A null entry stops the
    // clearing; the entries behind it stay. The list's cursor is not reset.
    void clearList() {
        while (list.first()) {
            Object* rec = list.delete_first();
            if (!rec) return;
            actionOnDelete(rec);
            bool located = takeMark(located_, rec);
            bool lent = takeMark(lent_, rec);
            if (located) {
                // The list holds one reference on a located record, counting or not.
                rec->rel_ref(__PRETTY_FUNCTION__);
            } else if (owner_ && !lent) {
                delete rec;
            } else if (refcount_) {
                rec->rel_ref(__PRETTY_FUNCTION__);
            }
        }
    }

    // Empties the list without deleting any record: each goes through the
    // delete hook and, with reference counting, is released; entries behind
    // a null entry are freed untouched. cur is set to null.
    void destroy(cursor_t& cur) {
        while (list.first()) {
            Object* rec = list.delete_first();
            if (!rec) break;
            actionOnDelete(rec);
            bool located = takeMark(located_, rec);
            takeMark(lent_, rec);
            if (refcount_ || located) rec->rel_ref(__PRETTY_FUNCTION__);
        }
        list.destroy();
        located_.clear();
        lent_.clear();
        cur = nullptr;
    }

    virtual void actionOnInsert(Object*) {}
    virtual void actionOnDelete(Object*) {}

    // The list's fields: 5003 the owner flag, 5004 the locate flag.
    Element* fetch(QW_Specification spec) override {
        switch (spec) {
            case QW_SPEC_LIST_OWNER:
                return Element::allocate_int(owner_);
            case QW_SPEC_LIST_LOCATE:
                return Element::allocate_int(locate_);
            default:
                dprintfx(dbg::ALWAYS, 32, 8, "%s: 7446-591 %s (%d) not recognized by fetch()\n",
                         qw_program_name(), specification_name(spec), spec);
                return nullptr;
        }
    }
    Element* fetch(const char* name) override { return Context::fetch(name); }

    // 5003 and 5004 set the flags from the element's integer value; other
    // numbers are reported and ignored (a newer peer's extra field does not
    // fail a decode). The element is given back; answers 1. Items (5001)
    // arrive only through decode: inserting them is a program error.
    int insert(QW_Specification spec, Element* e) override {
        int value = 0;
        switch (spec) {
            case QW_SPEC_LIST_OWNER:
                if (e && e->to_int(value)) owner_ = value;
                break;
            case QW_SPEC_LIST_LOCATE:
                if (e && e->to_int(value)) locate_ = value;
                break;
            case QW_SPEC_LIST_ITEMS:
                QW_FATAL("%s: field %s (%d) cannot be inserted", __PRETTY_FUNCTION__,
                         specification_name(spec), spec);
            default:
                fprintf(stderr, "%s (%d) not recognized by %s\n", specification_name(spec), spec,
                        __PRETTY_FUNCTION__);
                dprintfx(dbg::ALWAYS, 32, 9, "%s: 7446-592 %s (%d) not recognized by insert()\n",
                         qw_program_name(), specification_name(spec), spec);
                break;
        }
        if (e) e->deallocate();
        return 1;
    }

    int routeValue(QwStream& s) override { return list_wire::routeKeepingListMode(*this, s); }

    int routeFastPath(QwStream& s) override { return list_wire::routeFastPath(*this, s); }

    // The tagged form: [5004 flag] 5003 flag 5002 mode 5001, then key and
    // record per sent record, then the end marker. 5004 is left out for
    // peers below version 100.
    int encode(QwStream& s) override {
        const char* where = __PRETTY_FUNCTION__;
        int saved = s.locateSetting();
        s.setLocateSetting(2);
        int ok = 1;
        if (list_wire::peerVersion() >= 100) {
            ok = saved == 2 ? routeLogged(s, QW_SPEC_LIST_LOCATE, where)
                            : list_wire::routeNumbered(s, QW_SPEC_LIST_LOCATE, saved == 0 ? 0 : 1);
        }
        if (ok) {
            int setting = s.ownerSetting();
            ok = setting == 2
                     ? routeLogged(s, QW_SPEC_LIST_OWNER, where)
                     : list_wire::routeNumbered(s, QW_SPEC_LIST_OWNER, setting == 0 ? 0 : 1);
        }
        if (ok) ok = list_wire::routeNumbered(s, QW_SPEC_LIST_MODE, s.listMode());
        if (ok) {
            int items = QW_SPEC_LIST_ITEMS;
            ok = s.route(items);
        }
        for (cursor_t link = list.first(); ok && link && link->element; link = link->next) {
            Object* rec = link->element;
            if (!rec->enableRoute()) continue;
            ok = routeKey(s, rec);
            if (!ok) break;
            rec->contextReadLock(&s);
            ok = rec->route(s);
            rec->contextUnLock(&s);
        }
        if (ok) ok = list_wire::routeEndMarker(s, kContextListEndMarker);
        s.setLocateSetting(saved);
        return ok;
    }

    // One field of the tagged form: 5001 the items, 5002 the mode; the others
    // go to insert() (5003, 5004 set the flags; unknown numbers are reported).
    int decode(QW_Specification spec, QwStream& s) override {
        switch (spec) {
            case QW_SPEC_LIST_ITEMS:
                return decodeItems(s, __PRETTY_FUNCTION__);
            case QW_SPEC_LIST_MODE:
                if (!list_wire::readListMode(s)) return 0;
                if (s.listMode() == 0) clearList();
                return 1;
            default: {
                Element* e = nullptr;
                if (!Element::route_decode(s, e)) return 0;
                auto* record = dynamic_cast<Context*>(e);
                insert(spec, e);
                // The list keeps no element given to insert().
                if (record && record->display_ref() == 0) delete record;
                return 1;
            }
        }
    }

    // The fast path, current layout: locate, owner and mode as XDR ints, then
    // key element, sub-type and fast form per sent record, then the end
    // marker. Older peers get encodeFastPathToPreTesmor.
    virtual int encodeFastPath(QwStream& s) {
        if (list_wire::peerVersion() < 200) return encodeFastPathToPreTesmor(s);
        int saved = s.locateSetting();
        s.setLocateSetting(2);
        int ok = list_wire::routeInt(s, flagValue(saved, locate_)) &&
                 list_wire::routeInt(s, flagValue(s.ownerSetting(), owner_)) &&
                 list_wire::routeInt(s, s.listMode());
        for (cursor_t link = list.first(); ok && link && link->element; link = link->next) {
            Object* rec = link->element;
            if (rec->enableRoute()) ok = routeFastItem(s, rec);
        }
        if (ok) ok = list_wire::routeEndMarker(s, kContextListEndMarker);
        s.setLocateSetting(saved);
        return ok;
    }

    // Reads either fast-path layout by the peer's version. New records are
    // made by the factory of the sub-type on the wire and must be of the
    // list's record class; the received mode stays on the stream.
    virtual int decodeFastPath(QwStream& s) {
        int version = list_wire::peerVersion();
        bool older = version < 200;
        int value = 0;
        // Peers below 100 send no locate value.
        if (version >= 100) {
            if (!s.route(value)) return failHeader(s);
            locate_ = value;
        }
        if (!s.route(value)) return failHeader(s);
        owner_ = value;
        int mode = 1;
        if (!s.route(mode)) return failHeader(s);
        s.setListMode(mode);
        if (mode == 0) clearList();

        int remaining = 0;
        if (older) {
            if (!s.route(remaining)) return 0;
            if (remaining <= 0) return 1;
            if (remaining > s.maxCount()) {
                dprintfx(dbg::ERROR,
                         "ContextList: a list of %d records is over the limit of %d, "
                         "fd = %d.\n",
                         remaining, s.maxCount(), s.get_fd());
                return 0;
            }
        }
        DecodeDepth depth;
        if (!depth.ok()) return 0;
        for (int n = 0;; ++n) {
            if (older && n == remaining) return 1;
            if (!older && n >= s.maxCount()) return tooMany(s);
            Element* key = nullptr;
            if (!list_wire::readItemKey(s, kContextListEndMarker, key)) return 0;
            if (!key) return 1;
            int type = 0;
            if (!s.route(type)) {
                Element::discard(key);
                return 0;
            }
            Object* target = (mode == 1 || mode == 2) ? findMatch(key) : nullptr;
            if (!target && mode != 2) {
                Object* found = locateRecord(key, __PRETTY_FUNCTION__);
                if (found) {
                    int ok = found->routeFastPath(s);
                    Element::discard(key);
                    if (!ok) return 0;
                    continue;
                }
            }
            bool fresh = false;
            if (!target) {
                target = makeRecord(type, s);
                if (!target) {
                    Element::discard(key);
                    return 0;
                }
                fresh = true;
            }
            int ok = target->routeFastPath(s);
            if (fresh) {
                if (ok && mode != 2) {
                    appendAs(Origin::Decoded, target);
                } else {
                    Element::discard(target);
                }
            }
            Element::discard(key);
            if (!ok) return 0;
        }
    }

    // The older fast-path layout: [locate] owner mode count, then count
    // items; no end marker. Peers below 100 get no locate value.
    virtual int encodeFastPathToPreTesmor(QwStream& s) {
        int saved = s.locateSetting();
        s.setLocateSetting(2);
        int ok = 1;
        if (list_wire::peerVersion() >= 100) ok = list_wire::routeInt(s, flagValue(saved, locate_));
        ok = ok && list_wire::routeInt(s, flagValue(s.ownerSetting(), owner_)) &&
             list_wire::routeInt(s, s.listMode());
        std::vector<Object*> sent;
        for (cursor_t link = list.first(); link && link->element; link = link->next) {
            if (link->element->enableRoute()) sent.push_back(link->element);
        }
        if (ok) ok = list_wire::routeInt(s, static_cast<int>(sent.size()));
        for (size_t i = 0; ok && i < sent.size(); ++i) ok = routeFastItem(s, sent[i]);
        s.setLocateSetting(saved);
        return ok;
    }

  private:
    enum class Origin { Holder, Decoded, Located };

    static int flagValue(int setting, int own) { return setting == 2 ? own : setting == 0 ? 0 : 1; }

    static bool takeMark(std::unordered_multiset<const Object*>& marks, const Object* rec) {
        if (marks.empty()) return false;
        auto it = marks.find(rec);
        if (it == marks.end()) return false;
        marks.erase(it);
        return true;
    }

    int routeLogged(QwStream& s, QW_Specification spec, const char* where) {
        int ok = route_variable(s, spec);
        if (ok) {
            dprintfx(dbg::FULLDEBUG, "%s: Routed %s (%ld) in %s\n", qw_program_name(),
                     specification_name(spec), static_cast<long>(spec), where);
        } else {
            dprintfx(0x83, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", qw_program_name(),
                     specification_name(spec), static_cast<long>(spec), where);
        }
        return ok;
    }

    static int routeKey(QwStream& s, Object* rec) {
        Element* key = rec->key();
        int ok = key ? key->route(s) : 0;
        if (key) key->deallocate();
        return ok;
    }

    static int routeFastItem(QwStream& s, Object* rec) {
        if (!routeKey(s, rec)) return 0;
        int type = rec->sub_type();
        if (!s.route(type)) return 0;
        rec->contextReadLock(&s);
        int ok = rec->routeFastPath(s);
        rec->contextUnLock(&s);
        return ok;
    }

    static int failHeader(QwStream& s) {
        s.setListMode(1);
        return 0;
    }

    static int tooMany(QwStream& s) {
        dprintfx(dbg::ERROR, "ContextList: a list of more than %d records is refused, fd = %d.\n",
                 s.maxCount(), s.get_fd());
        return 0;
    }

    // The first record, up to a null entry, that the key names.
    Object* findMatch(Element* key) {
        for (cursor_t link = list.first(); link && link->element; link = link->next) {
            if (link->element->matches(key)) return link->element;
        }
        return nullptr;
    }

    void appendAs(Origin origin, Object* rec) {
        Origin before = origin_;
        origin_ = origin;
        cursor_t cur = nullptr;
        insert_last(rec, cur);
        origin_ = before;
    }

    // For lists of records that can be looked up: the existing record the key
    // names, appended; the list keeps one reference on it (the lookup's own
    // when the list does not count references).
    Object* locateRecord(Element* key, const char* where) {
        if constexpr (ContextListTraits<Object>::locates) {
            if (!locate_) return nullptr;
            Object* found = ContextListTraits<Object>::locate(key);
            if (!found) return nullptr;
            appendAs(Origin::Located, found);
            if (refcount_) found->rel_ref(where);
            return found;
        } else {
            (void)key;
            (void)where;
            return nullptr;
        }
    }

    // A new record of the sub-type read from a peer: unknown types and types
    // of another record class are refused.
    Object* makeRecord(QW_Type type, QwStream& s) {
        Context* made = Context::allocate_context(type);
        if (!made) {
            dprintfx(dbg::ERROR, "ContextList: no record class for type %d in %s, fd = %d.\n", type,
                     __PRETTY_FUNCTION__, s.get_fd());
            return nullptr;
        }
        auto* rec = dynamic_cast<Object*>(made);
        if (!rec) {
            dprintfx(dbg::ERROR,
                     "ContextList: a record of type %s (%d) cannot join the list in %s, "
                     "fd = %d.\n",
                     type_to_string(type), type, __PRETTY_FUNCTION__, s.get_fd());
            Element::discard(made);
        }
        return rec;
    }

    // The items of the tagged form; where is decode's signature, the label of
    // the reference given back after a lookup.
    int decodeItems(QwStream& s, const char* where) {
        int mode = s.listMode();
        Element* key = nullptr;
        if (!Element::route_decode(s, key)) return 0;
        for (int n = 0;; ++n) {
            if (!key) return 1;
            if (list_wire::isEndMarker(key, kContextListEndMarker)) {
                Element::discard(key);
                return 1;
            }
            if (n >= s.maxCount()) {
                Element::discard(key);
                return tooMany(s);
            }
            Object* target = (mode == 1 || mode == 2) ? findMatch(key) : nullptr;
            if (!target && mode != 2) target = locateRecord(key, where);
            Element* read = target;
            int ok = Element::route_decode(s, read);
            if (ok && !target && read) {
                auto* rec = dynamic_cast<Object*>(read);
                if (rec) {
                    if (mode == 2) {
                        Element::discard(rec);
                    } else {
                        appendAs(Origin::Decoded, rec);
                    }
                } else if (dynamic_cast<Context*>(read)) {
                    dprintfx(dbg::ERROR,
                             "ContextList: a record of type %s (%d) cannot join the list in %s, "
                             "fd = %d.\n",
                             type_to_string(read->sub_type()), read->sub_type(),
                             __PRETTY_FUNCTION__, s.get_fd());
                    ok = 0;
                    Element::discard(read);
                } else {
                    Element::discard(read);  // a value is no record: nothing to append
                }
            }
            Element::discard(key);
            if (!ok) return 0;
            key = nullptr;
            if (!Element::route_decode(s, key)) return 0;
        }
    }

    int owner_ = 0;
    int locate_ = 0;
    bool refcount_ = true;
    bool ownerChosen_ = false;
    Origin origin_ = Origin::Holder;
    // Records the list must never delete: found by locate, and put in by the
    // holder while the holder had not made the list owning.
    std::unordered_multiset<const Object*> located_;
    std::unordered_multiset<const Object*> lent_;
};
