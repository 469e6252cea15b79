#include "api/QwQuery.h"

#include <cstdlib>
#include <memory>

#include "api/ApiTargets.h"
#include "api/ApiTransaction.h"
#include "api/QwClassInfo.h"
#include "api/QwFairShareInfo.h"
#include "model/KsMachine.h"
#include "model/QwClusterRecord.h"
#include "model/QwMClusterRecord.h"
#include "model/RxqStat.h"
#include "util/Element.h"
#include "util/Vector.h"

QwQuery::QwQuery(int queryType, AllCommands transaction) : transaction_(transaction), parms_(queryType) {
    parms_.get_ref("QwQuery");  // held for the query's life, never deleted by a decode
}

QwQuery::~QwQuery() {
    freeObjs();
}

int QwQuery::setRequest(int flag, char** list, void* /*filter*/, int /*unused*/) {
    if (flag == QueryParms::ALL) {
        parms_.setFlags(parms_.flags() | flag);
        return 0;
    }
    Vector<string>* target = parms_.listFor(flag);
    if (!target) {
        parms_.setFlags(parms_.flags() | flag);
        return 0;
    }
    if (!list) return -1;
    for (char** p = list; *p; ++p) target->insert(string(*p));
    parms_.setFlags(parms_.flags() | flag);
    return 0;
}

Element* QwQuery::getObjs(int daemon, const char* host, int* count, int* code) {
    freeObjs();
    error_.clear();
    refusal_ = 0;
    auto answer = [&](int rc) -> Element* {
        if (count) *count = static_cast<int>(objects_.size());
        if (code) *code = rc;
        cursor_ = 0;
        return nextObj();
    };
    // The job query is also a schedd's: it holds its jobs' full records.
    // The multi-cluster query is the schedd's alone.
    const bool mclusters = queryType() == QW_QUERY_MCLUSTERS;
    const bool schedd =
        daemon == QW_SCHEDD && (transaction_ == AllCommands::QueryJobs || mclusters);
    if (mclusters && daemon != QW_SCHEDD) {
        error_ = "only a schedd answers this query";
        return answer(query_code::BAD_REQUEST);
    }
    // The statistics of a step on a machine are its startd's.
    const bool startd = transaction_ == AllCommands::QueryRxqStat;
    if (startd != (daemon == QW_STARTD)) {
        error_ = startd ? "only a startd answers this query" : "a startd does not answer this query";
        return answer(query_code::BAD_REQUEST);
    }
    if (daemon != QW_CM && !schedd && !startd) {
        error_ = "only the central manager answers this query";
        return answer(query_code::BAD_REQUEST);
    }
    ApiProcess* p = ApiProcess::create(1);
    parms_.setRequester(p->getProcessUidName());
    // The cluster the command's turn is for (QW_CLUSTER_LIST, its first
    // word).
    std::vector<std::string> clusters = ApiTargets::words(getenv("QW_CLUSTER_LIST"));
    if (mclusters) {
        ApiTarget target;
        if (!ApiTargets::clusterSchedd(ApiProcess::theConfig, host ? host : "",
                                       clusters.empty() ? std::string() : clusters.front(), &target,
                                       &error_))
            return answer(query_code::BAD_REQUEST);
        return answer(ask(target));
    }
    if (startd) {
        ApiTarget target;
        if (!host || !ApiTargets::startdOn(ApiProcess::theConfig, host, &target)) {
            error_ = std::string("no startd runs on ") + (host ? host : "(none)");
            return answer(query_code::BAD_REQUEST);
        }
        return answer(ask(target));
    }
    if (schedd) {
        ApiTarget target;
        if (!host || !ApiTargets::scheddOn(ApiProcess::theConfig, host, &target)) {
            error_ = std::string("no schedd runs on ") + (host ? host : "(none)");
            return answer(query_code::BAD_REQUEST);
        }
        return answer(ask(target));
    }
    // Another cluster is asked through its own central managers, the first
    // that takes the request.
    std::vector<ApiTarget> targets;
    if (!ApiTargets::clusterCentralManagers(ApiProcess::theConfig, host,
                                            clusters.empty() ? std::string() : clusters.front(),
                                            &targets, &error_))
        return answer(query_code::CANNOT_CONNECT);
    return answer(ask(targets));
}

