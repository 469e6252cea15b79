// Standard vectors made routable: RoutableContainer sends its values as a
// count and the values; RoutablePtrContainer sends the records it points to
// as elements, and, like every array of record pointers, is never received.
#pragma once

#include <vector>

#include "log/Log.h"
#include "stream/QwStream.h"
#include "util/ContextList.h"

template <class T>
class RoutableContainer : public RoutableContainerBase<std::vector<T>, T> {
  public:
    using RoutableContainerBase<std::vector<T>, T>::RoutableContainerBase;

    // The count (bounded by the stream's count limit on receipt), then the
    // values; a failed receipt leaves the container empty.
    int route(QwStream& s) override {
        if (s.direction() == XDR_FREE) return 1;
        int count = static_cast<int>(this->size());
        if (!s.routeCount(count)) {
            if (s.decoding()) this->clear();
            return 0;
        }
        if (s.decoding()) this->assign(static_cast<size_t>(count), T());
        for (T& value : *this) {
            if (!s.route(value)) {
                if (s.decoding()) this->clear();
                return 0;
            }
        }
        return 1;
    }
};

template <class T>
class RoutablePtrContainer : public RoutableContainerBase<std::vector<T*>, T*> {
  public:
    using RoutableContainerBase<std::vector<T*>, T*>::RoutableContainerBase;

    int route(QwStream& s) override {
        if (s.direction() == XDR_FREE) return 1;
        if (s.decoding()) {
            dprintfx(dbg::ERROR,
                     "RoutablePtrContainer: records behind pointers are never received, "
                     "fd = %d.\n",
                     s.get_fd());
            return 0;
        }
        int count = static_cast<int>(this->size());
        if (!s.route(count)) return 0;
        for (T* record : *this) {
            Element* const e = record;
            if (!s.route(e)) return 0;
        }
        return 1;
    }
};
