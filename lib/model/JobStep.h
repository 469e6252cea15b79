// The common base of job steps: one step of a job, or a group of steps that
// runs as one. It names the step, holds the step's variables (StepVars) and
// the list of its successors, the steps whose dependencies name it, and
// offers the step's variables to expressions by name.
#pragma once

#include <memory>

#include "base/String.h"
#include "model/StepVars.h"
#include "util/Context.h"
#include "util/UiList.h"

class Job;

class JobStep : public Context {
  public:
    JobStep();
    ~JobStep() override;
    JobStep(const JobStep&) = delete;
    JobStep& operator=(const JobStep&) = delete;

    // The step id, unique in the cluster ("schedd.job.step").
    const string& id() const { return id_; }
    void setId(const string& id) { id_ = id; }
    // The name the job command file gave the step; its return code is
    // offered under this name in the job's attributes.
    const string& name() const { return name_; }
    void setName(const string& name) { name_ = name; }
    int number() const { return number_; }
    void setNumber(int n) { number_ = n; }

    // The job the step belongs to; not counted (the job lists the step).
    Job* job() const { return job_; }
    void setJob(Job* job) { job_ = job; }

    StepVars& stepVars() { return *stepVars_; }
    const StepVars& stepVars() const { return *stepVars_; }
    // Replaces the variables (taking over vars).
    void setStepVars(StepVars* vars);

    // A step is its own single job step.
    virtual JobStep* getFirstJobStep(UiLink<JobStep>*& cursor);
    virtual JobStep* getNextJobStep(UiLink<JobStep>*& cursor);
    virtual int size() const { return 1; }

    // The steps that depend on this one. addSucc appends and leaves the
    // list's cursor on the new entry; removeSucc takes one out again.
    void addSucc(JobStep* step);
    void removeSucc(JobStep* step);
    UiList<JobStep>& successors() { return succ_; }

    // Variables for expressions (names compared without regard to case):
    // StepName, StepId, StepNumber, Class, Group; otherwise the attributes.
    Element* fetch(const char* name) override;
    using Context::fetch;

  private:
    string id_;
    string name_;
    int number_ = 0;
    Job* job_ = nullptr;
    std::unique_ptr<StepVars> stepVars_;
    UiList<JobStep> succ_;
};
