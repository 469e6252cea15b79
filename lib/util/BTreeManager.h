// The central manager's keyed indexes: a B-tree of record pointers under a
// read/write lock, holding one reference on every record it files and handing
// one to every caller of a find. BTreePath is the typed walk over a tree, for
// the indexes and for the bare lists that the daemon's own locks guard.
//
// A record type T needs only get_ref(const char*) and rel_ref(const char*);
// the release that reaches 0 deletes the record. References are taken and
// released with no label, while the index lock is held.
#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "thread/NamedLock.h"
#include "thread/Semaphore.h"
#include "util/BTree.h"

// A walk over one tree with a node path of its own and a lock of its own for
// its holder (nothing here takes it). Every walk is also offered over a node
// path that the caller brings.
template <class T, class K>
class BTreePath : public BT_Path {
  public:
    using NodePath = BT_Path::NodePath;

    explicit BTreePath(BTree* tree)
        : BT_Path(tree), node_path_(0, 5), lock_(std::make_unique<Semaphore>(1, 0, 0)) {}
    BTreePath(const BTreePath&) = delete;
    BTreePath& operator=(const BTreePath&) = delete;
    ~BTreePath() override = default;

    NodePath& node_path() { return node_path_; }
    Semaphore& lock() { return *lock_; }
    int count() const { return tree_ ? tree_->count() : 0; }

    T* locate_first(NodePath& p) const { return cast(BT_Path::locate_first(p)); }
    T* locate_next(NodePath& p) const { return cast(BT_Path::locate_next(p)); }
    T* locate_previous(NodePath& p) const { return cast(BT_Path::locate_previous(p)); }
    T* locate_value(NodePath& p, K* key, BTree::Compare cmp = nullptr) const {
        return cast(BT_Path::locate_value(p, static_cast<void*>(key), cmp));
    }
    int insert_element(NodePath& p, T* r) {
        return BT_Path::insert_element(p, static_cast<void*>(r));
    }
    int delete_element(NodePath& p) { return BT_Path::delete_element(p); }
    T* current(const NodePath& p) const { return cast(BT_Path::current(p)); }

    T* locate_first() { return locate_first(node_path_); }
    T* locate_next() { return locate_next(node_path_); }
    T* locate_previous() { return locate_previous(node_path_); }
    T* locate_value(K* key, BTree::Compare cmp = nullptr) {
        return locate_value(node_path_, key, cmp);
    }
    int insert_element(T* r) { return insert_element(node_path_, r); }
    int delete_element() { return delete_element(node_path_); }
    T* current() const { return current(node_path_); }

  private:
    static T* cast(void* r) { return static_cast<T*>(r); }

    NodePath node_path_;
    std::unique_ptr<Semaphore> lock_;
};

// What differs between the indexes of one record and key type. The owner of
// a record type specialises this beside the record's class (the index needs
// the complete type anyway, so every user of the index sees the
// specialisation), fully or for every key type at once:
//   template <class K> struct BTreeIndexTraits<cmStep, K> { ... };
template <class T, class K>
struct BTreeIndexTraits {
    // Whether do_get hands a record it found to the caller with a reference.
    static constexpr bool get_takes_reference = true;
    // do_get's answer to a missing key: a new record, which the index files
    // at the place of the key without a reference and answers without one;
    // or null, answered as it is. It may end the program (btree_get_fault).
    static T* get_missing(K*) { return nullptr; }
    // What a scan without a function does with each record.
    static void print(T*) {}
};

// Ends the program for a lookup that must not miss, or a record do_get could
// not make: text is logged with a full stop and reported through qwexcept as
// a fault of this index code.
[[noreturn]] void btree_get_fault(const std::string& text);

template <class T, class K>
class BTreeManager {
  public:
    using NodePath = BT_Path::NodePath;
    using Traits = BTreeIndexTraits<T, K>;
    static constexpr int kOrder = 64;

    // name is what the lock traces show; it must outlive the index.
    explicit BTreeManager(BTree::Compare cmp, const char* name = "BTreeManager")
        : lock_(name), path_(&tree_), tree_(kOrder, cmp) {}
    BTreeManager(const BTreeManager&) = delete;
    BTreeManager& operator=(const BTreeManager&) = delete;
    // Frees the tree; the records still filed keep their references, so
    // owners dequeue what they want released first.
    ~BTreeManager() = default;

    NamedLock& lock() { return lock_; }
    const char* name() const { return lock_.name(); }
    // The index's own walk, for holders of the write lock.
    BTreePath<T, K>& path() { return path_; }
    BTree& tree() { return tree_; }
    int count() const { return tree_.count(); }

