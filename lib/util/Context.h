// The routable record: an Element whose fields are addressed by
// field numbers, with a record lock for its subclasses, a labelled
// atomic reference count, and named attributes.
//
// Ownership: a record starts with count 0. Whoever keeps it takes a
// reference; the release that brings the count to 0 deletes the record, and a
// release below 0 aborts the program. A record nobody ever referenced is
// deleted by its creator.
#pragma once

#include <atomic>

#include "thread/Semaphore.h"
#include "util/Element.h"
#include "util/Vector.h"

class Context : public Element {
  public:
    Context();
    // A copy has fresh locks, count 0 and copies of the attributes.
    Context(const Context& other);
    Context& operator=(const Context&) = delete;
    ~Context() override;

    QW_Type type() const override { return QW_CONTEXT; }
    QW_Type sub_type() const override { return QW_CONTEXT; }
    const char* type_name() const override { return "Context"; }
    void deallocate() override {}
    void clear() override {}
    // The record routine: the record's type code and sub-type, then, by the
    // stream's direction, its fields (encode) or each field read (decode)
    // until the closing field number 4001.
    int route(QwStream& s) override;
    int routeValue(QwStream& s) override;

    // Writes the record's fields as field number and element pairs. A plain
    // record has none.
    virtual int encode(QwStream& s);
    // Reads the value of one field: one element handed to insert(). Answers
    // 1 when the element was read (a field the record does not know is read
    // past and reported), 0 when the stream failed.
    virtual int decode(QW_Specification spec, QwStream& s);
    // A new element holding the field's value, or null.
    virtual Element* fetch(QW_Specification spec);
    // By name: the attribute of that name (a copy of its value), or null.
    virtual Element* fetch(const char* name);
    // Stores the element's value in the field and gives the element back
    // (deallocate: values are deleted, records survive). Answers what
    // do_insert answered.
    virtual int insert(QW_Specification spec, Element* e);
    // The storing itself; non-zero when the field was stored. A plain record
    // stores nothing and reports the field.
    virtual int do_insert(QW_Specification spec, Element* e);
    virtual int verify_content() { return 1; }
    virtual void do_init() {}
    // The compact form of the record; a plain record sends nothing.
    virtual int routeFastPath(QwStream&) { return 1; }
    virtual Element* fetch_reference(NameRef*) { return nullptr; }

    // Takes a reference; answers the new count. The label names the caller.
    virtual int get_ref(const char* label);
    // Releases one; at 0 the record deletes itself, below 0 the program
    // aborts. Answers the new count (the record may be gone at 0).
    virtual int rel_ref(const char* label);
    // The count, read without the lock (for logs and "anybody else?").
    virtual int display_ref() const { return refCount_.load(std::memory_order_acquire); }

    // Held around routing a record; records that lock override the three.
    virtual void contextLock(QwStream*) {}
    virtual void contextReadLock(QwStream*) {}
    virtual void contextUnLock(QwStream*) {}

    // Writes spec and the element fetch(spec) answers (then gives it back),
    // or nothing when the stream does not want spec (QwStream::wants); on a
    // decoding stream reads spec (it must be that number) and decodes it.
    int route_variable(QwStream& s, QW_Specification spec);

    // Adds a named attribute, or replaces the value of one of that name. The
    // record keeps value elements (and deletes them with itself); a record
    // given as a value is only pointed to.
    int addAttribute(const string& name, Element* value);
    int attributeCount() const { return attrNames_.size(); }
    // Null when there is no such attribute; the record keeps the value.
    Element* attribute(const char* name) const;

    // A new record of the given sub-type made by the registered factory
    // (type 17 makes a plain record); null when none is registered.
    static Context* allocate_context(QW_Type type);

    // The record's read/write lock, free for subclasses.
    Semaphore& recordLock() { return recordLock_; }

  protected:
    Semaphore recordLock_;

  private:
    std::atomic<int> refCount_;
    Vector<string> attrNames_;
    Vector<Element*> attrValues_;
};

// Factories of records by sub-type, so that decoded records are of the
// program's own classes. Registration replaces an earlier one of the type.
class ContextFactory {
  public:
    using Create = Context* (*)();
    static void add_context_allocator(QW_Type type, Create create);
    static Create allocator(QW_Type type);
};

// A new T, as add_context_allocator takes it.
template <class T>
Context* allocate_context() {
    return new T;
}
