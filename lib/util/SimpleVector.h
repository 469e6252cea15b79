// The growable array of the whole system, and its abstract base through which
// streams and the record model handle any array without its element type.
#pragma once

#include <cstdlib>
#include <functional>
#include <utility>

#include "log/Fatal.h"

class QwStream;

class GenericVector {
  public:
    virtual ~GenericVector() = default;
    // The element count.
    virtual int size() const = 0;
    // Sends or receives the array on a stream. A plain array carries nothing
    // and answers 1 (success); routable arrays override this.
    virtual int route(QwStream&) { return 1; }
    // Moves this array's contents into target, an array of the same element type.
    virtual void assign(GenericVector* target) = 0;
};

// Address order of two pointer elements: -1, 0 or 1. T is the element type
// (a pointer type); a and b point at two slots.
template <class T>
int elementCompare(const T* a, const T* b) {
    if (std::less<T>()(*a, *b)) return -1;
    if (std::less<T>()(*b, *a)) return 1;
    return 0;
}

// A capacity, a count and a growth increment over storage the array owns.
// An increment above 0 lets the array grow (doubling); 0 or below keeps its
// size fixed. Class-type elements are default-constructed in every slot of
// the storage; pointer elements are never owned.
template <class T>
class SimpleVector : public GenericVector {
  public:
    // Comparison for find/locate: an element matches when it answers 0.
    using Compare = int (*)(const T*, const T*);

    // The system makes its arrays with capacity 0 and increment 5.
    SimpleVector() : SimpleVector(0, 5) {}
    SimpleVector(int capacity, int increment)
        : capacity_(capacity > 0 ? capacity : 0),
          count_(0),
          increment_(increment),
          storage_(capacity > 0 ? allocateSlots(capacity) : nullptr) {}

    SimpleVector(const SimpleVector& other)
        : capacity_(other.capacity_),
          count_(0),
          increment_(other.increment_),
          storage_(other.capacity_ > 0 ? allocateSlots(other.capacity_) : nullptr) {
        for (int i = 0; i < other.count_; ++i) storage_[i] = other.storage_[i];
        count_ = other.count_;
    }

    SimpleVector& operator=(const SimpleVector& other) {
        if (this == &other) return *this;
        T* fresh = other.capacity_ > 0 ? allocateSlots(other.capacity_) : nullptr;
        for (int i = 0; i < other.count_; ++i) fresh[i] = other.storage_[i];
        releaseStorage();
        storage_ = fresh;
        capacity_ = other.capacity_ > 0 ? other.capacity_ : 0;
        count_ = other.count_;
        increment_ = other.increment_;
        return *this;
    }

    ~SimpleVector() override { releaseStorage(); }

    int size() const override { return count_; }
    int capacity() const { return capacity_; }
    int increment() const { return increment_; }
    bool growable() const { return increment_ > 0; }

    // Slot i for reading and writing. An index at or past the count raises the
    // count to i + 1; one at or past the capacity grows the array to twice its
    // capacity (or to i + 1 when that is more). A fixed-size array answers its
    // last slot for an index past its end instead, leaving the count alone:
    // appending to a full fixed-size array overwrites its last element.
    // A fixed-size array without storage (a peer may send count 0 with
    // increment 0) grows for its first element rather than having no slot to
    // answer. A negative index is a program error and ends the process.
    T& operator[](int i) {
        if (i < 0) indexFault(i);
        if (i < capacity_) {
            if (i >= count_) count_ = i + 1;
            return storage_[i];
        }
        if (increment_ <= 0 && capacity_ > 0) return storage_[capacity_ - 1];
        growFor(i);
        count_ = i + 1;
        return storage_[i];
    }

    // Read-only slot i: an index at or past the capacity reads slot 0, and an
    // array without storage reads as one empty element. Never grows or
    // changes the count. A negative index is a program error.
    const T& operator[](int i) const {
        if (i < 0) indexFault(i);
        if (capacity_ <= 0) {
            static const T empty{};
            return empty;
        }
        return i < capacity_ ? storage_[i] : storage_[0];
    }

    // Makes the count n, growing first when a growable array needs room (an
    // n equal to the capacity also grows it). Slots that come into the count
    // are reset to an empty element. Answers n, or -1 (count unchanged) for a
    // negative n or one that does not fit a fixed-size array.
    int resize(int n) {
        if (n < 0) return -1;
        if (increment_ > 0) {
            if (n >= capacity_) growFor(n);
        } else if (n > capacity_) {
            return -1;
        }
        for (int i = count_; i < n; ++i) storage_[i] = T();
        count_ = n;
        return n;
    }

    // Appends value at index count (through operator[]) and answers that index.
    int insert(const T& value) {
        int at = count_;
        (*this)[at] = value;
        return at;
    }

