// The parameter records of the job-control requests that users and
// administrators send to the central manager: hold and release, priority,
// cancel, favor, preempt and resume, move, and the external scheduler's start
// of a step. Each is a CmdParms (whose requester field a daemon never trusts)
// with the fields of its request; the byte forms are in docs/wire.md
// ("Job-control requests"). The commands fill them and the daemon reads them
// with the same classes, so both ends share one encoding.
#pragma once

#include <cstdint>

#include "api/CmdParms.h"
#include "base/String.h"
#include "util/SimpleVector.h"
#include "util/Vector.h"

namespace api_type {
constexpr QW_Type HOLD_PARMS = 222;
constexpr QW_Type PRIO_PARMS = 223;
constexpr QW_Type CANCEL_PARMS = 224;
constexpr QW_Type FAVORJOB_PARMS = 225;
constexpr QW_Type FAVORUSER_PARMS = 226;
constexpr QW_Type PREEMPT_PARMS = 227;
constexpr QW_Type MOVEJOB_PARMS = 228;
constexpr QW_Type START_PARMS = 229;
}  // namespace api_type

namespace jobcontrol_spec {
// The selection lists, shared by the records that select steps.
constexpr QW_Specification USERS = 92001;
constexpr QW_Specification HOSTS = 92002;
constexpr QW_Specification STEPS = 92003;
constexpr QW_Specification JOBS = 92004;
constexpr QW_Specification HOLD_TYPE = 92101;
constexpr QW_Specification PRIO_TYPE = 92111;
constexpr QW_Specification PRIO_VALUE = 92112;
constexpr QW_Specification MESSAGE = 92121;
constexpr QW_Specification FAVOR_FLAG = 92131;
constexpr QW_Specification PREEMPT_STEP = 92141;
constexpr QW_Specification PREEMPT_SINGLE = 92142;
constexpr QW_Specification PREEMPT_TYPE = 92143;
constexpr QW_Specification PREEMPT_METHOD = 92144;
constexpr QW_Specification MOVE_JOB = 92151;
constexpr QW_Specification MOVE_CLUSTER = 92152;
constexpr QW_Specification MOVE_ORIGIN = 92153;
constexpr QW_Specification START_STEP = 92161;
constexpr QW_Specification START_MACHINES = 92162;
constexpr QW_Specification START_PROTOCOLS = 92163;
constexpr QW_Specification START_SUBSYSTEMS = 92164;
constexpr QW_Specification START_DEVICES = 92165;
constexpr QW_Specification START_NETWORK_IDS = 92166;
constexpr QW_Specification START_NETWORK_TYPES = 92167;
constexpr QW_Specification START_WINDOWS = 92168;
constexpr QW_Specification START_INSTANCES = 92169;
constexpr QW_Specification START_EXCLUSIVE = 92170;
}  // namespace jobcontrol_spec

// A request that names steps by user, host, step and job lists (which of
// them a request fills is its own): the lists follow the CmdParms fields.
class StepSelectionParms : public CmdParms {
  public:
    Vector<string>& users() { return users_; }
    Vector<string>& hosts() { return hosts_; }
    Vector<string>& steps() { return steps_; }
    Vector<string>& jobs() { return jobs_; }

    int encode(QwStream& s) override;
    Element* fetch(QW_Specification spec) override;
    Element* fetch(const char* name) override { return CmdParms::fetch(name); }
    int do_insert(QW_Specification spec, Element* e) override;

  protected:
    StepSelectionParms() = default;
    // Adds the words of each null-terminated list (a null list adds none).
    void fillLists(char** users, char** hosts, char** steps, char** jobs);

  private:
    Vector<string> users_;
    Vector<string> hosts_;
    Vector<string> steps_;
    Vector<string> jobs_;
};

