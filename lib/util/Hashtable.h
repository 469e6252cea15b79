// The chained hash table of the central manager. Bucket counts come from the
// prime table; the table grows to the next prime once it is three quarters
// full. It owns its entries and the copies of their keys, never what a
// pointer value points to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "base/String.h"
#include "util/Algorithms.h"

// 64-bit hash of a key type. Other key types (an adapter pointer hashed by
// its name, for one) specialise this where their type is known.
template <class K>
struct hashfunction;

// h := 5 h + c over the bytes of the text, as unsigned bytes; "" hashes to 0.
inline uint64_t hashText(const char* text, size_t len) {
    uint64_t h = 0;
    for (size_t i = 0; i < len; ++i) h = 5 * h + static_cast<unsigned char>(text[i]);
    return h;
}

template <>
struct hashfunction<string> {
    uint64_t operator()(const string& s) const {
        return hashText(s.c_str(), static_cast<size_t>(s.length()));
    }
};

// An int key hashes to itself sign-extended: -1 gives 2^64 - 1.
template <>
struct hashfunction<int> {
    uint64_t operator()(int k) const { return static_cast<uint64_t>(static_cast<int64_t>(k)); }
};

template <class K, class V, class H = hashfunction<K>, class Eq = std::equal_to<K>>
class Hashtable {
    struct Link {
        Link* prev;
        Link* next;
    };
    // A bucket list is circular with a head link; nodes carry the entries.
    struct Node : Link {
        Node(const K& k, const V& v, uint64_t h)
            : Link{nullptr, nullptr}, key(k), value(v), hash(h) {}
        K key;
        V value;
        uint64_t hash;
    };
    struct Bucket {
        Link head;
        Bucket() : head{&head, &head} {}
        bool empty() const { return head.next == &head; }
        void append(Link* n) {
            n->prev = head.prev;
            n->next = &head;
            head.prev->next = n;
            head.prev = n;
        }
    };

  public:
    static constexpr float kLoadFactor = 0.75f;

    class iterator {
      public:
        iterator() = default;
        K& key() const { return node()->key; }
        V& value() const { return node()->value; }
        std::pair<const K&, V&> operator*() const { return {node()->key, node()->value}; }
        iterator& operator++() {
            link_ = link_->next;
            if (link_ == &table_->buckets_[bucket_]->head) {
                bucket_ = table_->firstFilledFrom(bucket_ + 1);
                link_ = const_cast<Link*>(table_->headAt(bucket_));
            }
            return *this;
        }
        bool operator==(const iterator& o) const {
            return link_ == o.link_ && bucket_ == o.bucket_;
        }
        bool operator!=(const iterator& o) const { return !(*this == o); }
        // The bucket the current entry lives in.
        size_t bucket() const { return bucket_; }

      private:
        friend class Hashtable;
        iterator(const Link* link, size_t bucket, const Hashtable* table)
            : link_(const_cast<Link*>(link)), bucket_(bucket), table_(table) {}
        Node* node() const { return static_cast<Node*>(link_); }
        Link* link_ = nullptr;
        size_t bucket_ = 0;
        const Hashtable* table_ = nullptr;
    };

    Hashtable() : count_(0), threshold_(0) { rebuild(next_prime(19)); }
    Hashtable(const Hashtable&) = delete;
    Hashtable& operator=(const Hashtable&) = delete;
    ~Hashtable() {
        clear();
        for (Bucket* b : buckets_) delete b;
    }

    // Stores value under key, replacing the value of an equal key. The table
    // grows first when count + 1 reaches the threshold, even for a key that
    // is already present.
    void insert(const K& key, const V& value) {
        if (count_ + 1 >= threshold_) grow();
        uint64_t h = hash_(key);
        Bucket*& b = buckets_[h % buckets_.size()];
        if (!b) b = new Bucket;
        for (Link* l = b->head.next; l != &b->head; l = l->next) {
            Node* n = static_cast<Node*>(l);
            if (eq_(n->key, key)) {
                n->value = value;
                return;
            }
        }
        b->append(new Node(key, value, h));
        ++count_;
    }

    // The entry of key, or end().
    iterator find(const K& key) const {
        size_t at = hash_(key) % buckets_.size();
        const Bucket* b = buckets_[at];
        if (b) {
            for (const Link* l = b->head.next; l != &b->head; l = l->next) {
                if (eq_(static_cast<const Node*>(l)->key, key)) return iterator(l, at, this);
            }
        }
        return end();
    }
    // The value stored under key, or null.
    V* lookup(const K& key) const {
        iterator it = find(key);
        return it == end() ? nullptr : &it.value();
    }
    bool contains(const K& key) const { return find(key) != end(); }

    // Removes the entry of key (its key copy and value destroyed; a pointer
    // value is not deleted). Answers 1 when there was one, else 0. The table
    // does not shrink.
    int erase(const K& key) {
        iterator it = find(key);
        if (it == end()) return 0;
        Link* l = it.link_;
        l->prev->next = l->next;
        l->next->prev = l->prev;
        delete static_cast<Node*>(l);
        --count_;
        return 1;
    }

    // Removes every entry; the bucket count stays.
    void clear() {
        for (Bucket* b : buckets_) {
            if (!b) continue;
            Link* l = b->head.next;
            while (l != &b->head) {
                Link* after = l->next;
                delete static_cast<Node*>(l);
                l = after;
            }
            b->head.next = b->head.prev = &b->head;
        }
        count_ = 0;
    }

    uint64_t size() const { return count_; }
    uint64_t count() const { return count_; }
    bool empty() const { return count_ == 0; }
    uint64_t bucket_count() const { return buckets_.size(); }
    uint64_t threshold() const { return threshold_; }
    // The bucket a key falls into.
    uint64_t bucket_of(const K& key) const { return hash_(key) % buckets_.size(); }

    iterator begin() const {
        if (count_ == 0) return end();
        size_t at = firstFilledFrom(0);
        return iterator(headAt(at), at, this);
    }
    iterator end() const { return iterator(&buckets_.back()->head, buckets_.size(), this); }

    // The bucket count a table of n buckets grows to.
    static uint64_t grownBucketCount(uint64_t n) { return next_prime(n + 1); }

  private:
    size_t firstFilledFrom(size_t at) const {
        while (at < buckets_.size() && (!buckets_[at] || buckets_[at]->empty())) ++at;
        return at;
    }
    // The first node of bucket at, or the end list's head past the last bucket.
    const Link* headAt(size_t at) const {
        return at < buckets_.size() ? buckets_[at]->head.next : &buckets_.back()->head;
    }

    void grow() { rebuild(grownBucketCount(buckets_.size())); }

    // Relinks every entry, bucket by bucket and in list order, into a new
    // array of n buckets; nothing is copied and no hash is recomputed.
    void rebuild(uint64_t n) {
        std::vector<Bucket*> fresh(static_cast<size_t>(n), nullptr);
        for (Bucket* b : buckets_) {
            if (!b) continue;
            Link* l = b->head.next;
            while (l != &b->head) {
                Link* after = l->next;
                Bucket*& to = fresh[static_cast<Node*>(l)->hash % n];
                if (!to) to = new Bucket;
                to->append(l);
                l = after;
            }
            delete b;
        }
        buckets_.swap(fresh);
        threshold_ = static_cast<uint64_t>(static_cast<double>(n) * kLoadFactor);
        // The last bucket always has a list: an iterator at the end stands on it.
        if (!buckets_.back()) buckets_.back() = new Bucket;
    }

    std::vector<Bucket*> buckets_;
    uint64_t count_;
    uint64_t threshold_;
    H hash_;
    Eq eq_;
};
