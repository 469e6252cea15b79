#include "util/BTree.h"

#include <atomic>
#include <cstring>
#include <new>

// A node: its entries and, for an inner node, one child more than entries.
// Each array has one slot to spare, so that a node can overflow by one entry
// before it is split. Whether a node is a leaf never changes.
struct BTreeNode {
    int count;
    int leaf;
    void** entries;
    BTreeNode** children;  // null for a leaf
};

namespace {

using PList = BT_Path::PList;
using NodePath = BT_Path::NodePath;

// Generations are drawn from one counter for every tree, so that a node path
// positioned in one tree never passes for current in another.
std::atomic<uint64_t> g_generation{0};

uint64_t nextGeneration() {
    return g_generation.fetch_add(1, std::memory_order_relaxed) + 1;
}

BTreeNode* newNode(int order, bool leaf) {
    size_t entries = static_cast<size_t>(order) + 1;
    size_t children = leaf ? 0 : static_cast<size_t>(order) + 2;
    size_t bytes = sizeof(BTreeNode) + (entries + children) * sizeof(void*);
    auto* n = static_cast<BTreeNode*>(::operator new(bytes));
    n->count = 0;
    n->leaf = leaf ? 1 : 0;
    n->entries = reinterpret_cast<void**>(n + 1);
    n->children = leaf ? nullptr : reinterpret_cast<BTreeNode**>(n->entries + entries);
    return n;
}

void freeNode(BTreeNode* n) {
    ::operator delete(n);
}

void freeSubtree(BTreeNode* n) {
    if (!n) return;
    if (!n->leaf) {
        for (int i = 0; i <= n->count; ++i) freeSubtree(n->children[i]);
    }
    freeNode(n);
}

int last(const NodePath& p) {
    return p.size() - 1;
}

void append(NodePath& p, BTreeNode* node, int index, int at) {
    PList e;
    e.node = node;
    e.index = index;
    e.at = at;
    p[p.size()] = e;
}

// Goes down from node to its first (last) entry, extending p.
void descendFirst(NodePath& p, BTreeNode* node, int at) {
    while (!node->leaf) {
        append(p, node, 0, 0);
        node = node->children[0];
    }
    append(p, node, 0, at);
}

void descendLast(NodePath& p, BTreeNode* node) {
    while (!node->leaf) {
        append(p, node, node->count, 0);
        node = node->children[node->count];
    }
    append(p, node, node->count - 1, 1);
}

void shiftRight(void** a, int from, int count) {
    std::memmove(a + from + 1, a + from, static_cast<size_t>(count - from) * sizeof(void*));
}
void shiftLeft(void** a, int from, int count) {
    std::memmove(a + from, a + from + 1, static_cast<size_t>(count - from - 1) * sizeof(void*));
}
void** kids(BTreeNode* n) {
    return reinterpret_cast<void**>(n->children);
}

// Lowest index whose entry is not before key; found says whether it matches.
int search(BTreeNode* n, void* key, BTree::Compare cmp, bool& found) {
    int lo = 0;
    int hi = n->count;
    int atHi = 1;
    while (lo < hi) {
        int mid = lo + (hi - lo) / 2;
        int c = cmp(n->entries[mid], key);
        if (c < 0) {
            lo = mid + 1;
        } else {
            hi = mid;
            atHi = c;
        }
    }
    found = hi < n->count && atHi == 0;
    return hi;
}

// 0 when the subtree is sound, with its entries counted into total and its
// leaves' depth checked against leafDepth (set by the first leaf reached).
int verifyNode(const BTree& t, BTreeNode* n, bool root, int level, int& leafDepth, long& total,
               void*& prev, bool& havePrev) {
    if (n->count > t.order() || n->count < (root ? 1 : t.lower_split())) return -1;
    for (int i = 0; i <= n->count; ++i) {
        if (!n->leaf) {
            if (!n->children[i]) return -1;
            if (verifyNode(t, n->children[i], false, level + 1, leafDepth, total, prev, havePrev) <
                0)
                return -1;
        }
        if (i == n->count) break;
        // Records order among themselves through the tree's comparison only
        // when a record serves as its own key; a looser check (no entry twice
        // in a row) holds for every tree.
        if (havePrev && prev == n->entries[i]) return -1;
        prev = n->entries[i];
        havePrev = true;
        ++total;
    }
    if (n->leaf) {
        if (leafDepth < 0) leafDepth = level;
        if (leafDepth != level) return -1;
    }
    return 0;
}

}  // namespace

