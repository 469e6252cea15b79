// One task of a node requirement: its kind (1 the master task of a parallel
// step), how many instances of it run and the consumable resources each
// instance needs. A task holds its requirement records with a reference.
#pragma once

#include <memory>
#include <vector>

#include "base/String.h"
#include "model/ModelRoute.h"
#include "model/QwResourceReq.h"
#include "model/TaskVars.h"
#include "util/Context.h"

class Task : public Context {
  public:
    Task();
    ~Task() override;
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    QW_Type sub_type() const override;
    const char* type_name() const override { return "Task"; }

    int kind() const { return kind_; }
    void setKind(int kind) { kind_ = kind; }
    int instances() const { return instances_; }
    void setInstances(int n) { instances_ = n; }
    const string& name() const { return name_; }
    void setName(const string& name) { name_ = name; }
    // On the master task of a data-staging job's steps: where the staging
    // steps run. 0 anywhere, 1 on the application step's master machine, 2
    // on every machine of the application step.
    static constexpr int DSTG_NODE_ANY = 0;
    static constexpr int DSTG_NODE_MASTER = 1;
    static constexpr int DSTG_NODE_ALL = 2;
    int dstgNode() const { return dstgNode_; }
    void setDstgNode(int mode) { dstgNode_ = mode; }

    int resourceReqCount() const { return static_cast<int>(reqs_.size()); }
    QwResourceReq* resourceReq(int i) const;
    // Takes a reference on req.
    void addResourceReq(QwResourceReq* req);
    // Lets every requirement go.
    void clearResourceReqs();
    // The first requirement whose name equals name without regard to case,
    // with entry mpl selected; null when the task has none of that name.
    QwResourceReq* getResourceReq(const string& name, int mpl);

    // A new task (no reference) with the same fields, requirements and
    // what it runs.
    Task* clone() const;

    // What the task runs; made on first use. Its executable and arguments
    // travel with the task.
    TaskVars& taskVars();
    bool hasTaskVars() const { return vars_ != nullptr; }

    int routeValue(QwStream& s) override { return model_route::checkedRouteValue(*this, s); }
    int encode(QwStream& s) override;
    int decode(QW_Specification spec, QwStream& s) override;
    Element* fetch(QW_Specification spec) override;
    int do_insert(QW_Specification spec, Element* e) override;
    int verify_content() override;

  private:
    int kind_ = 0;
    int instances_ = 1;
    string name_;
    int dstgNode_ = DSTG_NODE_ANY;
    std::vector<QwResourceReq*> reqs_;
    std::unique_ptr<TaskVars> vars_;
};