int QwQuery::ask(const ApiTarget& target) {
    return ask(std::vector<ApiTarget>{target});
}

int QwQuery::ask(const std::vector<ApiTarget>& targets) {
    std::unique_ptr<ApiTransaction> t;
    ApiTarget target;
    for (const ApiTarget& candidate : targets) {
        t = std::make_unique<ApiTransaction>(transaction_);
        // A startd plays its machine, which the header names.
        const std::string named =
            transaction_ == AllCommands::QueryRxqStat ? candidate.machine : std::string();
        if (t->open(candidate.endpoint, named) && t->sendRecord(parms_)) {
            target = candidate;
            error_.clear();
            break;
        }
        error_ = t->error();
        t.reset();
    }
    if (!t) return query_code::CANNOT_CONNECT;
    QwStream& s = t->stream();
    s.decode();
    if (!readAnswer(s, target.endpoint.text())) {
        freeObjs();
        return query_code::CANNOT_CONNECT;
    }
    s.skiprecord();
    if (refusal_ != 0) return refusal_;
    return objects_.empty() ? query_code::NOTHING : 0;
}

bool QwQuery::readAnswer(QwStream& s, const std::string& peer) {
    // Objects until the ending integer; the whole answer is one record.
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e) || !e) {
            error_ = "the answer of " + peer + " cannot be read";
            return false;
        }
        if (e->type() == QW_INTEGER) {
            e->to_int(ending_);
            e->deallocate();
            return true;
        }
        if (auto* c = dynamic_cast<Context*>(e)) c->get_ref("QwQuery");
        objects_.push_back(e);
        if (objects_.size() > static_cast<size_t>(s.maxCount())) {
            error_ = "the answer of " + peer + " holds too many objects";
            return false;
        }
    }
}

void QwQuery::keepObject(Context* object) {
    object->get_ref("QwQuery");
    objects_.push_back(object);
}

Element* QwQuery::nextObj() {
    if (cursor_ >= objects_.size()) return nullptr;
    return objects_[cursor_++];
}

void QwQuery::freeObjs() {
    for (Element* e : objects_) {
        if (auto* c = dynamic_cast<Context*>(e))
            c->rel_ref("QwQuery");
        else
            e->deallocate();
    }
    objects_.clear();
    cursor_ = 0;
}

QwQueryClusters::QwQueryClusters() : QwQuery(QW_QUERY_CLUSTERS, AllCommands::QueryClusters) {
    QwClusterRecord::registerFactory();
}

QwQueryMClusters::QwQueryMClusters() : QwQuery(QW_QUERY_MCLUSTERS, AllCommands::QueryClusters) {
    QwMClusterRecord::registerFactory();
}

bool QwQueryMClusters::readAnswer(QwStream& s, const std::string& peer) {
    gatewayVersion_.clear();
    // The records, the ending integer, then the version text.
    if (!QwQuery::readAnswer(s, peer)) return false;
    for (Element* e : objects())
        if (!dynamic_cast<QwMClusterRecord*>(e)) {
            setError("the answer of " + peer + " holds a record that is no cluster's");
            return false;
        }
    string version;
    if (!s.route(version)) {
        setError("the answer of " + peer + " cannot be read");
        return false;
    }
    gatewayVersion_ = version.str();
    return true;
}

QwQueryRxqStat::QwQueryRxqStat() : QwQuery(QW_QUERY_RXQ_STAT, AllCommands::QueryRxqStat) {
    RxqStat::registerFactory();
}

bool QwQueryRxqStat::readAnswer(QwStream& s, const std::string& peer) {
    // The statistics record, when there is one, then the code as the
    // ending integer.
    if (!QwQuery::readAnswer(s, peer)) return false;
    const std::vector<Element*>& got = objects();
    const bool one = got.size() == 1 && dynamic_cast<RxqStat*>(got.front());
    if ((endingInteger() == 0) != one || got.size() > 1) {
        setError("the answer of " + peer + " is no statistics answer");
        return false;
    }
    setRefusal(endingInteger());
    return true;
}

