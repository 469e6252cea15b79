// The modify request to a real Quern_negotiator over loopback: a table of
// requests (type, the state of the step, who asks) with the reply each gets,
// as clients of protocol versions 149 and 150 read it, and the ModifyJob
// order (its change bits and value) and UpdateRXQ orders that the simulated
// schedd then receives.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "api/JobControlParms.h"
#include "api/QwModifyParms.h"
#include "e2e/support/CommandCluster.h"
#include "e2e/support/NegotiatorFixture.h"
#include "peers/RawRecord.h"
#include "stream/QwStream.h"
#include "util/ElementValue.h"

using e2e::ADMIN;
using e2e::CommandCluster;
using e2e::OTHER;
using e2e::OWNER;
using e2e::quoted;
using e2e::stepOf;
using e2e::Who;
using T = QwModifyParms;

namespace {

// A value of a request: an integer (32 or 64 bits) or a text.
struct ModifyValue {
    QW_Type type = QW_INTEGER;
    int64_t number = 0;
    std::string text;
    Element* element() const {
        if (type == QW_INT64) return Element::allocate_int64(number);
        if (type == QW_STRING) return Element::allocate_string(text.c_str());
        return Element::allocate_int(static_cast<int>(number));
    }
};

// The reply as a client of one version reads it.
struct ModifyReply {
    int value = 1;  // 0 success, -1 failure
    std::vector<int> codes;
    std::vector<std::string> ids;
    std::vector<std::string> messages;
    bool messagesSent = false;
};

template <class V>
bool readArray(QwStream& s, V& out) {
    Element* e = nullptr;
    if (!Element::route_decode(s, e) || !e) return false;
    auto* a = dynamic_cast<ArrayElement*>(e);
    bool ok = a && a->to_vector(out);
    Element::discard(e);
    return ok;
}

bool readReply(QwStream& s, int version, ModifyReply& r) {
    if (!s.route(r.value) || !s.skiprecord()) return false;
    if (r.value != -1) return true;
    Vector<int> codes;
    Vector<string> ids, messages;
    if (!readArray(s, codes) || !readArray(s, ids)) return false;
    if (version > 149) {
        if (!readArray(s, messages)) return false;
        r.messagesSent = true;
    }
    if (!s.skiprecord()) return false;
    for (int i = 0; i < codes.size(); ++i) r.codes.push_back(codes[i]);
    for (int i = 0; i < ids.size(); ++i) r.ids.push_back(ids[i].str());
    for (int i = 0; i < messages.size(); ++i) r.messages.push_back(messages[i].str());
    return true;
}

// The ModifyJob order as the schedd received it.
struct ForwardedModify {
    std::string step;
    std::string requester;
    std::vector<int> types;
    std::vector<ModifyValue> values;
};

std::optional<ForwardedModify> parseModify(const qwpeers::ReceivedConversation& c) {
    if (c.records.empty()) return std::nullopt;
    qwpeers::MemoryReader r(qwpeers::frame(c.records[0]));
    QwStream& s = r.stream();
    s.decode();
    Element* e = nullptr;
    if (!Element::route_decode(s, e) || !e) return std::nullopt;
    std::optional<ForwardedModify> out;
    if (auto* p = dynamic_cast<QwModifyParms*>(e)) {
        out.emplace();
        out->requester = p->requester().str();
        if (p->steps().size() > 0) out->step = p->steps()[0].str();
        for (int i = 0; i < p->types().size(); ++i) out->types.push_back(p->types()[i]);
        for (int i = 0; i < p->values().size(); ++i) {
            Element* v = p->values()[i];
            ModifyValue m;
            m.type = v->type();
            int n = 0;
            int64_t n64 = 0;
            if (v->to_int(n)) m.number = n;
            if (m.type == QW_INT64 && v->to_int64(n64)) m.number = n64;
            out->values.push_back(m);
        }
    }
    Element::discard(e);
    return out;
}

struct Rxq {
    std::string step;
    int kind = 0;
    int64_t amount = 0;
    std::string target;
};

std::optional<Rxq> parseRxq(const qwpeers::ReceivedConversation& c) {
    if (c.records.empty()) return std::nullopt;
    qwpeers::MemoryReader r(qwpeers::frame(c.records[0]));
    QwStream& s = r.stream();
    s.decode();
    Rxq x;
    string id;
    if (!s.route(id) || !s.route(x.kind) || !s.route(x.amount)) return std::nullopt;
    x.step = id.str();
    x.target = c.header.target;
    return x;
}

bool isModifyOrder(AllCommands n) {
    return n == AllCommands::ModifyJob || n == AllCommands::UpdateRXQ;
}

bool isModifyJob(AllCommands n) {
    return n == AllCommands::ModifyJob;
}

struct Row {
    const char* what = "";
    Who who = e2e::OWNER;
    int type = 0;
    std::string step{};
    std::vector<ModifyValue> values{};
    // Success: the forwarded types (entry 0, and entry 1 when given) and
    // value 0; empty types: no order. Failure: the codes and the message's
    // beginning (empty: no message).
    bool ok = false;
    std::vector<int> types{};
    std::optional<ModifyValue> forwarded{};
    int code = 0;
    std::string message{};
    std::string id{};  // the failure's step id when not the row's step
};

ModifyValue I(int v) {
    return {QW_INTEGER, v, ""};
}
ModifyValue L(int64_t v) {
    return {QW_INT64, v, ""};
}
ModifyValue S(const char* t) {
    return {QW_STRING, 0, t};
}

class ModifyCluster : public CommandCluster {
  public:
    ModifyCluster()
        : CommandCluster("backfill",
                         {{"ENFORCE_RESOURCE_USAGE", "true"},
                          {"ENFORCED_RESOURCES", "ConsumableCpus ConsumableMemory"}},
                         "No_Class: type = class\n    max_resources = ConsumableMemory(500)\n"
                         "closed: type = class\n    include_users = alice\n"
                         "    include_groups = physics\n"
                         "groupsonly: type = class\n    include_users = alice\n"
                         "    include_groups = No_Group\n",
                         "cpus=2 classes=No_Class:2 adapters=eth0 "
                         "resources=ConsumableCpus:4,ConsumableMemory:1000",
                         true) {}

