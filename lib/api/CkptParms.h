// The parameter record of a checkpoint order (CkptOrder, 94) that a startd
// sends to the master of its machine: which step, which job of the
// checkpoint product, where its checkpoint goes, the kind of order, the
// limit an abort is about and the job's user. Byte form: docs/wire.md,
// "Checkpoint orders to the master".
//
// The user travels as names and numbers; the master runs the checkpoint
// helper as that user, so it believes the record only from its own
// machine's startd and never for root (see master/CheckpointOrders.h).
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "api/CmdParms.h"
#include "base/String.h"

namespace api_type {
constexpr QW_Type CKPT_PARMS = 238;
constexpr QW_Type CORVANE_CKPT_PARMS = 239;
}  // namespace api_type

namespace ckptparms_spec {
constexpr QW_Specification STEP_ID = 97001;
constexpr QW_Specification REQUESTING_MACHINE = 97002;
constexpr QW_Specification ORDER_TYPE = 97003;
constexpr QW_Specification CKPT_DIRECTORY = 97004;
constexpr QW_Specification SOFT_LIMIT_FLAG = 97005;
constexpr QW_Specification LIMIT_NAME = 97006;
constexpr QW_Specification LIMIT_SOFT = 97007;
constexpr QW_Specification LIMIT_HARD = 97008;
constexpr QW_Specification USER_NAME = 97009;
constexpr QW_Specification USER_ID = 97010;
constexpr QW_Specification GROUP_NAME = 97011;
constexpr QW_Specification GROUP_ID = 97012;
constexpr QW_Specification CORVANE_JOB_ID = 97101;
}  // namespace ckptparms_spec

class CkptParms : public CmdParms {
  public:
    // Order types: 0 and 1 checkpoint; 6 aborts a running checkpoint; any
    // other value checkpoints and ends the job (the helper's -k).
    static constexpr int ABORT = 6;

    CkptParms() = default;
    QW_Type sub_type() const override { return api_type::CKPT_PARMS; }
    const char* type_name() const override { return "CkptParms"; }

    const string& stepId() const { return stepId_; }
    void setStepId(const string& id) { stepId_ = id; }
    const string& requestingMachine() const { return machine_; }
    void setRequestingMachine(const string& m) { machine_ = m; }
    int orderType() const { return orderType_; }
    void setOrderType(int t) { orderType_ = t; }
    const string& ckptDirectory() const { return directory_; }
    void setCkptDirectory(const string& d) { directory_ = d; }
    int softLimitFlag() const { return softLimit_; }
    void setSoftLimitFlag(int f) { softLimit_ = f ? 1 : 0; }
    // The checkpoint limit: its name, soft and hard values.
    const string& limitName() const { return limitName_; }
    int64_t limitSoft() const { return limitSoft_; }
    int64_t limitHard() const { return limitHard_; }
    void setLimit(const string& name, int64_t soft, int64_t hard);
    // The job's user (uid and gid -1 until received).
    const string& userName() const { return userName_; }
    uid_t userId() const { return userId_; }
    const string& groupName() const { return groupName_; }
    gid_t groupId() const { return groupId_; }
    void setUser(const string& user, uid_t uid, const string& group, gid_t gid);

    int encode(QwStream& s) override;
    Element* fetch(QW_Specification spec) override;
    Element* fetch(const char* name) override { return CmdParms::fetch(name); }
    int do_insert(QW_Specification spec, Element* e) override;

  private:
    string stepId_;
    string machine_;
    int orderType_ = 1;
    string directory_;
    int softLimit_ = 0;
    string limitName_;
    int64_t limitSoft_ = -1;
    int64_t limitHard_ = -1;
    string userName_;
    uid_t userId_ = static_cast<uid_t>(-1);
    string groupName_;
    gid_t groupId_ = static_cast<gid_t>(-1);
};

// The order of the checkpoint product: adds the product's id of the job.
class CorvaneCkptParms : public CkptParms {
  public:
    CorvaneCkptParms() = default;
    QW_Type sub_type() const override { return api_type::CORVANE_CKPT_PARMS; }
    const char* type_name() const override { return "CorvaneCkptParms"; }

    const string& corvaneJobId() const { return jobId_; }
    void setCorvaneJobId(const string& id) { jobId_ = id; }

    int encode(QwStream& s) override;
    Element* fetch(QW_Specification spec) override;
    Element* fetch(const char* name) override { return CkptParms::fetch(name); }
    int do_insert(QW_Specification spec, Element* e) override;

  private:
    string jobId_;
};
