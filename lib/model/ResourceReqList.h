// The resource requirements of one node or one task as a list to walk: a
// functor (ResourceReqFunctor) is applied to each requirement in order, and
// a requirement is found by its name. The list holds no references: it is
// valid while the node or task holds its requirements.
//
//   struct Count : ResourceReqFunctor {
//       int n = 0;
//       int operator()(QwResourceReq*) override { ++n; return 1; }
//   } count;
//   ResourceReqList::of(*node).traverse(count);
#pragma once

#include <vector>

#include "base/String.h"
#include "model/QwResourceReq.h"

class Node;
class Task;

class ResourceReqFunctor {
  public:
    explicit ResourceReqFunctor(const char* name = "") : name_(name) {}
    virtual ~ResourceReqFunctor() = default;
    // Applied to one requirement: non-zero goes on with the next, 0 stops.
    virtual int operator()(QwResourceReq* req) = 0;
    const string& name() const { return name_; }

  private:
    string name_;
};

class ResourceReqList {
  public:
    static ResourceReqList of(const Node& node);
    static ResourceReqList of(const Task& task);

    int count() const { return static_cast<int>(reqs_.size()); }
    bool empty() const { return reqs_.empty(); }
    // The first requirement whose name equals name without regard to case,
    // its entry mpl selected; null when there is none.
    QwResourceReq* getResourceReq(const string& name, int mpl) const;
    // Applies f to each requirement in order until it answers 0; answers
    // 0 when it stopped, else 1.
    int traverse(ResourceReqFunctor& f) const;

  private:
    std::vector<QwResourceReq*> reqs_;
};
