// The doubly linked list of the system: pointers to objects it does not own,
// with a cursor of its own that insertions, walks and removals move.
#pragma once

template <class T>
struct UiLink {
    UiLink* next = nullptr;
    UiLink* previous = nullptr;
    T* element = nullptr;
};

template <class T>
class UiList {
  public:
    using cursor_t = UiLink<T>*;

    UiList() = default;
    UiList(const UiList&) = delete;
    UiList& operator=(const UiList&) = delete;
    virtual ~UiList() { destroy(); }

    // The list's own cursor: the link last reached, inserted at, or before a
    // removal; null stands before the first link. Setting it to null
    // restarts a walk with next().
    virtual cursor_t& get_cur() { return cursor_; }

    int count() const { return count_; }
    int size() const { return count_; }
    bool empty() const { return count_ == 0; }
    cursor_t first() const { return first_; }
    cursor_t last() const { return last_; }
    T* firstElement() const { return first_ ? first_->element : nullptr; }
    T* lastElement() const { return last_ ? last_->element : nullptr; }

    // Appends e; the list's cursor (or the given one) is set to the new link.
    void insert_last(T* e) { insert_last(e, cursor_); }
    void insert_last(T* e, cursor_t& cur) {
        auto* link = new UiLink<T>;
        link->element = e;
        link->previous = last_;
        if (last_) {
            last_->next = link;
        } else {
            first_ = link;
        }
        last_ = link;
        ++count_;
        cur = link;
    }

    // Puts e in front; the list's cursor (or the given one) is set to it.
    void insert_first(T* e) { insert_first(e, cursor_); }
    void insert_first(T* e, cursor_t& cur) {
        auto* link = new UiLink<T>;
        link->element = e;
        link->next = first_;
        if (first_) {
            first_->previous = link;
        } else {
            last_ = link;
        }
        first_ = link;
        ++count_;
        cur = link;
    }

    // Advances the cursor and answers the element reached; null at the end,
    // where the cursor stays until it is reset.
    T* next() { return next(cursor_); }
    T* next(cursor_t& cur) const {
        if (cur == last_) return nullptr;
        cur = cur ? cur->next : first_;
        return cur->element;
    }

    // Unlinks and frees the first link and answers its element (null when the
    // list is empty). A list cursor that stood on that link is reset to null,
    // so that a walk goes on with the new first link.
    T* delete_first() {
        if (!first_) return nullptr;
        UiLink<T>* link = first_;
        T* e = link->element;
        unlink(link);
        return e;
    }

    // Searches e from the first link with cur and removes its link; answers
    // e, or null when it is not listed (cur then stays on the last link, or
    // on a link without element). After a removal cur is on the link before
    // the removed one (null when the first was removed), so that next()
    // continues with the element that followed it.
    T* delete_elem(T* e, cursor_t& cur) {
        cur = nullptr;
        if (!first_) return nullptr;
        cur = first_;
        while (cur->element != nullptr) {
            if (cur->element == e) {
                UiLink<T>* link = cur;
                cur = link->previous;
                unlink(link);
                return e;
            }
            if (cur == last_) return nullptr;
            cur = cur->next;
        }
        return nullptr;
    }
    T* delete_elem(T* e) { return delete_elem(e, cursor_); }

    // Frees every link, first to last; the elements are untouched.
    void destroy() {
        UiLink<T>* link = first_;
        while (link) {
            UiLink<T>* after = link->next;
            delete link;
            link = after;
        }
        first_ = last_ = cursor_ = nullptr;
        count_ = 0;
    }

  protected:
    // Takes link out of the chain and frees it. The list's own cursor never
    // keeps pointing at a freed link: when it stood there it moves back to
    // the predecessor.
    void unlink(UiLink<T>* link) {
        if (link->previous) {
            link->previous->next = link->next;
        } else {
            first_ = link->next;
        }
        if (link->next) {
            link->next->previous = link->previous;
        } else {
            last_ = link->previous;
        }
        if (cursor_ == link) cursor_ = link->previous;
        delete link;
        --count_;
    }

    UiLink<T>* first_ = nullptr;
    UiLink<T>* last_ = nullptr;
    int count_ = 0;
    UiLink<T>* cursor_ = nullptr;
};