// Hold (40): 0 user hold, 1 system hold, 2 release, 3 release of the move hold.
class QwHoldParms : public StepSelectionParms {
  public:
    enum HoldType { USER_HOLD = 0, SYSTEM_HOLD = 1, RELEASE = 2, RELEASE_MOVE = 3 };
    QwHoldParms() = default;
    QW_Type sub_type() const override { return api_type::HOLD_PARMS; }
    const char* type_name() const override { return "QwHoldParms"; }
    int holdType() const { return holdType_; }
    void setHoldType(int t) { holdType_ = t; }
    // The commands' filling: 0, or -1 for a type a user may not ask.
    int setQwHoldParms(int type, char** users, char** hosts, char** steps, char** jobs);
    int encode(QwStream& s) override;
    Element* fetch(QW_Specification spec) override;
    int do_insert(QW_Specification spec, Element* e) override;

  private:
    int holdType_ = USER_HOLD;
};

// Prio (38): type 0 sets the priority to value, type 1 adds value to it.
class QwPrioParms : public StepSelectionParms {
  public:
    enum PrioType { ABSOLUTE = 0, RELATIVE = 1 };
    QwPrioParms() = default;
    QW_Type sub_type() const override { return api_type::PRIO_PARMS; }
    const char* type_name() const override { return "QwPrioParms"; }
    int prioType() const { return prioType_; }
    void setPrioType(int t) { prioType_ = t; }
    int prioValue() const { return prioValue_; }
    void setPrioValue(int v) { prioValue_ = v; }
    // 0, or -1 for an unknown type.
    int setQwPrioParms(int type, int value, char** steps, char** jobs);
    int encode(QwStream& s) override;
    Element* fetch(QW_Specification spec) override;
    int do_insert(QW_Specification spec, Element* e) override;

  private:
    int prioType_ = ABSOLUTE;
    int prioValue_ = 0;
};

// Remove (39): the steps to cancel; an external scheduler may give the text
// that becomes the messages of a step it did not run.
class QwCancelParms : public StepSelectionParms {
  public:
    QwCancelParms() = default;
    QW_Type sub_type() const override { return api_type::CANCEL_PARMS; }
    const char* type_name() const override { return "QwCancelParms"; }
    const string& message() const { return message_; }
    void setMessage(const string& m) { message_ = m; }
    int setQwCancelParms(char** users, char** hosts, char** steps, char** jobs);
    int encode(QwStream& s) override;
    Element* fetch(QW_Specification spec) override;
    int do_insert(QW_Specification spec, Element* e) override;

  private:
    string message_;
};

// OrderJob (42) and OrderUser (41): flag 0 favors, 1 takes the favor back.
// The favor-job record uses the step and job lists, the favor-user record
// the user list.
class QwFavorParms : public StepSelectionParms {
  public:
    enum Flag { FAVOR = 0, UNFAVOR = 1 };
    int flag() const { return flag_; }
    void setFlag(int f) { flag_ = f; }
    int encode(QwStream& s) override;
    Element* fetch(QW_Specification spec) override;
    int do_insert(QW_Specification spec, Element* e) override;

  protected:
    QwFavorParms() = default;

  private:
    int flag_ = FAVOR;
};

class QwFavorjobParms : public QwFavorParms {
  public:
    QwFavorjobParms() = default;
    QW_Type sub_type() const override { return api_type::FAVORJOB_PARMS; }
    const char* type_name() const override { return "QwFavorjobParms"; }
    // 0, or -1 for a flag other than FAVOR and UNFAVOR.
    int setQwFavorjobParms(int type, char** steps, char** jobs);
};

class QwFavoruserParms : public QwFavorParms {
  public:
    QwFavoruserParms() = default;
    QW_Type sub_type() const override { return api_type::FAVORUSER_PARMS; }
    const char* type_name() const override { return "QwFavoruserParms"; }
    int setQwFavoruserParms(int type, char** users);
};

