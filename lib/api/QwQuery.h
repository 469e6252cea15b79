// The query objects of the public interface: one kind of object (jobs,
// machines, clusters), a request made of selection flags and lists, and the
// objects a daemon answered, walked in order. The answer of a query is its
// objects, each an element, then the ending integer (an integer element);
// docs/wire.md, "Queries".
//
//   QwQueryJobs q;
//   q.setRequest(QueryParms::BY_USERS, users, nullptr, 0);
//   for (Element* e = q.getObjs(2, nullptr, &n, &rc); e; e = q.nextObj()) ...
//   q.freeObjs();
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/ApiProcess.h"
#include "api/CmdParms.h"
#include "trans/AllCommands.h"

struct ApiTarget;

class Context;
class Element;
class QwStream;

// Query kinds (qw_query's argument).
enum QwQueryType : int {
    QW_QUERY_JOBS = 0,
    QW_QUERY_MACHINES = 1,
    QW_QUERY_CLUSTERS = 3,
    QW_QUERY_CLASSES = 6,
    QW_QUERY_RESERVATIONS = 7,
    QW_QUERY_MCLUSTERS = 8,
    QW_QUERY_RXQ_STAT = 9,
    QW_QUERY_FAIR_SHARE = 10,
    // qwstatus makes the Kestrane query itself (QwQueryKestrane); qw_query
    // makes none of this kind.
    QW_QUERY_KESTRANE = 11,
};

// Which daemon a query asks (getObjs's first argument).
enum QwQueryDaemon : int { QW_STARTD = 0, QW_SCHEDD = 1, QW_CM = 2 };

// Codes of getObjs (besides 0).
namespace query_code {
constexpr int CANNOT_CONNECT = -1;  // the daemon cannot be reached or did not answer
constexpr int BAD_REQUEST = -2;     // the daemon or host is not one this query can ask
constexpr int NOTHING = -6;         // nothing matched
}  // namespace query_code

class QwQuery : public ReturnData {
  public:
    QwQuery(int queryType, AllCommands transaction);
    ~QwQuery() override;
    QwQuery(const QwQuery&) = delete;
    QwQuery& operator=(const QwQuery&) = delete;

    int queryType() const { return parms_.queryType(); }
    // The transaction a query is sent as (QwQueryJobs: QueryJobs, or QueryJobSchedd).
    AllCommands transaction() const { return transaction_; }
    void setTransaction(AllCommands number) { transaction_ = number; }
    QueryParms& parms() { return parms_; }

    // Adds a selection: flag is one QueryParms selection flag (or ALL); list
    // a null-terminated array of names for the flags that take one. Answers
    // 0, or -1 for a flag that needs a list given none.
    int setRequest(int flag, char** list, void* filter, int unused);

    // Sends the request to the daemon (host null: the configuration's; when
    // QW_CLUSTER_LIST names another cluster, that cluster's central managers
    // in turn, and host is not used) and reads the answer: the first object, with the count and the code (0, or
    // negative) stored. Null when there is none.
    Element* getObjs(int daemon, const char* host, int* count, int* code);
    Element* nextObj();
    // The objects received; deleted by freeObjs().
    const std::vector<Element*>& objects() const { return objects_; }
    // The ending integer of the last answer.
    int endingInteger() const { return ending_; }
    // Why the last getObjs failed ("" when it did not).
    const std::string& error() const { return error_; }
    void freeObjs();

  protected:
    // Reads the daemon's answer into the objects and the ending integer;
    // false with error() said when it does not read (the objects are then
    // freed). peer names the daemon in the error.
    virtual bool readAnswer(QwStream& s, const std::string& peer);
    // Adds an object of the answer, with a reference of the query's.
    void keepObject(Context* object);
    void setEndingInteger(int value) { ending_ = value; }
    // The daemon's refusal (a code other than 0) that the answer carried:
    // getObjs answers it as its code.
    void setRefusal(int code) { refusal_ = code; }
    void setError(const std::string& why) { error_ = why; }
    // The answer's end: the ending integer that was read (0 for another
    // element), freed; ok, or false with the error said when the answer
    // did not read (ok false).
    bool endAnswer(Element* ending, bool ok, const std::string& peer);

