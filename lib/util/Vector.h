// The array that travels: a SimpleVector with a wire form shared by every
// program and peer. On the stream it is its count, its growth increment and
// then its elements from index 0, each in its type's own form.
#pragma once

#include <type_traits>
#include <vector>

#include "log/Log.h"
#include "stream/QwStream.h"
#include "util/SimpleVector.h"

class Element;

template <class T>
class Vector : public SimpleVector<T> {
  public:
    Vector() : SimpleVector<T>(0, 5) {}
    Vector(int capacity, int increment) : SimpleVector<T>(capacity, increment) {}
    Vector(const Vector&) = default;
    Vector& operator=(const Vector&) = default;
    ~Vector() override = default;

    // Sends or receives the array in the stream's direction: 1, or 0 at the
    // first failure. A received array is full (capacity = count) and takes the
    // sender's increment. A failed receipt leaves the array empty.
    int route(QwStream& s) override {
        if (s.decoding()) return receive(s);
        if (!route_size(s)) return 0;
        for (int i = 0; i < this->count_; ++i)
            if (!routeElement(s, this->storage_[i])) return 0;
        return 1;
    }

    // The count and the increment. Receiving: the count is bounded by the
    // stream's count limit, a negative or too large count is refused before
    // anything is stored, and a count above 0 replaces the storage by
    // exactly count fresh elements (0 empties the array). Arrays of record
    // pointers are never received: a receipt is refused.
    int route_size(QwStream& s) {
        if (!s.decoding()) {
            int count = this->count_;
            int increment = this->increment_;
            return s.route(count) && s.route(increment);
        }
        int count = 0, increment = 0;
        if (!receiveSize(s, count, increment)) return 0;
        this->clear();
        if (count > 0) {
            this->storage_ = SimpleVector<T>::allocateSlots(count);
            this->capacity_ = count;
            this->count_ = count;
        }
        this->increment_ = increment;
        return 1;
    }

  private:
    template <class U>
    static constexpr bool kAlwaysFalse = false;

    // Room reserved before the first element arrives; past it the room
    // grows with what really arrives, so a count a peer announces costs no
    // memory until its elements come.
    static constexpr int kFirstRoom = 1024;

    int receiveSize(QwStream& s, int& count, int& increment) {
        if constexpr (std::is_pointer_v<T>) {
            dprintfx(dbg::ERROR,
                     "Vector: an array of record pointers cannot be received, fd = %d.\n",
                     s.get_fd());
            return 0;
        } else {
            if (!s.routeCount(count) || !s.route(increment)) {
                this->clear();
                return 0;
            }
            return 1;
        }
    }

    int receive(QwStream& s) {
        int count = 0, increment = 0;
        if (!receiveSize(s, count, increment)) return 0;
        if constexpr (!std::is_pointer_v<T>) {
            std::vector<T> got;
            got.reserve(static_cast<size_t>(count < kFirstRoom ? count : kFirstRoom));
            for (int i = 0; i < count; ++i) {
                T value{};
                if (!routeElement(s, value)) {
                    this->clear();
                    return 0;
                }
                got.push_back(std::move(value));
            }
            this->clear();
            if (count > 0) {
                this->storage_ = SimpleVector<T>::allocateSlots(count);
                for (int i = 0; i < count; ++i) this->storage_[i] = std::move(got[static_cast<size_t>(i)]);
                this->capacity_ = count;
                this->count_ = count;
            }
            this->increment_ = increment;
        }
        return 1;
    }

    template <class U>
    static int routeElement(QwStream& s, U& e) {
        if constexpr (std::is_enum_v<U>) {
            int v = static_cast<int>(e);
            if (!s.route(v)) return 0;
            if (s.decoding()) e = static_cast<U>(v);
            return 1;
        } else if constexpr (std::is_pointer_v<U>) {
            // Records are sent through the record model; an array never owns
            // them, so freeing leaves them alone.
            if (s.direction() == XDR_FREE) return 1;
            if constexpr (std::is_convertible_v<U, Element*>) {
                Element* const p = e;
                return s.route(p);
            } else {
                dprintfx(dbg::ERROR, "Vector: elements of this pointer type have no wire form.\n");
                return 0;
            }
        } else if constexpr (requires { s.route(e); }) {
            return s.route(e);
        } else if constexpr (requires { e.route(s); }) {
            return e.route(s);
        } else {
            static_assert(kAlwaysFalse<U>, "Vector: this element type has no wire form");
            return 0;
        }
    }
};
