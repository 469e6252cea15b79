/*
 * Gathers the non-null requirement pointers of a node or task, in index order, into a list that
 * can be searched by name or walked with a functor.
 */
#include "model/ResourceReqList.h"

#include "model/Node.h"
#include "model/Task.h"

ResourceReqList ResourceReqList::of(const Node& node) {
    ResourceReqList l;
    for (int i = 0; i < node.resourceReqCount(); ++i)
        if (QwResourceReq* r = node.resourceReq(i)) l.reqs_.push_back(r);
    return l;
}

ResourceReqList ResourceReqList::of(const Task& task) {
    ResourceReqList l;
    for (int i = 0; i < task.resourceReqCount(); ++i)
        if (QwResourceReq* r = task.resourceReq(i)) l.reqs_.push_back(r);
    return l;
}

QwResourceReq* ResourceReqList::getResourceReq(const string& name, int mpl) const {
    for (QwResourceReq* r : reqs_) {
        if (r->name().compareNoCase(name) == 0) {
            // The mpl is set on the shared requirement itself, not on a copy, so it stays selected
            // after the call.
            r->set_mpl_id(mpl);
            return r;
        }
    }
    return nullptr;
}

int ResourceReqList::traverse(ResourceReqFunctor& f) const {
    for (QwResourceReq* r : reqs_)
        if (!f(r)) return 0;
    return 1;
}