BTree::BTree(int order, Compare cmp)
    : order_(order < 2 ? 2 : order),
      depth_(-1),
      root_(nullptr),
      generation_(nextGeneration()),
      nodes_(0),
      count_(0),
      lower_split_(order_ / 2),
      upper_split_(order_ - order_ / 2),
      compare_(cmp) {}

BTree::~BTree() {
    freeSubtree(root_);
}

int BTree::verify() const {
    if (!root_) return (depth_ == -1 && count_ == 0 && nodes_ == 0) ? 0 : -1;
    int leafDepth = -1;
    long total = 0;
    void* prev = nullptr;
    bool havePrev = false;
    if (verifyNode(*this, root_, true, 0, leafDepth, total, prev, havePrev) < 0) return -1;
    if (leafDepth != depth_ || total != count_) return -1;
    return count_;
}

namespace {
bool isCurrent(const BTree* t, uint64_t generation, const NodePath& p) {
    return t && p.size() > 0 && p[p.size() - 1].stamp == generation;
}
}  // namespace

// The walks below touch p only at indices below its count.

void* BT_Path::current(const NodePath& p) const {
    if (!isCurrent(tree_, tree_ ? tree_->generation_ : 0, p)) return nullptr;
    const PList& e = p[last(p)];
    if (!e.node || !e.at) return nullptr;
    return e.node->entries[e.index];
}

void* BT_Path::locate_first(NodePath& p) const {
    p.resize(0);
    if (!tree_) return nullptr;
    if (!tree_->root_) {
        append(p, nullptr, 0, 0);
    } else {
        descendFirst(p, tree_->root_, 1);
    }
    p[last(p)].stamp = tree_->generation_;
    PList& e = p[last(p)];
    return e.node ? e.node->entries[0] : nullptr;
}

void* BT_Path::locate_value(NodePath& p, void* key, BTree::Compare cmp) const {
    p.resize(0);
    if (!tree_) return nullptr;
    if (!cmp) cmp = tree_->compare_;
    void* hit = nullptr;
    BTreeNode* n = tree_->root_;
    if (!n) append(p, nullptr, 0, 0);
    while (n) {
        bool found = false;
        int i = search(n, key, cmp, found);
        if (found) {
            append(p, n, i, 1);
            hit = n->entries[i];
            break;
        }
        append(p, n, i, 0);
        n = n->leaf ? nullptr : n->children[i];
    }
    p[last(p)].stamp = tree_->generation_;
    return hit;
}

namespace {

// Steps forward from the gap before entry i of p's last node.
void* gapNext(NodePath& p, int i) {
    int l = last(p);
    BTreeNode* n = p[l].node;
    if (i < n->count) {
        p[l].index = i;
        p[l].at = 1;
        return n->entries[i];
    }
    for (int up = l - 1; up >= 0; --up) {
        PList& e = p[up];
        if (e.index < e.node->count) {
            uint64_t stamp = p[l].stamp;
            p.resize(up + 1);
            p[up].at = 1;
            p[up].stamp = stamp;
            return p[up].node->entries[p[up].index];
        }
    }
    p[l].index = n->count;  // past the end: stay there
    p[l].at = 0;
    return nullptr;
}

void* gapPrevious(NodePath& p, int i) {
    int l = last(p);
    BTreeNode* n = p[l].node;
    if (i > 0) {
        p[l].index = i - 1;
        p[l].at = 1;
        return n->entries[i - 1];
    }
    for (int up = l - 1; up >= 0; --up) {
        if (p[up].index > 0) {
            uint64_t stamp = p[l].stamp;
            p.resize(up + 1);
            p[up].index -= 1;
            p[up].at = 1;
            p[up].stamp = stamp;
            return p[up].node->entries[p[up].index];
        }
    }
    p[l].index = 0;  // before the beginning: stay there
    p[l].at = 0;
    return nullptr;
}

// Moves p from an entry to the gap just before it (into a leaf).
void gapBefore(NodePath& p) {
    int l = last(p);
    PList e = p[l];
    p[l].at = 0;
    if (e.node->leaf) return;
    uint64_t stamp = e.stamp;
    BTreeNode* n = e.node->children[e.index];
    while (!n->leaf) {
        append(p, n, n->count, 0);
        n = n->children[n->count];
    }
    append(p, n, n->count, 0);
    p[last(p)].stamp = stamp;
}

// Moves p from an entry to the gap just after it (into a leaf).
void gapAfter(NodePath& p) {
    int l = last(p);
    PList e = p[l];
    p[l].at = 0;
    if (e.node->leaf) {
        p[l].index = e.index + 1;
        return;
    }
    p[l].index = e.index + 1;
    descendFirst(p, e.node->children[e.index + 1], 0);
    p[last(p)].stamp = e.stamp;
}

}  // namespace

