// What a checkpoint of a step did: the update record a master sends its
// startd and a schedd sends the central manager (element sub-type 84). The
// event says which: the checkpoint began, one was asked for, it ended, or it
// could not be begun; the record names the step, the time the checkpoint
// began and the time it ended (or failed), its return code and its error
// text. See docs/wire.md, "Checkpoint updates".
//
// processData hands the record to the hook of its event; a program derives
// its own record class to act on its step records. No lock of its own:
// whoever applies it holds the step's.
#pragma once

#include <cstdint>

#include "base/String.h"
#include "util/Context.h"

class Step;

class CkptUpdateData : public Context {
  public:
    static constexpr QW_Type kType = 84;
    // Events.
    static constexpr int CKPT_START = 1;
    static constexpr int CKPT_REQUEST = 2;
    static constexpr int CKPT_END = 3;
    static constexpr int CKPT_START_FAIL = 4;
    // Field numbers of the tagged form.
    static constexpr QW_Specification kSpecEvent = 84001;
    static constexpr QW_Specification kSpecStepId = 84002;
    static constexpr QW_Specification kSpecStartTime = 84003;
    static constexpr QW_Specification kSpecEndTime = 84004;
    static constexpr QW_Specification kSpecReturnCode = 84005;
    static constexpr QW_Specification kSpecErrorText = 84006;

    CkptUpdateData() = default;
    ~CkptUpdateData() override = default;

    QW_Type sub_type() const override { return kType; }
    const char* type_name() const override { return "CkptUpdateData"; }

    int event() const { return event_; }
    void setEvent(int e) { event_ = e; }
    const string& stepId() const { return stepId_; }
    void setStepId(const string& id) { stepId_ = id; }
    int64_t startTime() const { return startTime_; }
    void setStartTime(int64_t t) { startTime_ = t; }
    int64_t endTime() const { return endTime_; }
    void setEndTime(int64_t t) { endTime_ = t; }
    int returnCode() const { return returnCode_; }
    void setReturnCode(int rc) { returnCode_ = rc; }
    const string& errorText() const { return errorText_; }
    void appendErrorText(const string& text) { errorText_ += text; }
    // "CKPT_START", "CKPT_REQUEST", "CKPT_END", "CKPT_START_FAIL"; "UNKNOWN".
    const char* eventName() const;

    // The hook of the record's event, applied to the step (the caller holds
    // its lock); 0 for an event without a hook.
    int processData(Step* step);
    // The base hooks change nothing of the step and answer 1; a failed
    // start answers 0 and a request 1.
    virtual int processCkptStart(Step* step);
    virtual int processCkptEnd(Step* step);
    virtual int processCkptStartFail(Step*) { return 0; }
    virtual int requestCkpt(Step*) { return 1; }

    int encode(QwStream& s) override;
    Element* fetch(QW_Specification spec) override;
    Element* fetch(const char* name) override { return Context::fetch(name); }
    int do_insert(QW_Specification spec, Element* e) override;
    // A record read from a peer names its step and one of the four events.
    int verify_content() override;
    // Decoding ends with verify_content().
    int routeValue(QwStream& s) override;

  private:
    int event_ = 0;
    string stepId_;
    int64_t startTime_ = 0;
    int64_t endTime_ = 0;
    int returnCode_ = 0;
    string errorText_;
};
