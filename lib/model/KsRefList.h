// The lists inside the Kestrane records: a vector of records that holds one
// reference on each (taken when a record is added, given back when it leaves),
// so that the release that brings a record's count to 0 deletes it. The
// holder's lock guards the list.
#pragma once

#include <vector>

template <class T>
class KsRefList {
  public:
    KsRefList() = default;
    KsRefList(const KsRefList&) = delete;
    KsRefList& operator=(const KsRefList&) = delete;
    ~KsRefList() { clear(); }

    void add(T* e) {
        if (!e) return;
        items_.push_back(e);
        e->get_ref(__PRETTY_FUNCTION__);
    }
    // Gives back every reference, first entry first; the list is empty before
    // the first release, so a record's destructor never sees a half list.
    void clear() {
        std::vector<T*> gone;
        gone.swap(items_);
        for (T* e : gone) e->rel_ref(__PRETTY_FUNCTION__);
    }

    int count() const { return static_cast<int>(items_.size()); }
    bool empty() const { return items_.empty(); }
    T* operator[](int i) const { return items_[static_cast<size_t>(i)]; }
    typename std::vector<T*>::const_iterator begin() const { return items_.begin(); }
    typename std::vector<T*>::const_iterator end() const { return items_.end(); }

  private:
    std::vector<T*> items_;
};
