// The variables of a job step as the job command file gave them: its class
// and group, the checkpoint mode, the start date, the flag word, the process
// and step limits (the wall-clock limit among them) and the smaller settings.
// Reached through JobStep::stepVars().
#pragma once

#include <cstdint>

#include "base/String.h"
#include "model/EnvRef.h"
#include "model/ModelRoute.h"
#include "model/QwLimit.h"
#include "model/RSetReq.h"
#include "model/Size3D.h"
#include "util/Context.h"
#include "util/Vector.h"

// What the user wrote that the step keeps as written.
class UserSpecifiedStepData : public Context {
  public:
    const char* type_name() const override { return "UserSpecifiedStepData"; }
    int value = 0;
    string text;
};

class StepVars : public Context {
  public:
    // Flag word bits.
    static constexpr uint32_t RESTART_SAME_NODE = 0x4;
    // A Kestrane shape may be rotated (set by default).
    static constexpr uint32_t KS_ROTATE = 0x10;
    static constexpr uint32_t COSCHEDULED = 0x20;
    static constexpr uint32_t CKPT_PRODUCT = 0x100;
    static constexpr uint32_t SCALE_ACROSS = 0x200;
    static constexpr uint32_t DSTG_WAIT = 0x400;
    static constexpr uint32_t DSTG_INBOUND = 0x800;
    static constexpr uint32_t DSTG_OUTBOUND = 0x1000;
    static constexpr uint32_t FROM_OTHER_CLUSTER = 0x2000;

    // Checkpoint modes.
    static constexpr int CKPT_NO = 2;
    static constexpr int CKPT_YES = 3;

    // The limit slots, in the order the record keeps them.
    enum LimitSlot : int {
        CORE = 0,
        CPU,
        DATA,
        NPROC,
        LOCKS,
        SIGPENDING,
        MSGQUEUE,
        NICE,
        FILE_SIZE,
        RSS,
        STACK,
        CKPT_TIME,
        JOB_CPU,
        WALL_CLOCK,
        PROCESS_WALL_CLOCK,
        LIMIT_SLOTS
    };

    StepVars();
    ~StepVars() override;
    StepVars(const StepVars&) = delete;
    StepVars& operator=(const StepVars&) = delete;

    QW_Type sub_type() const override;
    const char* type_name() const override { return "StepVars"; }

    const string& className() const { return className_; }
    void setClassName(const string& name) { className_ = name; }
    const string& groupName() const { return groupName_; }
    void setGroupName(const string& name) { groupName_ = name; }
    uint32_t flags() const { return flags_; }
    void setFlags(uint32_t f) { flags_ = f; }
    bool flag(uint32_t bit) const { return (flags_ & bit) != 0; }
    int checkpointMode() const { return checkpointMode_; }
    void setCheckpointMode(int mode) { checkpointMode_ = mode; }
    // The time before which the step may not start; 0 when not set.
    int64_t startDate() const { return startDate_; }
    void setStartDate(int64_t t) { startDate_ = t; }
    const string& account() const { return account_; }
    void setAccount(const string& a) { account_ = a; }
    const string& comment() const { return comment_; }
    void setComment(const string& c) { comment_ = c; }
    const string& executable() const { return executable_; }
    void setExecutable(const string& e) { executable_ = e; }
    const string& arguments() const { return arguments_; }
    void setArguments(const string& a) { arguments_ = a; }
    const string& initialDir() const { return initialDir_; }
    void setInitialDir(const string& d) { initialDir_ = d; }
    int userPriority() const { return userPriority_; }
    void setUserPriority(int p) { userPriority_ = p; }
    const Size3D& shape() const { return shape_; }
    void setShape(const Size3D& s) { shape_ = s; }
    EnvRef& env() { return env_; }
    // The step's environment as the job command file gave it ("NAME=value").
    Vector<string>& environment() { return environment_; }
    const Vector<string>& environment() const { return environment_; }
    UserSpecifiedStepData& userData() { return userData_; }

    // What the step runs with, as the job command file gave it.
    const string& shell() const { return shell_; }
    void setShell(const string& s) { shell_ = s; }
    const string& inputFile() const { return input_; }
    void setInputFile(const string& f) { input_ = f; }
    const string& outputFile() const { return output_; }
    void setOutputFile(const string& f) { output_ = f; }
    const string& errorFile() const { return error_; }
    void setErrorFile(const string& f) { error_ = f; }
    // 0 none, 1 user, 2 system, 3 user and system.
    int hold() const { return hold_; }
    void setHold(int h) { hold_ = h; }
    // 0 always, 1 on error, 2 at start, 3 never, 4 at completion.
    int notification() const { return notification_; }
    void setNotification(int n) { notification_ = n; }
    const string& notifyUser() const { return notifyUser_; }
    void setNotifyUser(const string& u) { notifyUser_ = u; }
    const string& ckptDir() const { return ckptDir_; }
    void setCkptDir(const string& d) { ckptDir_ = d; }
    const string& ckptFile() const { return ckptFile_; }
    void setCkptFile(const string& f) { ckptFile_ = f; }
    int restart() const { return restart_; }
    void setRestart(int r) { restart_ = r; }
    int restartFromCkpt() const { return restartFromCkpt_; }
    void setRestartFromCkpt(int r) { restartFromCkpt_ = r; }
    // Kestrane requests: compute nodes, connection, rotation, partition and
    // requirements (the shape is above).
    int ksNodeCount() const { return ksNodeCount_; }
    void setKsNodeCount(int n) { ksNodeCount_ = n; }
    int connectivity() const { return connectivity_; }
    void setConnectivity(int c) { connectivity_ = c; }
    int rotate() const { return (flags_ & KS_ROTATE) ? 1 : 0; }
    void setRotate(int r) { flags_ = r ? flags_ | KS_ROTATE : flags_ & ~KS_ROTATE; }
    const string& partition() const { return partition_; }
    void setPartition(const string& p) { partition_ = p; }
    const string& ksRequirements() const { return ksRequirements_; }
    void setKsRequirements(const string& r) { ksRequirements_ = r; }
    // The Kestrane partition type (0 HPC, 1 HTC_SMP, 2 HTC_DUAL, 3 HTC_VN,
    // 4 HTC_LINUX_SMP) and the users the step's partition admits.
    int ksPartitionType() const { return ksPartitionType_; }
    void setKsPartitionType(int t) { ksPartitionType_ = t; }
    Vector<string>& ksUserList() { return ksUserList_; }
    // "none" or "scale_across": as set, else as the scale-across flag says.
    string clusterOption() const {
        if (!clusterOption_.empty()) return clusterOption_;
        return flag(SCALE_ACROSS) ? string("scale_across") : string("none");
    }
    void setClusterOption(const string& o) { clusterOption_ = o; }

