// A step's requirement for a network adapter: the network or adapter name,
// how it is used (1 dedicated, 2 shared), how many instances per task, the
// protocol spoken over it and its mode (0 IP, which takes no switch windows;
// 1 user space, which takes a window per instance on each switch adapter).
#pragma once

#include "base/String.h"
#include "model/ModelRoute.h"
#include "util/Context.h"

class AdapterReq : public model_route::CheckedRecord {
  public:
    AdapterReq();
    ~AdapterReq() override;

    QW_Type sub_type() const override;
    const char* type_name() const override { return "AdapterReq"; }

    const string& name() const { return name_; }
    void setName(const string& name) { name_ = name; }
    int usageMode() const { return usageMode_; }
    void setUsageMode(int mode) { usageMode_ = mode; }
    int instances() const { return instances_; }
    void setInstances(int n) { instances_ = n; }
    const string& protocol() const { return protocol_; }
    void setProtocol(const string& p) { protocol_ = p; }
    enum CommMode : int { IP = 0, USER_SPACE = 1 };
    int commMode() const { return commMode_; }
    void setCommMode(int mode) { commMode_ = mode; }
    // The requirement as listings show it, "(name,shared,1)"; out is replaced.
    string& format(string& out) const;

    int encode(QwStream& s) override;
    Element* fetch(QW_Specification spec) override;
    int do_insert(QW_Specification spec, Element* e) override;
    int verify_content() override;

  private:
    string name_;
    int usageMode_ = 2;
    int instances_ = 1;
    string protocol_{"mpi"};
    int commMode_ = IP;
};