  private:
    // Sends the request to the first target that takes it and reads the
    // answer; the code getObjs answers.
    int ask(const std::vector<ApiTarget>& targets);
    int ask(const ApiTarget& target);

    AllCommands transaction_;
    QueryParms parms_;
    std::vector<Element*> objects_;
    size_t cursor_ = 0;
    int ending_ = 0;
    int refusal_ = 0;
    std::string error_;
};

class QwQueryJobs : public QwQuery {
  public:
    QwQueryJobs() : QwQuery(QW_QUERY_JOBS, AllCommands::QueryJobs) {}
};

class QwQueryMachines : public QwQuery {
  public:
    QwQueryMachines() : QwQuery(QW_QUERY_MACHINES, AllCommands::QueryMachines) {}
};

// Answered with one cluster record (model/QwClusterRecord.h).
class QwQueryClusters : public QwQuery {
  public:
    QwQueryClusters();
};

// The multi-cluster query (18 to a schedd, kind 8): one record per cluster
// of the schedd's multi-cluster configuration (model/QwMClusterRecord.h),
// its own cluster's marked local, then the ending integer and the schedd's
// version text. Only a schedd answers it: getObjs(QW_SCHEDD, host, ...)
// asks the schedd on host, of the local cluster, or, when QW_CLUSTER_LIST
// names another cluster, at that cluster's inbound schedd port.
class QwQueryMClusters : public QwQuery {
  public:
    QwQueryMClusters();
    // The version the schedd gave with its last answer ("" when it gave none).
    const std::string& gatewayVersion() const { return gatewayVersion_; }

  protected:
    bool readAnswer(QwStream& s, const std::string& peer) override;

  private:
    std::string gatewayVersion_;
};

// The class query (119): one object per class (api/QwClassInfo.h), the
// central manager's slot counts joined with the class's stanza of the local
// configuration.
// The reservation query (127): the count, then the reservations (the
// model's Reservation records, an occurrence record inside a recurring one;
// Reservation::registerFactory() must have run).
class QwQueryReservations : public QwQuery {
  public:
    QwQueryReservations() : QwQuery(QW_QUERY_RESERVATIONS, AllCommands::QueryReservations) {}

  protected:
    bool readAnswer(QwStream& s, const std::string& peer) override;
};

// The fair-share query (154): one object (api/QwFairShareInfo.h), or the
// central manager's refusal as the code (-41 not an administrator, -39 not
// the backfill scheduler, -40 fair share off).
class QwQueryFairShare : public QwQuery {
  public:
    QwQueryFairShare() : QwQuery(QW_QUERY_FAIR_SHARE, AllCommands::QueryFairShare) {}

  protected:
    bool readAnswer(QwStream& s, const std::string& peer) override;
};

class QwQueryClasses : public QwQuery {
  public:
    QwQueryClasses() : QwQuery(QW_QUERY_CLASSES, AllCommands::QueryClasses) {}

  protected:
    bool readAnswer(QwStream& s, const std::string& peer) override;
};

// The workload manager's statistics of one step on one machine (157), asked
// of that machine's startd (getObjs with QW_STARTD and the machine's name):
// flag BY_STEPS with the step's id. One statistics record
// (model/RxqStat.h) with code 0; without one the code says why: 2 the step
// does not run on that machine, 3 consumable resources are not enforced
// there, -6 no step was named.
class QwQueryRxqStat : public QwQuery {
  public:
    QwQueryRxqStat();

  protected:
    bool readAnswer(QwStream& s, const std::string& peer) override;
};

// The Kestrane inventory query (150): one KsMachine (model/KsMachine.h) with
// the whole machine (request 1), the named base partitions or all (0x4000),
// or the named partitions or all (0x8000). The names travel in the host list.
class QwQueryKestrane : public QwQuery {
  public:
    QwQueryKestrane() : QwQuery(QW_QUERY_KESTRANE, AllCommands::QueryKestrane) {}
    static constexpr int MACHINE = 0x1;
    static constexpr int BASE_PARTITIONS = 0x4000;
    static constexpr int PARTITIONS = 0x8000;
    // The request and its names (null-terminated; none for the machine):
    // 0, or -1 for another request or a list that 0x4000 or 0x8000 lacks.
    int setRequest(int request, char** names, void* filter, int unused);

  protected:
    bool readAnswer(QwStream& s, const std::string& peer) override;
};