    // What the placement reads of the step: image size in KB, large page
    // setting (1 "Y", 2 "M"), node usage (3 and 4 ask for machines not
    // shared) and the host list.
    int imageSize() const { return imageSize_; }
    void setImageSize(int kb) { imageSize_ = kb; }
    int largePage() const { return largePage_; }
    void setLargePage(int v) { largePage_ = v; }
    int nodeUsage() const { return nodeUsage_; }
    void setNodeUsage(int v) { nodeUsage_ = v; }
    const Vector<string>& hostList() const { return hostList_; }
    Vector<string>& hostList() { return hostList_; }

    // The data-staging dependency: the ids of the steps of the job this step
    // waits for (its inbound step, or the application step), separated by
    // blanks; the central manager drops each id as its step ends.
    const string& dstgDependency() const { return dstgDependency_; }
    void setDstgDependency(const string& text) { dstgDependency_ = text; }

    QwLimit& limit(LimitSlot slot) { return *limits_[slot]; }
    // The wall-clock limit of the step: hard and soft seconds, -1 when not given.
    int64_t hardWallClockLimit() const { return limits_[WALL_CLOCK]->hard(); }
    int64_t softWallClockLimit() const { return limits_[WALL_CLOCK]->soft(); }
    void setWallClockLimits(int64_t hard, int64_t soft);
    // The wall-clock limits as the step was given them, which an extension
    // raises along with the current ones; until one is set, the current
    // limit stands for it.
    int64_t originalHardWallClockLimit() const {
        return origHardWallClock_ == kFollowsCurrent ? hardWallClockLimit() : origHardWallClock_;
    }
    int64_t originalSoftWallClockLimit() const {
        return origSoftWallClock_ == kFollowsCurrent ? softWallClockLimit() : origSoftWallClock_;
    }
    void setOriginalWallClockLimits(int64_t hard, int64_t soft) {
        origHardWallClock_ = hard;
        origSoftWallClock_ = soft;
    }
    // The resource set the step asks for (its processor affinity); type 3
    // with no cores asks for none.
    static constexpr int RSET_NONE = 3;
    int rsetKind() const { return rset_.rsetType(); }
    void setRsetKind(int k) { rset_.setRSetType(k); }
    RSetReq& rsetReq() { return rset_; }
    const RSetReq& rsetReq() const { return rset_; }

    int routeValue(QwStream& s) override { return model_route::checkedRouteValue(*this, s); }
    int encode(QwStream& s) override;
    Element* fetch(QW_Specification spec) override;
    int do_insert(QW_Specification spec, Element* e) override;

  private:
    string account_;
    int checkpointMode_ = CKPT_NO;
    string ckptDir_;
    string ckptFile_;
    int restart_ = 0;
    string comment_;
    string className_;
    string initialDir_;
    EnvRef env_;
    string shell_;
    int64_t startDate_ = 0;
    int restartFromCkpt_ = 0;
    string executable_;
    string arguments_;
    string input_;
    string output_;
    string groupName_;
    int hold_ = 0;
    string error_;
    int notification_ = 3;
    string notifyUser_;
    string requirements_;
    int imageSize_ = 0;
    int userPriority_ = 50;
    int coreLimitSet_ = 0;
    int bulkTransfer_ = 0;
    int largePage_ = 0;
    RSetReq rset_;
    uint32_t flags_ = 16;
    QwLimit* limits_[LIMIT_SLOTS];  // in limitBlock_, never given away
    QwLimit* limitBlock_ = nullptr;
    static constexpr int64_t kFollowsCurrent = INT64_MIN;
    int64_t origHardWallClock_ = kFollowsCurrent;
    int64_t origSoftWallClock_ = kFollowsCurrent;
    Size3D shape_;
    int connectivity_ = 0;
    string partition_;
    string ksRequirements_;
    string ksConnection_;
    int ksNodeCount_ = 0;
    int ksPartitionType_ = 0;
    Vector<string> ksUserList_{0, 5};
    string clusterOption_;
    Vector<string> hostList_{0, 5};
    string dstgDependency_;
    Vector<string> environment_{0, 5};
    int nodeUsage_ = 2;
    UserSpecifiedStepData userData_;
};
