// The record of one job: its id, the schedd that holds it, its owner, its
// queue date and submission stamp, its flags, and the list of its steps.
//
// Jobs are made through Job::createNew (the factory of sub-type 30), which a
// program may point at its own class with Job::_allocFcn. A job lists its
// steps without references; each step names its job back without one. A
// job that is destroyed detaches the steps it still lists and deletes those
// that nobody holds (a job read from a peer and refused takes its steps
// with it).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/String.h"
#include "model/ClusterInfo.h"
#include "model/Credential.h"
#include "model/ModelRoute.h"
#include "model/Step.h"
#include "thread/Semaphore.h"
#include "util/UiList.h"

class Job : public model_route::CheckedRecord {
  public:
    // Flag word bits.
    static constexpr uint32_t DUPLICATE = 0x1;
    static constexpr uint32_t SCALE_ACROSS = 0x2;

    using AllocFn = Job* (*)();
    static AllocFn _allocFcn;
    // A new job without a reference, of the program's class.
    static Job* createNew();

    Job();
    ~Job() override;
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    QW_Type sub_type() const override;
    const char* type_name() const override { return "Job"; }

    // The job id, the key of the job index ("schedd.number").
    const string& name() const { return name_; }
    void setName(const string& name) { name_ = name; }
    const string& scheddHost() const { return scheddHost_; }
    void setScheddHost(const string& host) { scheddHost_ = host; }
    const string& owner() const { return owner_; }
    void setOwner(const string& owner) { owner_ = owner; }
    // The machine the job was submitted from (an interactive job's launcher).
    const string& submitHost() const { return submitHost_; }
    void setSubmitHost(const string& host) { submitHost_ = host; }
    int64_t queueDate() const { return queueDate_; }
    void setQueueDate(int64_t t) { queueDate_ = t; }
    int64_t submitStamp() const { return submitStamp_; }
    void setSubmitStamp(int64_t t) { submitStamp_ = t; }
    uint32_t flags() const { return flags_; }
    void setFlag(uint32_t bits) { flags_ |= bits; }
    void clearFlag(uint32_t bits) { flags_ &= ~bits; }
    bool hasFlag(uint32_t bits) const { return (flags_ & bits) != 0; }
    int interactive() const { return interactive_; }
    void setInteractive(int i) { interactive_ = i; }
    // A job of another cluster: that cluster's name and the remote mark.
    const string& remoteCluster() const { return remoteCluster_; }
    int remoteFlag() const { return remoteFlag_; }
    void setRemote(const string& cluster, int flag) {
        remoteCluster_ = cluster;
        remoteFlag_ = flag;
    }
    bool isRemote() const { return !remoteCluster_.empty() && remoteFlag_ != 0; }

    // The job's multi-cluster record (null when it has none); the job owns it.
    ClusterInfo* clusterInfo() const { return clusterInfo_.get(); }
    void setClusterInfo(ClusterInfo* info) { clusterInfo_.reset(info); }

    // The job's number at its schedd: the digits after the id's last dot
    // (0 when the id has none).
    int number() const;
    // The job command file as the user wrote it ("" when the job came some other way).
    const string& jobCommandFile() const { return jobCommandFile_; }
    void setJobCommandFile(const string& text) { jobCommandFile_ = text; }
    // The submitting user's identity, kept by the submitting program only
    // (null elsewhere); the job owns it.
    Credential* credential() const { return credential_.get(); }
    void setCredential(Credential* c) { credential_.reset(c); }

    // The steps, in the job's order. Guarded by the step-list lock.
    UiList<Step>& steps() { return steps_; }
    int stepCount() const { return steps_.count(); }
    Step* firstStep() const { return steps_.firstElement(); }
    Step* findStep(const string& id) const;
    // Appends the step and makes this its job.
    void addStep(Step* step);
    // Takes the step off the list (its job becomes none); 1 when it was listed.
    int removeStep(Step* step);

    // The step-list lock with its traces ("Step list lock on Job ...").
    Semaphore& stepListLock() { return stepListLock_; }
    void stepListWriteLock(const char* caller);
    void stepListReadLock(const char* caller);
    void stepListUnlock(const char* caller);
    // The ids of the steps, read under the step-list read lock (caller names
    // who in the traces), for a caller that then looks each up elsewhere
    // without holding the list.
    std::vector<string> stepIds(const char* caller);

    // The job's coscheduled steps (step-variables flag 0x20), in order.
    virtual Step* getFirstCoscheduleStep(UiLink<Step>*& cursor);
    virtual Step* getNextCoscheduleStep(UiLink<Step>*& cursor);

    // The job lock around routing, traced "Attempting to lock Job %s ...".
    void contextLock(QwStream*) override;
    void contextReadLock(QwStream*) override;
    void contextUnLock(QwStream*) override;

    int encode(QwStream& s) override;
    int decode(QW_Specification spec, QwStream& s) override;
    Element* fetch(QW_Specification spec) override;
    Element* fetch(const char* name) override { return Context::fetch(name); }
    int do_insert(QW_Specification spec, Element* e) override;
    // A job read from a peer must name itself and its schedd, have at least
    // one step, and its steps ids that are unique and begin with the job id.
    int verify_content() override;

  private:
    string name_;
    string scheddHost_;
    string owner_;
    string submitHost_;
    int64_t queueDate_ = 0;
    int64_t submitStamp_ = 0;
    uint32_t flags_ = 0;
    int interactive_ = 0;
    string remoteCluster_;
    int remoteFlag_ = 0;
    string jobCommandFile_;
    std::unique_ptr<Credential> credential_;
    std::unique_ptr<ClusterInfo> clusterInfo_;
    UiList<Step> steps_;
    Semaphore stepListLock_;
};