void* BT_Path::locate_next(NodePath& p) const {
    if (!isCurrent(tree_, tree_ ? tree_->generation_ : 0, p)) return nullptr;
    int l = last(p);
    PList e = p[l];
    if (!e.node) return nullptr;
    if (!e.at) return gapNext(p, e.index);
    if (e.node->leaf) return gapNext(p, e.index + 1);
    p[l].index = e.index + 1;
    p[l].at = 0;
    descendFirst(p, e.node->children[e.index + 1], 1);
    p[last(p)].stamp = e.stamp;
    return p[last(p)].node->entries[0];
}

void* BT_Path::locate_previous(NodePath& p) const {
    if (!isCurrent(tree_, tree_ ? tree_->generation_ : 0, p)) return nullptr;
    int l = last(p);
    PList e = p[l];
    if (!e.node) return nullptr;
    if (!e.at || e.node->leaf) return gapPrevious(p, e.index);
    p[l].at = 0;
    descendLast(p, e.node->children[e.index]);
    PList& leaf = p[last(p)];
    leaf.stamp = e.stamp;
    return leaf.node->entries[leaf.index];
}

int BT_Path::insert_element(NodePath& p, void* record) {
    if (!record || !isCurrent(tree_, tree_ ? tree_->generation_ : 0, p)) return -1;
    BTree& t = *tree_;
    const int order = t.order_;
    if (!t.root_) {
        BTreeNode* root = newNode(order, true);
        root->entries[0] = record;
        root->count = 1;
        t.root_ = root;
        t.depth_ = 0;
        t.nodes_ = 1;
        t.count_ = 1;
        t.generation_ = nextGeneration();
        p.resize(0);
        append(p, root, 0, 1);
        p[0].stamp = t.generation_;
        return 0;
    }
    if (p[last(p)].at) gapBefore(p);

    // Into the leaf; then split upwards while a node overflows, keeping p on
    // the new record.
    int l = last(p);
    BTreeNode* leaf = p[l].node;
    int at = p[l].index;
    shiftRight(leaf->entries, at, leaf->count);
    leaf->entries[at] = record;
    ++leaf->count;
    p[l].at = 1;

    while (p[l].node->count > order) {
        BTreeNode* n = p[l].node;
        const int lo = t.lower_split_;
        void* median = n->entries[lo];
        BTreeNode* upper = newNode(order, n->leaf);
        ++t.nodes_;
        upper->count = n->count - lo - 1;
        std::memcpy(upper->entries, n->entries + lo + 1,
                    static_cast<size_t>(upper->count) * sizeof(void*));
        if (!n->leaf)
            std::memcpy(upper->children, n->children + lo + 1,
                        static_cast<size_t>(upper->count + 1) * sizeof(void*));
        n->count = lo;

        bool up = false;     // the record itself moves up as the median
        bool right = false;  // the record's side of the path moves to upper
        int i = p[l].index;
        if (l == last(p)) {
            if (i == lo) {
                up = true;
            } else if (i > lo) {
                right = true;
                p[l].node = upper;
                p[l].index = i - lo - 1;
            }
        } else if (i > lo) {
            right = true;
            p[l].node = upper;
            p[l].index = i - lo - 1;
        }

        if (l == 0) {
            BTreeNode* root = newNode(order, false);
            ++t.nodes_;
            root->entries[0] = median;
            root->children[0] = n;
            root->children[1] = upper;
            root->count = 1;
            t.root_ = root;
            ++t.depth_;
            // A level in front of the path.
            int size = p.size();
            for (int k = size; k > 0; --k) {
                PList moved = p[k - 1];
                p[k] = moved;
            }
            PList top;
            top.node = root;
            top.index = right ? 1 : 0;
            if (up) {
                top.at = 1;
                p.resize(0);
            }
            p[0] = top;
            break;
        }
        BTreeNode* parent = p[l - 1].node;
        int c = p[l - 1].index;
        shiftRight(parent->entries, c, parent->count);
        parent->entries[c] = median;
        shiftRight(kids(parent), c + 1, parent->count + 1);
        parent->children[c + 1] = upper;
        ++parent->count;
        if (up) {
            p.resize(l);
            p[l - 1].at = 1;
        } else if (right) {
            p[l - 1].index = c + 1;
        }
        --l;
    }
    ++t.count_;
    t.generation_ = nextGeneration();
    p[last(p)].stamp = t.generation_;
    return 0;
}