    // One request, as a client of that version; nothing when it is not answered.
    std::optional<ModifyReply> modify(Who who, int type, const std::string& step,
                                      const std::vector<ModifyValue>& values, int version) {
        QwModifyParms p;
        p.types().insert(type);
        for (const ModifyValue& v : values) p.addValue(v.element());
        if (!step.empty()) p.steps().insert(step);
        ModifyReply r;
        qwpeers::SimCommandReply sent = ask(
            who, AllCommands::ModifyJob, p, [&](QwStream& s) { return readReply(s, version, r); },
            version);
        if (!sent.answered) return std::nullopt;
        return r;
    }
};

void expectRow(ModifyCluster& c, const Row& row) {
    SCOPED_TRACE(row.what);
    const size_t mark = c.mark();
    for (int version : row.ok ? std::vector<int>{150} : std::vector<int>{149, 150}) {
        SCOPED_TRACE("version " + std::to_string(version));
        std::optional<ModifyReply> r = c.modify(row.who, row.type, row.step, row.values, version);
        ASSERT_TRUE(r) << c.road().log();
        if (row.ok) {
            EXPECT_EQ(0, r->value);
            continue;
        }
        EXPECT_EQ(-1, r->value);
        EXPECT_EQ(std::vector<int>{row.code}, r->codes);
        EXPECT_EQ(std::vector<std::string>{row.id.empty() ? row.step : row.id}, r->ids);
        EXPECT_EQ(version > 149, r->messagesSent);
        if (version > 149 && row.message.empty()) {
            EXPECT_TRUE(r->messages.empty());
        } else if (version > 149) {
            ASSERT_EQ(1u, r->messages.size());
            EXPECT_EQ(0u, r->messages[0].find(row.message)) << r->messages[0];
            EXPECT_NE('\n', r->messages[0].back());
        }
    }
    // Waited for by its own number: the machines' UpdateRXQ orders go out
    // on other connections and may come first.
    std::vector<ForwardedModify> got;
    for (const auto& o : c.ordersSince(mark, row.types.empty() ? 0 : 1, isModifyJob))
        if (auto m = parseModify(o)) got.push_back(*m);
    if (row.types.empty()) {
        EXPECT_TRUE(got.empty()) << got.size() << " orders";
        return;
    }
    ASSERT_EQ(1u, got.size()) << c.road().log();
    EXPECT_EQ(row.step, got[0].step);
    // The verified user, though the request named no requester.
    EXPECT_EQ(c.user(row.who).name, got[0].requester);
    ASSERT_GE(got[0].types.size(), row.types.size());
    for (size_t i = 0; i < row.types.size(); ++i) EXPECT_EQ(row.types[i], got[0].types[i]) << i;
    if (row.forwarded) {
        ASSERT_FALSE(got[0].values.empty());
        EXPECT_EQ(row.forwarded->type, got[0].values[0].type);
        EXPECT_EQ(row.forwarded->number, got[0].values[0].number);
    }
}

qwpeers::SimJob withCpus(qwpeers::SimJob j, int64_t cpus, int tasksPerMachine = 1) {
    j.steps[0].nodes[0].initiators = tasksPerMachine;
    j.steps[0].nodes[0].resources = {{"ConsumableCpus", cpus}, {"ConsumableMemory", 100}};
    return j;
}

// Two nodes: the first's task asks for 2 CPUs, the second's for 1.
qwpeers::SimJob twoNodes(int number) {
    qwpeers::SimJob j = e2e::commandJob(number, e2e::RUNS_LONG);
    j.steps[0].nodes = {qwpeers::SimNode{}, qwpeers::SimNode{}};
    j.steps[0].nodes[0].resources = {{"ConsumableCpus", 2}};
    j.steps[0].nodes[1].resources = {{"ConsumableCpus", 1}};
    return j;
}

qwpeers::SimJob dataStaging(int number) {
    qwpeers::SimJob j = withCpus(e2e::commandJob(number, e2e::STAYS_IDLE), 1);
    j.steps[0].varFlags |= 0x800;
    return j;
}

qwpeers::SimJob kestrane(int number) {
    qwpeers::SimJob j = e2e::commandJob(number, e2e::STAYS_IDLE);
    j.steps[0].jobType = 4;
    return j;
}

// The steps the requests name: idle (2 CPUs a task), running (two tasks of
// 2 CPUs a machine), one running with wall-clock limits, one held by its
// owner, one completed, one of another user, one of two nodes, a
// data-staging step and a Kestrane one.
struct Steps {
    std::string idle, running, wall, held, done, others, nodes, staging, ks;
};

const std::string refusedFor = "Quern_negotiator: 7430-590 The request to modify the job step ";
constexpr int H = 0x10000, SOFT = 0x100000;

// The requests refused whatever the step: unknown steps, requesters
// without the right, values of the wrong kind.
std::vector<Row> refusalRows(const Steps& s) {
    return {
        {"an unknown step", ADMIN, T::WCLIMIT_ADD_MIN, "node01.99.0", {I(1)}, false, {}, {}, -15},
        {"a request naming no step", ADMIN, T::WCLIMIT_ADD_MIN, "", {I(1)}, false, {}, {}, -15},
        {"the owner may not extend a wall clock",
         OWNER,
         T::WCLIMIT_ADD_MIN,
         s.idle,
         {I(10)},
         false,
         {},
         {},
         -13},
        {"the owner may not pin a priority",
         OWNER,
         T::SYSPRIO,
         s.idle,
         {I(10)},
         false,
         {},
         {},
         -13},
        {"another user may not change the CPUs",
         OTHER,
         T::CONSUMABLE_CPUS,
         s.idle,
         {I(1)},
         false,
         {},
         {},
         -14},
        {"a completed step", OWNER, T::CONSUMABLE_CPUS, s.done, {I(1)}, false, {}, {}, -20},
        {"a class change needs an idle step",
         OWNER,
         T::JOB_CLASS,
         s.running,
         {S("small")},
         false,
         {},
         {},
         -12},
        {"a Kestrane request of an ordinary step",
         OWNER,
         T::KS_SIZE,
         s.idle,
         {I(32)},
         false,
         {},
         {},
         -23},
        {"data-staging resources of an ordinary step",
         OWNER,
         T::DSTG_RESOURCES,
         s.idle,
         {S("ConsumableCpus(1)")},
         false,
         {},
         {},
         -28,
         "Quern_negotiator: 7431-214 Cannot modify"},
        {"no value", OWNER, T::CONSUMABLE_CPUS, s.idle, {}, false, {}, {}, -36},
        {"a text where a number belongs",
         OWNER,
         T::CONSUMABLE_CPUS,
         s.idle,
         {S("2")},
         false,
         {},
         {},
         -36},
        {"one value of the two", ADMIN, T::WALL_CLOCK_LIMIT, s.idle, {L(7200)}, false, {}, {}, -36},
    };
}

// Wall-clock limits (3600 s each).
std::vector<Row> wallClockRows(const Steps& s) {
    return {
        {"ten minutes more for a running step",
         ADMIN,
         T::WCLIMIT_ADD_MIN,
         s.wall,
         {I(10)},
         true,
         {T::WCLIMIT_ADD_MIN | H | SOFT}},
        {"a hard limit that does not grow",
         ADMIN,
         T::WALL_CLOCK_LIMIT,
         s.wall,
         {L(4200), L(9000)},
         false,
         {},
         {},
         -35},
        {"fewer minutes are refused",
         ADMIN,
         T::WCLIMIT_ADD_MIN,
         s.wall,
         {I(-5)},
         false,
         {},
         {},
         -35},
        {"both limits raised on a running step",
         ADMIN,
         T::WALL_CLOCK_LIMIT,
         s.wall,
         {L(5000), L(4800)},
         true,
         {T::WALL_CLOCK_LIMIT | H | SOFT}},
        {"both limits raised on an idle step",
         ADMIN,
         T::WALL_CLOCK_LIMIT,
         s.idle,
         {L(7200), L(7000)},
         true,
         {T::WALL_CLOCK_LIMIT | H, SOFT}},
        {"a held step is idle-like",
         ADMIN,
         T::WCLIMIT_ADD_MIN,
         s.held,
         {I(5)},
         true,
         {T::WCLIMIT_ADD_MIN | H | SOFT}},
    };
}

// Consumable CPUs and memory (2 CPUs and 100 of memory per task).
std::vector<Row> consumableRows(const Steps& s) {
    return {
        {"an idle step's CPUs",
         OWNER,
         T::CONSUMABLE_CPUS,
         s.idle,
         {I(1)},
         true,
         {T::CONSUMABLE_CPUS},
         I(1)},
        {"a lower memory",
         OWNER,
         T::CONSUMABLE_MEMORY,
         s.idle,
         {L(-50)},
         true,
         {T::CONSUMABLE_MEMORY},
         L(50)},
        {"memory below none",
         OWNER,
         T::CONSUMABLE_MEMORY,
         s.idle,
         {L(-100)},
         false,
         {},
         {},
         -28,
         "Quern_negotiator: 7430-590 The request to modify the job step " + s.idle +
             " is ignored because its previously"},
        {"the administrator changes another user's step",
         ADMIN,
         T::CONSUMABLE_CPUS,
         s.others,
         {I(1)},
         true,
         {T::CONSUMABLE_CPUS},
         I(1)},
        {"a running step may not take more",
         OWNER,
         T::CONSUMABLE_CPUS,
         s.running,
         {I(3)},
         false,
         {},
         {},
         -28,
         "Quern_negotiator: 7430-590 The request to modify the job step " + s.running +
             " is ignored because its previously"},
        {"a running step's amount unchanged",
         OWNER,
         T::CONSUMABLE_CPUS,
         s.running,
         {I(2)},
         false,
         {},
         {},
         -28,
         "Quern_negotiator: 7430-590 The request to modify the job step " + s.running +
             " is ignored because the consumable resource not changed"},
        {"a running step's memory not to none",
         OWNER,
         T::CONSUMABLE_MEMORY,
         s.running,
         {L(-100)},
         false,
         {},
         {},
         -28,
         "Quern_negotiator: 7430-590 The request to modify the job step " + s.running +
             " is ignored because the consumable resource can't be set to zero"},
        // The first node could give one CPU back, the second could not: the
        // first is left as it was (else 2 would be more than it asks for).
        {"a refusal in a later node",
         OWNER,
         T::CONSUMABLE_CPUS,
         s.nodes,
         {I(1)},
         false,
         {},
         {},
         -28,
         "Quern_negotiator: 7430-590 The request to modify the job step " + s.nodes +
             " is ignored because the consumable resource not changed"},
        {"  leaves the earlier node as it was",
         OWNER,
         T::CONSUMABLE_CPUS,
         s.nodes,
         {I(2)},
         false,
         {},
         {},
         -28,
         "Quern_negotiator: 7430-590 The request to modify the job step " + s.nodes +
             " is ignored because the consumable resource not changed"},
    };
}

// Resource lists.
std::vector<Row> resourceListRows(const Steps& s) {
    return {
        {"resources of an idle step",
         OWNER,
         T::RESOURCES,
         s.idle,
         {S("ConsumableCpus(1) ConsumableMemory(10)")},
         true,
         {T::RESOURCES}},
        {"resources of a data-staging step",
         OWNER,
         T::RESOURCES,
         s.staging,
         {S("ConsumableCpus(1)")},
         false,
         {},
         {},
         -28,
         "Quern_negotiator: 7430-213 Cannot modify the resources keyword for data stage step"},
        {"data-staging resources of a data-staging step",
         OWNER,
         T::DSTG_RESOURCES,
         s.staging,
         {S("ConsumableCpus(2)")},
         true,
         {T::DSTG_RESOURCES}},
        {"not a resource list",
         OWNER,
         T::RESOURCES,
         s.idle,
         {S("ConsumableCpus")},
         false,
         {},
         {},
         -28,
         "Quern_negotiator: 7430-355 The string \"ConsumableCpus\" associated"},
        {"not a resource name",
         OWNER,
         T::RESOURCES,
         s.idle,
         {S("9cpus(1)")},
         false,
         {},
         {},
         -28,
         "Quern_negotiator: The string \"9cpus\" is not a valid consumable resource name"},
        {"not an amount",
         OWNER,
         T::RESOURCES,
         s.idle,
         {S("ConsumableCpus(two)")},
         false,
         {},
         {},
         -28,
         "Quern_negotiator: The value associated with consumable resource"},
        {"above the class's maximum",
         OWNER,
         T::RESOURCES,
         s.idle,
         {S("ConsumableMemory(600)")},
         false,
         {},
         {},
         -28,
         "Quern_negotiator: 7430-596 The amount of the \"ConsumableMemory\""},
        {"a node resource the tasks name",
         OWNER,
         T::NODE_RESOURCES,
         s.idle,
         {S("ConsumableCpus(1)")},
         false,
         {},
         {},
         -28,
         "Quern_negotiator: 7430-590 Syntax error: The consumable resource \"ConsumableCpus\""},
        {"an empty list", ADMIN, T::RESOURCES, s.others, {S("")}, true, {T::RESOURCES}},
        {"  leaves no CPUs to lower",
         ADMIN,
         T::CONSUMABLE_CPUS,
         s.others,
         {I(-1)},
         false,
         {},
         {},
         -28,
         refusedFor + s.others + " is ignored because the consumable resource is not specified"},
    };
}

// Class, account, preemptability, priority and start date.
std::vector<Row> classAccountPriorityRows(const Steps& s) {
    return {
        {"a class change to data staging",
         OWNER,
         T::JOB_CLASS,
         s.idle,
         {S("data_stage")},
         false,
         {},
         {},
         -33},
        {"a class that admits neither the owner nor the group",
         OWNER,
         T::JOB_CLASS,
         s.idle,
         {S("closed")},
         false,
         {},
         {},
         -17,
         "",
         "bin"},
        {"a class of the group but not the owner",
         OWNER,
         T::JOB_CLASS,
         s.idle,
         {S("groupsonly")},
         false,
         {},
         {},
         -17,
         "",
         "bin"},
        {"a class that admits the owner",
         OWNER,
         T::JOB_CLASS,
         s.idle,
         {S("small")},
         true,
         {T::JOB_CLASS}},
        {"a class no stanza names is none of the cluster's",
         OWNER,
         T::JOB_CLASS,
         s.held,
         {S("nostanza")},
         false,
         {},
         {},
         -38},
        {"an account", OWNER, T::ACCOUNT_NO, s.idle, {S("acct-7")}, true, {T::ACCOUNT_NO}},
        {"preemptable is the administrator's",
         OWNER,
         T::PREEMPTABLE,
         s.idle,
         {I(0)},
         false,
         {},
         {},
         -13},
        {"not preemptable", ADMIN, T::PREEMPTABLE, s.running, {I(0)}, true, {T::PREEMPTABLE}},
        {"an unknown preemptable value changes nothing but is forwarded",
         ADMIN,
         T::PREEMPTABLE,
         s.running,
         {I(2)},
         true,
         {T::PREEMPTABLE}},
        {"a data-staging step cannot become preemptable",
         ADMIN,
         T::PREEMPTABLE,
         s.staging,
         {I(1)},
         false,
         {},
         {},
         -34},
        {"a fixed priority", ADMIN, T::SYSPRIO, s.idle, {I(77)}, true, {T::SYSPRIO}},
        {"a start date in the past", ADMIN, T::STARTDATE, s.idle, {I(1000)}, true, {T::STARTDATE}},
        {"a start date of a running step",
         ADMIN,
         T::STARTDATE,
         s.running,
         {I(1000)},
         false,
         {},
         {},
         -12},
    };
}

// Kestrane requests.
std::vector<Row> kestraneRows(const Steps& s) {
    return {
        {"no size", OWNER, T::KS_SIZE, s.ks, {I(0)}, false, {}, {}, -24},
        {"a partition by name", OWNER, T::KS_PARTITION, s.ks, {S("P1")}, true, {T::KS_PARTITION}},
        {"no rotation while a partition is named",
         OWNER,
         T::KS_ROTATE,
         s.ks,
         {I(1)},
         false,
         {},
         {},
         -27},
        {"an empty partition name", OWNER, T::KS_PARTITION, s.ks, {S("")}, false, {}, {}, -26},
        {"a size", OWNER, T::KS_SIZE, s.ks, {I(512)}, true, {T::KS_SIZE}},
        {"a shape of two dimensions", OWNER, T::KS_SHAPE, s.ks, {S("1x2")}, false, {}, {}, -22},
        {"a shape with a zero", OWNER, T::KS_SHAPE, s.ks, {S("1x0x4")}, false, {}, {}, -22},
        {"a shape", OWNER, T::KS_SHAPE, s.ks, {S("1x2x4")}, true, {T::KS_SHAPE}},
        {"connection 2", OWNER, T::KS_CONNECTION, s.ks, {I(2)}, false, {}, {}, -25},
        {"connection PREFER_TORUS",
         OWNER,
         T::KS_CONNECTION,
         s.ks,
         {I(3)},
         true,
         {T::KS_CONNECTION}},
        {"partition type 5", OWNER, T::KS_PARTITION_TYPE, s.ks, {I(5)}, false, {}, {}, -25},
        {"partition type HTC_DUAL",
         OWNER,
         T::KS_PARTITION_TYPE,
         s.ks,
         {I(2)},
         true,
         {T::KS_PARTITION_TYPE}},
        {"a user list", OWNER, T::KS_USER_LIST, s.ks, {S("alice  bob")}, true, {T::KS_USER_LIST}},
        {"an empty user list", OWNER, T::KS_USER_LIST, s.ks, {S("")}, false, {}, {}, -25},
        {"empty requirements", OWNER, T::KS_REQUIREMENTS, s.ks, {S("")}, false, {}, {}, -25},
    };
}

// The cluster option.
std::vector<Row> clusterOptionRows(const Steps& s) {
    return {
        {"scale-across without other clusters",
         OWNER,
         T::CLUSTER_OPTION,
         s.idle,
         {S("scale_across")},
         false,
         {},
         {},
         -30,
         "Quern_negotiator: 7430-098 The current configuration does not support"},
        {"the option it has", OWNER, T::CLUSTER_OPTION, s.idle, {S("NONE")}, true, {}},
        {"an unknown option",
         OWNER,
         T::CLUSTER_OPTION,
         s.idle,
         {S("everywhere")},
         false,
         {},
         {},
         -30,
         "Quern_negotiator: 7430-577 everywhere is not a valid value for the keyword "
         "CLUSTER_OPTION"},
    };
}

TEST(ModifyJob, RequestsByTypeStateAndRequester) {
    if (!e2e::runningAsRoot()) GTEST_SKIP() << "the other users' credentials need root";
    ModifyCluster c;
    using e2e::commandJob;
    ASSERT_TRUE(c.start(
        {withCpus(commandJob(1, e2e::STAYS_IDLE), 2), withCpus(commandJob(2, e2e::RUNS_LONG), 2, 2),
         commandJob(3, e2e::RUNS_LONG), commandJob(4, e2e::STAYS_IDLE),
         commandJob(5, e2e::RUNS_SHORT), withCpus(commandJob(6, e2e::STAYS_IDLE, "nobody"), 2),
         twoNodes(7), dataStaging(8), kestrane(9)}))
        << c.road().log();
    // Step 4 waits on the owner's hold.
    QwHoldParms hold;
    hold.steps().insert(stepOf(4));
    ASSERT_EQ(0, c.send(OWNER, AllCommands::Hold, hold).value);
    ASSERT_TRUE(
        c.road().n().waitLine(quoted("QW: Step " + stepOf(4) + ": state change ") + ".*->Hold"))
        << c.road().log();

    const Steps st{stepOf(1), stepOf(2), stepOf(3), stepOf(4), stepOf(5),
                   stepOf(6), stepOf(7), stepOf(8), stepOf(9)};
    const std::string &running = st.running, &wall = st.wall;
    for (const std::vector<Row>& rows :
         {refusalRows(st), wallClockRows(st), consumableRows(st), resourceListRows(st),
          classAccountPriorityRows(st), kestraneRows(st), clusterOptionRows(st)})
        for (const Row& row : rows) expectRow(c, row);

    // The running step moved within the wall-clock queues by its extension.
    EXPECT_TRUE(c.road().n().waitLine("removed Step " + wall + " from wallclockhardqueue"));
    EXPECT_TRUE(c.road().n().waitLine("added Step " + wall + " with end_time of [0-9]+ to "
                                      "wallclocksoftqueue"));

    // A running step's lower CPUs: each machine gets back what both of the
    // step's tasks there no longer hold, and its schedd is told the amount.
    const size_t mark = c.mark();
    expectRow(c, {"a running step gives CPUs back", OWNER, T::CONSUMABLE_CPUS, running, {I(1)},
                  true, {T::CONSUMABLE_CPUS}, I(1)});
    std::vector<Rxq> rxq;
    for (const auto& o : c.ordersSince(mark, 2, isModifyOrder)) {
        if (o.number() != AllCommands::UpdateRXQ) continue;
        if (auto x = parseRxq(o)) rxq.push_back(*x);
    }
    ASSERT_EQ(1u, rxq.size()) << c.road().log();
    EXPECT_EQ(running, rxq[0].step);
    EXPECT_EQ(T::CONSUMABLE_CPUS, rxq[0].kind);
    EXPECT_EQ(2, rxq[0].amount) << "4 CPUs held by two tasks of 2, now of 1";
}

}  // namespace
