// The ordered B-tree under every keyed index and bare list of the central
// manager, and BT_Path, the walk over it. The tree stores record pointers it
// never owns, ordered by a comparison of (stored record, sought key).
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/SimpleVector.h"

struct BTreeNode;
class BT_Path;

class BTree {
  public:
    // Below 0 when the stored record goes before the key, 0 when it matches,
    // above 0 when it goes after.
    using Compare = int (*)(void* record, void* key);

    // order is the most entries a node holds (at least 2; less is taken as 2).
    BTree(int order, Compare cmp);
    ~BTree();  // frees the nodes, never the records
    BTree(const BTree&) = delete;
    BTree& operator=(const BTree&) = delete;

    int order() const { return order_; }
    // Levels below the root: -1 empty, 0 when the root is the only node.
    int depth() const { return depth_; }
    int count() const { return count_; }
    int lower_split() const { return lower_split_; }
    int upper_split() const { return upper_split_; }
    Compare compare() const { return compare_; }

    // Checks the shape: every leaf at one depth, every node but the root at
    // least lower_split() full and at most order() full, entries in key
    // order. Answers the number of entries, or -1 when the shape is broken.
    int verify() const;

  private:
    friend class BT_Path;

    int order_;
    int depth_;
    BTreeNode* root_;
    // Changes with every insertion and removal; a node path remembers the
    // value it was positioned at, so that a path left behind by a change
    // made through another path is never followed into freed nodes.
    uint64_t generation_;
    size_t nodes_;
    int count_;
    int lower_split_;
    int upper_split_;
    Compare compare_;
};

// A walk over one tree. Its operations keep their whole state in the node
// path that the caller passes, so that one BT_Path serves several walks, and
// readers that share a lock may walk side by side with paths of their own.
//
// A node path stands on an entry (after a find or a step of a walk) or in the
// gap between two entries (where a missing key would go, where an entry was
// removed, or past either end of a walk). A path stays usable while the tree
// changes only through that path; after a change through any other path it is
// stale: its steps answer null and its insertions and removals fail (-1)
// until it is positioned again with locate_first or locate_value.
class BT_Path {
  public:
    // One level of a node path, root first. Above the last level index is the
    // child taken; on the last level it is the entry (at = 1) or the gap before
    // that entry (at = 0), and stamp is the tree's generation when positioned.
    struct PList {
        BTreeNode* node = nullptr;
        int index = 0;
        int at = 0;
        uint64_t stamp = 0;
    };
    using NodePath = SimpleVector<PList>;

    explicit BT_Path(BTree* tree) : position_(-1), tree_(tree) {}
    virtual ~BT_Path() = default;

    BTree* tree() const { return tree_; }
    // Walks keep no state here (see above); -1 always.
    int position() const { return position_; }

    // The first record in key order, or null (tree empty).
    void* locate_first(NodePath& p) const;
    // The record after (before) p's place, or null at the end (beginning), where
    // p then stays, so that a step back answers the last (first) record again.
    void* locate_next(NodePath& p) const;
    void* locate_previous(NodePath& p) const;
    // Positions p at key (with cmp, or the tree's own comparison when null)
    // and answers that record, or, when absent, puts p in the gap where the key
    // would go and answers null.
    void* locate_value(NodePath& p, void* key, BTree::Compare cmp = nullptr) const;
    // Inserts record at p's place (before the entry p stands on); p then
    // stands on the new entry. 0, or -1 for a null record or a stale path.
    int insert_element(NodePath& p, void* record);
    // Removes the entry p stands on; p is left in the gap between its
    // neighbours, so that a walk goes on with locate_next or locate_previous.
    // 0, or -1 when p is stale or not on an entry.
    int delete_element(NodePath& p);
    // The record p stands on, or null (in a gap or stale).
    void* current(const NodePath& p) const;

  protected:
    int position_;
    BTree* tree_;
};
