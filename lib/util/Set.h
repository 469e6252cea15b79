// A set of pointers kept in a UiList: each pointer once, in insertion order.
// It never owns what its elements point to.
#pragma once

#include <type_traits>

#include "util/UiList.h"

template <class P>
class Set : public UiList<std::remove_pointer_t<P>> {
    static_assert(std::is_pointer_v<P>, "Set holds pointers");
    using Base = UiList<std::remove_pointer_t<P>>;

  public:
    Set() = default;
    // Unlinks and frees every link; the pointed-to objects stay alive.
    ~Set() override { Base::destroy(); }

    // Adds p when it is not yet a member (null is never one); answers 1 when
    // it was added, else 0.
    int insert(P p) {
        if (p == nullptr || contains(p)) return 0;
        Base::insert_last(p);
        return 1;
    }

    bool contains(P p) const {
        typename Base::cursor_t cur = nullptr;
        while (P e = Base::next(cur)) {
            if (e == p) return true;
        }
        return false;
    }

    // Takes p out; answers 1 when it was a member.
    int remove(P p) {
        typename Base::cursor_t cur = nullptr;
        return Base::delete_elem(p, cur) ? 1 : 0;
    }
};