// PreemptJob (95): type 0 preempt, 1 resume, 2 preempt for the scheduler
// (no hold); method 0 suspend, 1 vacate, 2 remove, 3 system hold, 4 user
// hold. A positive single-step count names one step by stepId alone.
class QwPreemptParms : public StepSelectionParms {
  public:
    enum Type { PREEMPT = 0, RESUME = 1, PREEMPT_FOR_SCHEDULER = 2 };
    enum Method { SUSPEND = 0, VACATE = 1, REMOVE = 2, SYSTEM_HOLD = 3, USER_HOLD = 4 };
    QwPreemptParms() = default;
    QW_Type sub_type() const override { return api_type::PREEMPT_PARMS; }
    const char* type_name() const override { return "QwPreemptParms"; }
    const string& stepId() const { return stepId_; }
    void setStepId(const string& id) { stepId_ = id; }
    int singleStep() const { return singleStep_; }
    void setSingleStep(int n) { singleStep_ = n; }
    int preemptType() const { return preemptType_; }
    void setPreemptType(int t) { preemptType_ = t; }
    int method() const { return method_; }
    void setMethod(int m) { method_ = m; }
    int encode(QwStream& s) override;
    Element* fetch(QW_Specification spec) override;
    int do_insert(QW_Specification spec, Element* e) override;

  private:
    string stepId_;
    int singleStep_ = 0;
    int preemptType_ = PREEMPT;
    int method_ = SUSPEND;
};

// MoveJob (143): one job to another cluster. originCluster names the
// cluster a relayed request came from (empty for a request of a local
// user); its outcome goes back only to that cluster's configured central
// manager.
class QwMoveJobParms : public CmdParms {
  public:
    QwMoveJobParms() = default;
    QW_Type sub_type() const override { return api_type::MOVEJOB_PARMS; }
    const char* type_name() const override { return "QwMoveJobParms"; }
    const string& jobId() const { return jobId_; }
    void setJobId(const string& id) { jobId_ = id; }
    const string& targetCluster() const { return targetCluster_; }
    void setTargetCluster(const string& c) { targetCluster_ = c; }
    const string& originCluster() const { return originCluster_; }
    void setOriginCluster(const string& c) { originCluster_ = c; }
    int encode(QwStream& s) override;
    Element* fetch(QW_Specification spec) override;
    Element* fetch(const char* name) override { return CmdParms::fetch(name); }
    int do_insert(QW_Specification spec, Element* e) override;

  private:
    string jobId_;
    string targetCluster_;
    string originCluster_;
};

// Start (84), from an external scheduler: the step, one machine name per
// task in task order, the adapter usages (three parallel lists: protocol,
// mode, device; the usages of one task consecutive) and the explicit
// network usages (five parallel lists).
class StartParms : public CmdParms {
  public:
    StartParms() = default;
    QW_Type sub_type() const override { return api_type::START_PARMS; }
    const char* type_name() const override { return "StartParms"; }
    const string& stepId() const { return stepId_; }
    void setStepId(const string& id) { stepId_ = id; }
    Vector<string>& machines() { return machines_; }
    Vector<string>& protocols() { return protocols_; }
    Vector<string>& subsystems() { return subsystems_; }
    Vector<string>& devices() { return devices_; }
    SimpleVector<int64_t>& networkIds() { return networkIds_; }
    Vector<string>& networkTypes() { return networkTypes_; }
    SimpleVector<int>& windowsPerInstance() { return windows_; }
    SimpleVector<int>& instancesPerTask() { return instances_; }
    SimpleVector<int>& exclusive() { return exclusive_; }
    int encode(QwStream& s) override;
    Element* fetch(QW_Specification spec) override;
    Element* fetch(const char* name) override { return CmdParms::fetch(name); }
    int do_insert(QW_Specification spec, Element* e) override;

  private:
    string stepId_;
    Vector<string> machines_;
    Vector<string> protocols_;
    Vector<string> subsystems_;
    Vector<string> devices_;
    SimpleVector<int64_t> networkIds_;
    Vector<string> networkTypes_;
    SimpleVector<int> windows_;
    SimpleVector<int> instances_;
    SimpleVector<int> exclusive_;
};