    // Files r under key (under r itself when key is null) and takes a
    // reference on it: 1; or 0, changing nothing, when the key is present.
    int enqueue(T* r, K* key) {
        WriteGuard g(lock_, __PRETTY_FUNCTION__);
        return do_enqueue(r, key);
    }
    // Removes the record of key and releases the index's reference on it
    // (which may delete it): 1; or 0 when absent.
    int dequeue(K* key) {
        WriteGuard g(lock_, __PRETTY_FUNCTION__);
        return do_dequeue(key);
    }
    // Takes every record out and, once the lock is given up, releases the
    // index's reference on each (which may delete it); answers how many.
    int clear() {
        std::vector<T*> out;
        {
            WriteGuard g(lock_, __PRETTY_FUNCTION__);
            NodePath& p = path_.node_path();
            while (T* r = path_.locate_first(p)) {
                if (path_.delete_element(p) < 0) break;
                out.push_back(r);
            }
        }
        for (T* r : out) r->rel_ref(nullptr);
        return static_cast<int>(out.size());
    }
    // The record of key with a reference for the caller, or null. Moves the
    // index's own path, hence the write lock.
    T* find(K* key) {
        WriteGuard g(lock_, __PRETTY_FUNCTION__);
        return do_find(key);
    }
    // The same on the caller's path under the shared lock.
    T* find(NodePath& p, K* key) {
        ReadGuard g(lock_, __PRETTY_FUNCTION__);
        return do_find(p, key);
    }
    // The same on a path made for the call.
    T* find_r(K* key) {
        NodePath mine(0, 5);
        ReadGuard g(lock_, __PRETTY_FUNCTION__);
        return do_find(mine, key);
    }
    // Calls fn(record, a, b) for every record in key order, without taking
    // references (a record is valid only inside the call); with a null fn,
    // hands each record to the traits' print instead. Answers the number of
    // records visited. fn may take any base of T and answer anything.
    template <class Fn>
    requires(!std::is_same_v<std::remove_cvref_t<Fn>, NodePath>) int scan(Fn fn, void* a = nullptr,
                                                                          void* b = nullptr) {
        WriteGuard g(lock_, __PRETTY_FUNCTION__);
        return do_scan(path_.node_path(), fn, a, b);
    }
    template <class Fn>
    int scan(NodePath& p, Fn fn, void* a = nullptr, void* b = nullptr) {
        ReadGuard g(lock_, __PRETTY_FUNCTION__);
        return do_scan(p, fn, a, b);
    }

    // The unlocked halves, for callers that hold the index lock (or a lock
    // that keeps every other user of the index out).
    int do_enqueue(T* r, K* key) {
        if (!r) return 0;
        NodePath& p = path_.node_path();
        void* k = key ? static_cast<void*>(key) : static_cast<void*>(r);
        if (path_.BT_Path::locate_value(p, k)) return 0;
        if (path_.insert_element(p, r) < 0) return 0;
        r->get_ref(nullptr);
        return 1;
    }
    int do_dequeue(K* key) {
        if (!key) return 0;
        NodePath& p = path_.node_path();
        T* r = path_.locate_value(p, key);
        if (!r || path_.delete_element(p) < 0) return 0;
        r->rel_ref(nullptr);
        return 1;
    }
    T* do_find(K* key) { return do_find(path_.node_path(), key); }
    T* do_find(NodePath& p, K* key) {
        if (!key) return nullptr;
        T* r = path_.locate_value(p, key);
        if (r) r->get_ref(nullptr);
        return r;
    }
    template <class Fn>
    int do_scan(NodePath& p, Fn fn, void* a, void* b) {
        int visited = 0;
        // A function that changed this tree would leave p stale, which ends
        // the walk rather than following it into freed nodes.
        for (T* r = path_.locate_first(p); r; r = path_.locate_next(p)) {
            if constexpr (std::is_null_pointer_v<Fn>) {
                Traits::print(r);
            } else if constexpr (std::is_pointer_v<Fn>) {
                if (fn)
                    fn(r, a, b);
                else
                    Traits::print(r);
            } else {
                fn(r, a, b);
            }
            ++visited;
        }
        return visited;
    }
    // The lookup that must not miss: a record found is answered (with a
    // reference when the traits say so); a miss is the traits' get_missing.
    T* do_get(NodePath& p, K* key) {
        if (!key) return nullptr;
        T* r = path_.locate_value(p, key);
        if (!r) {
            T* made = Traits::get_missing(key);
            if (!made) return nullptr;
            // Making a record may have used this index (one record looking up
            // another), so its place is found afresh.
            r = path_.locate_value(p, key);
            if (!r) {
                path_.insert_element(p, made);
                return made;
            }
            // Filed meanwhile: the one already filed stays, and the new one,
            // which nobody ever held, goes as an unreferenced record goes.
            made->get_ref(nullptr);
            made->rel_ref(nullptr);
        }
        if constexpr (Traits::get_takes_reference) r->get_ref(nullptr);
        return r;
    }

  private:
    NamedLock lock_;
    BTreePath<T, K> path_;
    BTree tree_;
};
