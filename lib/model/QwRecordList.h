// A list of small records that belong to one holder record (a machine's
// adapters, resources and run classes): a counting ContextList in the tagged
// form that a peer can update but never make owning. The list holds one
// reference per record, so a record leaves only through its last release:
// whoever took a reference of its own (a snapshot of a machine's adapters,
// say) keeps a valid record whatever the next report does to the list.
#pragma once

#include <functional>
#include <vector>

#include "util/ContextList.h"

template <class Object>
class QwRecordList : public ContextList<Object> {
  public:
    QwRecordList() { this->setRefcount(true); }

    // The owner flag of a peer is read and dropped; the locate flag and the
    // rest go on as usual.
    int insert(QW_Specification spec, Element* e) override {
        if (spec == QW_SPEC_LIST_OWNER) {
            if (e) e->deallocate();
            return 1;
        }
        return ContextList<Object>::insert(spec, e);
    }

    // Appends rec (the list takes its reference).
    void append(Object* rec) {
        typename ContextList<Object>::cursor_t cur = nullptr;
        this->insert_last(rec, cur);
    }

    // The records, first to last, up to a null entry.
    std::vector<Object*> records() const {
        std::vector<Object*> out;
        for (auto link = this->list.first(); link && link->element; link = link->next)
            out.push_back(link->element);
        return out;
    }

    // Keeps only the records for which keep answers true, in their order;
    // the others lose the list's reference. Answers how many left.
    int retain(const std::function<bool(Object*)>& keep) {
        std::vector<Object*> all = records();
        std::vector<Object*> kept;
        for (Object* rec : all) {
            if (keep(rec)) {
                rec->get_ref(__PRETTY_FUNCTION__);  // alive across the rebuild
                kept.push_back(rec);
            }
        }
        typename ContextList<Object>::cursor_t cur = nullptr;
        this->destroy(cur);
        for (Object* rec : kept) {
            append(rec);
            rec->rel_ref(__PRETTY_FUNCTION__);
        }
        return static_cast<int>(all.size() - kept.size());
    }
    // Takes rec out of the list (dropping the list's reference): 1, or 0
    // when it is not listed.
    int remove(Object* rec) {
        return retain([rec](Object* r) { return r != rec; }) > 0 ? 1 : 0;
    }
    void clear() override { this->clearList(); }
};