int BT_Path::delete_element(NodePath& p) {
    if (!isCurrent(tree_, tree_ ? tree_->generation_ : 0, p)) return -1;
    BTree& t = *tree_;
    int l = last(p);
    if (!p[l].node || !p[l].at) return -1;

    // An inner entry is replaced by its predecessor, which is then removed
    // from its leaf; the path follows the gap that removal leaves.
    bool inner = !p[l].node->leaf;
    if (inner) {
        BTreeNode* n = p[l].node;
        int i = p[l].index;
        p[l].at = 0;
        descendLast(p, n->children[i]);
        PList& leafAt = p[last(p)];
        n->entries[i] = leafAt.node->entries[leafAt.index];
    }
    l = last(p);
    BTreeNode* leaf = p[l].node;
    shiftLeft(leaf->entries, p[l].index, leaf->count);
    --leaf->count;
    p[l].at = 0;
    --t.count_;

    // Refill nodes that fell below the lower split, from the leaf upwards;
    // each step keeps p on the same gap.
    const int minimum = t.lower_split_;
    for (; l > 0 && p[l].node->count < minimum; --l) {
        BTreeNode* n = p[l].node;
        BTreeNode* parent = p[l - 1].node;
        int c = p[l - 1].index;
        BTreeNode* left = c > 0 ? parent->children[c - 1] : nullptr;
        BTreeNode* right = c < parent->count ? parent->children[c + 1] : nullptr;
        if (left && left->count > minimum) {
            shiftRight(n->entries, 0, n->count);
            n->entries[0] = parent->entries[c - 1];
            if (!n->leaf) {
                shiftRight(kids(n), 0, n->count + 1);
                n->children[0] = left->children[left->count];
            }
            parent->entries[c - 1] = left->entries[left->count - 1];
            --left->count;
            ++n->count;
            p[l].index += 1;
        } else if (right && right->count > minimum) {
            n->entries[n->count] = parent->entries[c];
            if (!n->leaf) n->children[n->count + 1] = right->children[0];
            parent->entries[c] = right->entries[0];
            shiftLeft(right->entries, 0, right->count);
            if (!right->leaf) shiftLeft(kids(right), 0, right->count + 1);
            --right->count;
            ++n->count;
        } else if (left) {
            int base = left->count;
            left->entries[base] = parent->entries[c - 1];
            std::memcpy(left->entries + base + 1, n->entries,
                        static_cast<size_t>(n->count) * sizeof(void*));
            if (!n->leaf)
                std::memcpy(left->children + base + 1, n->children,
                            static_cast<size_t>(n->count + 1) * sizeof(void*));
            left->count = base + 1 + n->count;
            shiftLeft(parent->entries, c - 1, parent->count);
            shiftLeft(kids(parent), c, parent->count + 1);
            --parent->count;
            freeNode(n);
            --t.nodes_;
            p[l].node = left;
            p[l].index += base + 1;
            p[l - 1].index = c - 1;
        } else {
            int base = n->count;
            n->entries[base] = parent->entries[c];
            std::memcpy(n->entries + base + 1, right->entries,
                        static_cast<size_t>(right->count) * sizeof(void*));
            if (!n->leaf)
                std::memcpy(n->children + base + 1, right->children,
                            static_cast<size_t>(right->count + 1) * sizeof(void*));
            n->count = base + 1 + right->count;
            shiftLeft(parent->entries, c, parent->count);
            shiftLeft(kids(parent), c + 1, parent->count + 1);
            --parent->count;
            freeNode(right);
            --t.nodes_;
        }
    }

    BTreeNode* root = t.root_;
    if (root->count == 0) {
        if (root->leaf) {
            freeNode(root);
            t.root_ = nullptr;
            t.depth_ = -1;
            t.nodes_ = 0;
            p.resize(0);
            append(p, nullptr, 0, 0);
        } else {
            t.root_ = root->children[0];
            freeNode(root);
            --t.nodes_;
            --t.depth_;
            int size = p.size();
            for (int k = 1; k < size; ++k) {
                PList moved = p[k];
                p[k - 1] = moved;
            }
            p.resize(size - 1);
        }
    }

    t.generation_ = nextGeneration();
    p[last(p)].stamp = t.generation_;
    if (inner && t.root_) {
        // p lies before the predecessor, which now holds the removed entry's
        // place: step over it to the gap where the removed entry was.
        gapNext(p, p[last(p)].index);
        gapAfter(p);
    }
    return 0;
}
