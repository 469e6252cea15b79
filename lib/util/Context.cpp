/*
 * Carries a record over a stream as two type codes and a run of numbered fields, and keeps its
 * reference count and named attributes. On decoding, route checks the codes, routeValue reads
 * field numbers and passes each to decode, decode reads one element, and insert has do_insert
 * store it before giving it back. Encoding takes the same path down to encode, which subclasses
 * override. The count is atomic and the factory table has a mutex, but attributes are changed
 * without a lock here.
 */
#include "util/Context.h"

#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "log/Log.h"
#include "stream/QwStream.h"

namespace {

struct Factories {
    std::mutex m;
    std::unordered_map<QW_Type, ContextFactory::Create> byType;
};

// Built on the first call, so a registration made from another file's static initialiser finds the
// table ready.
Factories& factories() {
    static Factories* f = new Factories;  // used by threads until the end
    return *f;
}

}  // namespace

Context::Context() : recordLock_(1, 0, 0), refCount_(0) {}

Context::Context(const Context& other)
    : Element(other), recordLock_(1, 0, 0), refCount_(0) {
    for (int i = 0; i < other.attrNames_.size(); ++i) {
        Element* value = other.attrValues_[i];
        attrNames_.insert(other.attrNames_[i]);
        // A null value is copied as null rather than skipped, because names and values are matched
        // by index.
        attrValues_.insert(value ? value->copy() : nullptr);
    }
}

Context::~Context() {
    for (int i = 0; i < attrValues_.size(); ++i) {
        if (attrValues_[i]) attrValues_[i]->deallocate();
    }
}

int Context::route(QwStream& s) {
    switch (s.direction()) {
        case XDR_ENCODE: {
            int type = this->type();
            int subType = sub_type();
            return s.route(type) && s.route(subType) && routeValue(s);
        }
        case XDR_DECODE: {
            // Lives until the case ends, so it is still held while routeValue reads records nested
            // in this one.
            DecodeDepth depth;
            if (!depth.ok()) return 0;
            int type = 0;
            int subType = 0;
            if (!s.route(type) || !s.route(subType)) return 0;
            if (type != this->type() || subType != sub_type()) {
                dprintfx(dbg::ERROR,
                         "Context: expected a record of type %d, sub-type %s (%d); got type %d, "
                         "sub-type %d, fd = %d.\n",
                         this->type(), type_to_string(sub_type()), sub_type(), type, subType,
                         s.get_fd());
                return 0;
            }
            return routeValue(s);
        }
        default:
            return 1;
    }
}

int Context::routeValue(QwStream& s) {
    switch (s.direction()) {
        case XDR_ENCODE: {
            if (!encode(s)) return 0;
            int end = QW_SPEC_END_OF_CONTEXT;
            return s.route(end);
        }
        case XDR_DECODE: {
            // Every field costs at least its number, so the stream's end
            // bounds the loop; the count limit bounds what one record holds.
            for (int fields = 0;; ++fields) {
                int spec = 0;
                if (!s.route(spec)) return 0;
                // Tested before the limit, so a record with exactly maxCount() fields passes: with
                // a limit of 3, the end number after the third field is accepted and a fourth
                // field number is refused.
                if (spec == QW_SPEC_END_OF_CONTEXT) return 1;
                if (fields >= s.maxCount()) {
                    dprintfx(dbg::ERROR,
                             "Context: a record of more than %d fields is refused, "
                             "fd = %d.\n",
                             s.maxCount(), s.get_fd());
                    return 0;
                }
                if (!decode(spec, s)) return 0;
            }
        }
        default:
            return 1;
    }
}

int Context::encode(QwStream&) {
    return 1;
}

int Context::decode(QW_Specification spec, QwStream& s) {
    Element* e = nullptr;
    if (!Element::route_decode(s, e)) return 0;
    // The cast must come before insert(), which may delete a value element and leave e dangling.
    auto* record = dynamic_cast<Context*>(e);
    int stored = insert(spec, e);
    // A record read for a field that was not stored belongs to nobody.
    if (record && !stored && record->display_ref() == 0) delete record;
    // A field that was read but not stored still counts as success, so routeValue goes on to the
    // next one.
    return 1;
}