bool QwQuery::endAnswer(Element* ending, bool ok, const std::string& peer) {
    if (ending) {
        int value = 0;
        if (ending->type() == QW_INTEGER) ending->to_int(value);
        setEndingInteger(value);
        Element::discard(ending);
    }
    if (!ok) setError("the answer of " + peer + " cannot be read");
    return ok;
}

bool QwQueryReservations::readAnswer(QwStream& s, const std::string& peer) {
    // The count in a record of its own, then the reservations; no ending integer.
    int count = 0;
    if (!s.route(count) || count < 0 || count > s.maxCount()) {
        setError("the answer of " + peer + " cannot be read");
        return false;
    }
    s.skiprecord();
    for (int i = 0; i < count; ++i) {
        Element* e = nullptr;
        auto* r = Element::route_decode(s, e) && e ? dynamic_cast<Context*>(e) : nullptr;
        if (!r) {
            if (e) Element::discard(e);
            setError("the answer of " + peer + " cannot be read");
            return false;
        }
        keepObject(r);
    }
    return true;
}

bool QwQueryFairShare::readAnswer(QwStream& s, const std::string& peer) {
    auto info = std::make_unique<QwFairShareInfo>();
    int entries = 0, time = 0;
    bool ok = s.route(entries);
    if (ok && entries >= 0)
        ok = s.route(time) && s.route(info->totalShares) && s.route(info->interval) &&
             info->names.route(s) && info->types.route(s) && info->allocated.route(s) &&
             info->used.route(s) && info->usedKs.route(s);
    const int n = info->names.size();
    ok = ok && (entries < 0 || (entries == n && info->types.size() == n &&
                                info->allocated.size() == n && info->used.size() == n &&
                                info->usedKs.size() == n));
    Element* ending = nullptr;
    ok = ok && Element::route_decode(s, ending) && ending && ending->type() == QW_INTEGER;
    if (!endAnswer(ending, ok, peer)) return false;
    if (entries < 0) {
        setRefusal(entries);
        return true;
    }
    info->currentTime = time;
    keepObject(info.release());
    return true;
}

bool QwQueryClasses::readAnswer(QwStream& s, const std::string& peer) {
    // Four arrays in step, one entry per class, then the ending integer.
    Vector<string> names;
    Vector<int> maxima, frees, constraints;
    Element* ending = nullptr;
    bool ok = names.route(s) && maxima.route(s) && frees.route(s) && constraints.route(s) &&
              Element::route_decode(s, ending) && ending && ending->type() == QW_INTEGER;
    const int n = names.size();
    ok = ok && maxima.size() == n && frees.size() == n && constraints.size() == n;
    if (!endAnswer(ending, ok, peer)) return false;
    for (int i = 0; i < n; ++i) {
        auto* c = new QwClassInfo(names[i], maxima[i], frees[i], constraints[i]);
        c->configure(ApiProcess::theConfig);
        keepObject(c);
    }
    return true;
}

int QwQueryKestrane::setRequest(int request, char** names, void*, int) {
    if (request != MACHINE && request != BASE_PARTITIONS && request != PARTITIONS) return -1;
    if (request != MACHINE && (!names || !*names)) return -1;
    parms().setFlags(request);
    parms().hosts().clear();
    for (char** p = names; request != MACHINE && *p; ++p) parms().hosts().insert(string(*p));
    return 0;
}

bool QwQueryKestrane::readAnswer(QwStream& s, const std::string& peer) {
    // 1 and the machine in its own record, or 0 (refused) alone.
    int answered = 0;
    if (!s.route(answered)) {
        setError("the answer of " + peer + " cannot be read");
        return false;
    }
    s.skiprecord();
    setEndingInteger(answered);
    if (answered != 1) return true;
    auto* machine = new KsMachine;
    if (!machine->routeFastPath(s)) {
        delete machine;
        setError("the Kestrane machine of " + peer + " cannot be read");
        return false;
    }
    keepObject(machine);
    return true;
}