    // Appends all of other's elements in their order, storing the last first
    // so that the array grows at most once.
    SimpleVector& insert(const SimpleVector& other) {
        int base = count_;
        int n = other.count_;
        for (int i = n - 1; i >= 0; --i) {
            // Index afresh each time: other may be this array.
            T value = other.storage_[i];
            (*this)[base + i] = std::move(value);
        }
        return *this;
    }

    // Moves the elements after i one slot down; the vacated last slot keeps
    // its old contents. Answers 0, or -1 for an index outside the count.
    int remove(int i) {
        if (i < 0 || count_ <= 0 || i >= count_) return -1;
        for (int j = i; j + 1 < count_; ++j) storage_[j] = storage_[j + 1];
        --count_;
        return 0;
    }

    // Destroys the elements and frees the storage; the increment stays.
    void clear() {
        releaseStorage();
        capacity_ = 0;
        count_ = 0;
    }

    // Hands this array's storage, capacity, count and increment to target,
    // after clearing target's own; this array is left empty (increment kept).
    void assign(GenericVector* target) override {
        if (target == this || target == nullptr) return;
        auto* to = dynamic_cast<SimpleVector<T>*>(target);
        if (to == nullptr) QW_FATAL("SimpleVector::assign: target holds another element type");
        to->clear();
        to->storage_ = storage_;
        to->capacity_ = capacity_;
        to->count_ = count_;
        to->increment_ = increment_;
        storage_ = nullptr;
        capacity_ = 0;
        count_ = 0;
    }

    // 1 when one of the first count elements equals value, else 0.
    int find(const T& value, Compare cmp = nullptr) const {
        return locate(value, 0, cmp) >= 0 ? 1 : 0;
    }

    // 1 when any element of this array is found in other.
    int find(const SimpleVector& other, Compare cmp = nullptr) const {
        for (int i = 0; i < count_; ++i) {
            if (other.find(storage_[i], cmp)) return 1;
        }
        return 0;
    }

    // Index of the first element at or after start that equals value, or -1.
    int locate(const T& value, int start = 0, Compare cmp = nullptr) const {
        if (start < 0) start = 0;
        for (int i = start; i < count_; ++i) {
            if (cmp ? cmp(&value, &storage_[i]) == 0 : storage_[i] == value) return i;
        }
        return -1;
    }

    // For arrays of pointers: sorts the elements by address and drops repeats,
    // keeping the first of each run, so that each pointer is held once.
    void makePointerSet() {
        if (count_ < 2) return;
        std::qsort(storage_, static_cast<size_t>(count_), sizeof(T), &compareSlots);
        int kept = 1;
        for (int i = 1; i < count_; ++i) {
            if (storage_[i] != storage_[kept - 1]) storage_[kept++] = storage_[i];
        }
        count_ = kept;
    }

  protected:
    static int compareSlots(const void* a, const void* b) {
        return elementCompare(static_cast<const T*>(a), static_cast<const T*>(b));
    }

    // Fresh storage of n slots: class-type elements default-constructed,
    // plain ones zeroed.
    static T* allocateSlots(int n) { return new T[static_cast<size_t>(n)](); }

    // Frees the storage (class-type elements destroyed, last slot first)
    // without touching capacity or count.
    void releaseStorage() {
        delete[] storage_;
        storage_ = nullptr;
    }

    [[noreturn]] void indexFault(int i) const {
        QW_FATAL("SimpleVector: index %d outside an array of capacity %d, count %d, increment %d",
                 i, capacity_, count_, increment_);
    }

    // Grows to twice the capacity, or to need + 1 when need is at or past that.
    void growFor(int need) {
        int newCap = capacity_ * 2;
        if (need >= newCap) newCap = need + 1;
        T* fresh = allocateSlots(newCap);
        for (int i = 0; i < count_; ++i) fresh[i] = std::move(storage_[i]);
        releaseStorage();
        storage_ = fresh;
        capacity_ = newCap;
    }

    int capacity_;
    int count_;
    int increment_;
    T* storage_;
};

// A member operation of Obj taking no arguments, applied to each object it is
// given, with two argument buffers that its creator allocates with new and
// that the functor frees.
template <class Obj, class R, class MemFn, class Buf1, class Buf2>
class GenericFunctor {
  public:
    explicit GenericFunctor(MemFn fn, Buf1 first = nullptr, Buf2 second = nullptr)
        : fn_(fn), first_(first), second_(second) {}
    GenericFunctor(const GenericFunctor&) = delete;
    GenericFunctor& operator=(const GenericFunctor&) = delete;
    ~GenericFunctor() {
        delete first_;
        delete second_;
    }

    R operator()(Obj* obj) const { return (obj->*fn_)(); }
    R apply(Obj* obj) const { return (obj->*fn_)(); }

    Buf1 firstBuffer() const { return first_; }
    Buf2 secondBuffer() const { return second_; }

  private:
    MemFn fn_;
    Buf1 first_;
    Buf2 second_;
};
