// The parameter records of requests: what a command asks of a daemon, in the
// record encoding that both ends share (docs/wire.md, "Requests of the public
// interface"). CmdParms is the base every request's record builds on;
// QueryParms selects what a query answers.
#pragma once

#include <cstdint>

#include "base/String.h"
#include "model/ModelRoute.h"
#include "util/Context.h"
#include "util/Vector.h"

namespace api_type {
constexpr QW_Type CMD_PARMS = 220;
constexpr QW_Type QUERY_PARMS = 221;
}  // namespace api_type

namespace cmdparms_spec {
constexpr QW_Specification VERSION = 90001;  // the interface version (410)
constexpr QW_Specification COMMAND_TYPE = 90002;
constexpr QW_Specification ORIGIN = 90003;
constexpr QW_Specification REQUESTER = 90004;  // the requesting user's name, as the client says
}  // namespace cmdparms_spec

namespace queryparms_spec {
constexpr QW_Specification QUERY_TYPE = 91001;
constexpr QW_Specification FLAGS = 91002;
constexpr QW_Specification USERS = 91003;
constexpr QW_Specification HOSTS = 91004;
constexpr QW_Specification STEPS = 91005;
constexpr QW_Specification JOBS = 91006;
constexpr QW_Specification CLASSES = 91007;
constexpr QW_Specification GROUPS = 91008;
constexpr QW_Specification RESERVATIONS = 91009;
constexpr QW_Specification OPTIONS = 91010;
constexpr QW_Specification SPECIFICATIONS = 91011;  // the fields wanted; empty: all
}  // namespace queryparms_spec

class CmdParms : public Context {
  public:
    explicit CmdParms(int commandType = 0);
    ~CmdParms() override;

    QW_Type sub_type() const override { return api_type::CMD_PARMS; }
    const char* type_name() const override { return "CmdParms"; }

    int version() const { return version_; }
    void setVersion(int v) { version_ = v; }
    int commandType() const { return commandType_; }
    void setCommandType(int t) { commandType_ = t; }
    // 2 asks the daemon to skip its per-step permission test (a daemon's own request).
    int origin() const { return origin_; }
    void setOrigin(int o) { origin_ = o; }
    // Who the client says it is; a daemon decides permissions on the
    // connection's proven identity, never on this.
    const string& requester() const { return requester_; }
    void setRequester(const string& name) { requester_ = name; }

    int routeValue(QwStream& s) override { return model_route::checkedRouteValue(*this, s); }
    int encode(QwStream& s) override;
    Element* fetch(QW_Specification spec) override;
    Element* fetch(const char* name) override { return Context::fetch(name); }
    int do_insert(QW_Specification spec, Element* e) override;

  private:
    int version_ = 410;
    int commandType_;
    int origin_ = 0;
    string requester_;
};

class QueryParms : public CmdParms {
  public:
    // Query flags: what selects the objects.
    static constexpr int ALL = 0x1;
    static constexpr int BY_STEPS = 0x2;
    static constexpr int BY_JOBS = 0x4;
    static constexpr int BY_USERS = 0x8;
    static constexpr int BY_GROUPS = 0x10;
    static constexpr int BY_CLASSES = 0x20;
    static constexpr int BY_HOSTS = 0x40;
    static constexpr int BY_RESERVATIONS = 0x800;
    // qwq -s asked of the clusters of -X: the steps are selected by the job
    // and step lists alone; the flag selects nothing by itself.
    static constexpr int ANALYSIS = 0x1000;
    static constexpr int KESTRANE_ONLY = 0x2000;
    // The top dogs of the central manager's last cycle.
    static constexpr int TOP_DOGS = 0x10000;

    explicit QueryParms(int queryType = 0);
    ~QueryParms() override;

    QW_Type sub_type() const override { return api_type::QUERY_PARMS; }
    const char* type_name() const override { return "QueryParms"; }

    int queryType() const { return queryType_; }
    int flags() const { return flags_; }
    void setFlags(int f) { flags_ = f; }
    int options() const { return options_; }
    void setOptions(int o) { options_ = o; }
    Vector<string>& users() { return users_; }
    Vector<string>& hosts() { return hosts_; }
    Vector<string>& steps() { return steps_; }
    Vector<string>& jobs() { return jobs_; }
    Vector<string>& classes() { return classes_; }
    Vector<string>& groups() { return groups_; }
    Vector<string>& reservations() { return reservations_; }
    // The field numbers the client wants of each object (empty: all).
    Vector<int>& specifications() { return specifications_; }

    // The list a selection flag fills (null for a flag without one).
    Vector<string>* listFor(int flag);

    int encode(QwStream& s) override;
    Element* fetch(QW_Specification spec) override;
    int do_insert(QW_Specification spec, Element* e) override;

  private:
    int queryType_;
    int flags_ = 0;
    int options_ = 0;
    Vector<string> users_;
    Vector<string> hosts_;
    Vector<string> steps_;
    Vector<string> jobs_;
    Vector<string> classes_;
    Vector<string> groups_;
    Vector<string> reservations_;
    Vector<int> specifications_;
};
