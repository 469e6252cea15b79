// The control request's record: what qwctl asks the master of a machine (or,
// for purge, its schedd) to do with the machine's daemons. The master reads
// the code and passes the record on unchanged with the class and
// accounting-event orders; byte form in docs/wire.md ("Control requests").
#pragma once

#include "api/CmdParms.h"
#include "util/Vector.h"

namespace api_type {
constexpr QW_Type CTL_PARMS = 235;
}  // namespace api_type

namespace ctlparms_spec {
constexpr QW_Specification USER_ID = 93501;     // the requester's uid, as the client says; logged only
constexpr QW_Specification CODE = 93502;        // the control code (CtlParms::Code)
constexpr QW_Specification CLASSES = 93503;     // class drain and resume
constexpr QW_Specification MACHINES = 93504;    // purge
constexpr QW_Specification EVENT_NAME = 93505;  // capture
}  // namespace ctlparms_spec

class CtlParms : public CmdParms {
  public:
    // The codes of the keywords.
    enum Code {
        START = 0,
        SHUTDOWN = 1,
        RECYCLE = 2,
        RECONFIG = 3,
        DRAIN = 4,
        DRAINSTARTD = 5,
        DRAINSCHEDD = 6,
        DRAINCLASS = 7,
        FLUSH = 8,
        PURGE = 9,
        SUSPEND = 10,
        RESUME = 11,
        RESUMESTARTD = 12,
        RESUMESCHEDD = 13,
        RESUMECLASS = 14,
        CAPTURE = 15,
        VERSION = 16,
        START_DRAINED = 18,
        DUMPLOGS = 19,
        CKCONFIG = 20,
        RMSHM = 21,
    };

    CtlParms();
    ~CtlParms() override;

    QW_Type sub_type() const override { return api_type::CTL_PARMS; }
    const char* type_name() const override { return "CtlParms"; }

    // Fills the record from the keyword words argv[first..argc-1] and the
    // calling process's user. 0 done; -1 purge without machines; -2 a keyword
    // (or a further word) that is not valid; -3 capture without an event
    // name; -4 a word after dumplogs.
    int setCtlParms(int argc, char** argv, int first);

    int code() const { return code_; }
    void setCode(int code) { code_ = code; }
    int userId() const { return userId_; }
    void setUserId(int uid) { userId_ = uid; }
    Vector<string>& classes() { return classes_; }
    const Vector<string>& classes() const { return classes_; }
    Vector<string>& machines() { return machines_; }
    const string& eventName() const { return eventName_; }
    void setEventName(const string& name) { eventName_ = name; }

    int encode(QwStream& s) override;
    Element* fetch(QW_Specification spec) override;
    int do_insert(QW_Specification spec, Element* e) override;

  private:
    int code_ = -1;
    int userId_ = -1;
    Vector<string> classes_;
    Vector<string> machines_;
    string eventName_;
};