Element* Context::fetch(QW_Specification) {
    return nullptr;
}

Element* Context::fetch(const char* name) {
    Element* value = attribute(name);
    return value ? value->copy() : nullptr;
}

int Context::insert(QW_Specification spec, Element* e) {
    int stored = do_insert(spec, e);
    // Runs whether or not the field was stored, so a do_insert override must take what it needs
    // from a value element and not keep the pointer.
    if (e) e->deallocate();
    return stored;
}

int Context::do_insert(QW_Specification spec, Element*) {
    dprintfx(dbg::ALWAYS, 32, 9, "%s: 7446-592 %s (%d) not recognized by insert()\n",
             qw_program_name(), specification_name(spec), spec);
    return 0;
}

// The count is atomic: a lock around it would only cost every reference a
// mutex (and every record a lock of its own).
int Context::get_ref(const char*) {
    return refCount_.fetch_add(1, std::memory_order_acq_rel) + 1;
}

int Context::rel_ref(const char*) {
    // fetch_sub answers the old count: from 1 this gives 0 and the record goes, from 0 it gives -1
    // and the program aborts. The local copy is needed because no member can be read after the
    // delete.
    const int count = refCount_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (count < 0) abort();
    if (count == 0) delete this;
    return count;
}

int Context::route_variable(QwStream& s, QW_Specification spec) {
    if (s.decoding()) {
        int number = 0;
        if (!s.route(number)) return 0;
        if (number != spec) {
            dprintfx(dbg::ERROR, "Context: expected field %s (%d), got %d, fd = %d.\n",
                     specification_name(spec), spec, number, s.get_fd());
            return 0;
        }
        return decode(spec, s);
    }
    // An unwanted field is a success with nothing written, while a wanted field that fetch cannot
    // supply fails the call.
    if (s.direction() == XDR_FREE || !s.wants(spec)) return 1;
    Element* e = fetch(spec);
    if (!e) return 0;
    int number = spec;
    int ok = s.route(number) && e->route(s);
    // Reached even when routing failed, so the fetched element is given back either way.
    e->deallocate();
    return ok;
}

int Context::addAttribute(const string& name, Element* value) {
    for (int i = 0; i < attrNames_.size(); ++i) {
        if (attrNames_[i] == name) {
            Element* old = attrValues_[i];
            attrValues_[i] = value;
            // Setting the same element again must not give it back, or the attribute would point
            // to a deleted value.
            if (old && old != value) old->deallocate();
            return 1;
        }
    }
    attrNames_.insert(name);
    attrValues_.insert(value);
    return 1;
}

Element* Context::attribute(const char* name) const {
    if (!name) return nullptr;
    for (int i = 0; i < attrNames_.size(); ++i) {
        if (attrNames_[i] == name) return attrValues_[i];
    }
    return nullptr;
}

Context* Context::allocate_context(QW_Type type) {
    ContextFactory::Create create = ContextFactory::allocator(type);
    // The table's mutex is already released here, so a factory may itself register or look up
    // types without deadlock.
    if (create) return create();
    if (type == QW_CONTEXT) return new Context;
    return nullptr;
}

void ContextFactory::add_context_allocator(QW_Type type, Create create) {
    Factories& f = factories();
    std::lock_guard<std::mutex> lock(f.m);
    if (create) {
        f.byType[type] = create;
    } else {
        f.byType.erase(type);
    }
}

ContextFactory::Create ContextFactory::allocator(QW_Type type) {
    Factories& f = factories();
    std::lock_guard<std::mutex> lock(f.m);
    // Uses find rather than indexing, so that asking for an unknown type adds no entry to the
    // table.
    auto it = f.byType.find(type);
    return it == f.byType.end() ? nullptr : it->second;
}
