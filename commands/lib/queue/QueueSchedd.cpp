/*
 * Turns the jobs, steps or hosts named for a query into one record per schedd, and prints a job's
 * stored command file. The central manager is asked first: its job answer ties each job to a
 * schedd, and its machine answer gives the schedds that are not down. Texts, lists and records all
 * come from the C allocator, and a null entry ends each array, so the release functions need no
 * counts. Running out of memory goes to OutOfMemory, and a failed query ends the command.
 */
#include "commands/lib/queue/QueueSchedd.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api/QwQuery.h"
#include "commands/lib/frame/CommandFrame.h"
#include "commands/lib/queue/Queue.h"
#include "log/Log.h"
#include "model/Job.h"
#include "model/QwMachine.h"

namespace {

char* copyText(const char* text) {
    char* copy = strdup(text);
    if (!copy) OutOfMemory();
    return copy;
}

[[noreturn]] void unreachable(const char* cm) {
    dprintfx(0x83, 15, 112,
             "%1$s: 7430-301 An error occurred while receiving data from the %2$s daemon on host "
             "%3$s.\n",
             MyName, "Quern_negotiator", cm);
    command_exit(1);
}

constexpr int kScheddDown = 7;

// The job identifier of a step identifier: the text before its last ".".
std::string jobOf(const char* step) {
    // Cutting at the last dot keeps a dotted host name whole: "a.b.12.3" gives "a.b.12". A text
    // without a dot comes back unchanged.
    std::string id(step);
    size_t dot = id.rfind('.');
    return dot == std::string::npos ? id : id.substr(0, dot);
}

}  // namespace

int size_of_list(void** list) {
    int n = 0;
    while (list && list[n]) ++n;
    return n;
}

char** create_new_list(const char* text) {
    if (!text) return nullptr;
    auto** list = static_cast<char**>(calloc(2, sizeof(char*)));
    if (!list) OutOfMemory();
    list[0] = copyText(text);
    return list;
}

void add_string_to_list(char*** list, const char* text) {
    if (!list || !text) return;
    const int n = size_of_list(reinterpret_cast<void**>(*list));
    // The search is linear and the comparison exact, so identifiers that differ only in case are
    // both kept.
    for (int i = 0; i < n; ++i)
        if (strcmp((*list)[i], text) == 0) return;
    // Room for the n old entries, the new one and the ending null. A null *list has n = 0, and
    // realloc then allocates afresh. The block may move, so the caller's pointer is replaced at
    // the end.
    auto** grown = static_cast<char**>(realloc(*list, sizeof(char*) * static_cast<size_t>(n + 2)));
    if (!grown) OutOfMemory();
    grown[n] = copyText(text);
    grown[n + 1] = nullptr;
    *list = grown;
}

void free_text_list(char** list) {
    for (int i = 0; list && list[i]; ++i) free(list[i]);
    free(list);
}

int getActiveScheddList(Vector<string>& names) {
    // The answer's machine records are read as the machine listings read them.
    QwMachine::register_factories();
    QwQueryMachines query;
    if (query.setRequest(QueryParms::ALL, nullptr, nullptr, 0) < 0) {
        if (Cmd_Debug) dprintfx(3, "QwQueryMachines::setRequest() failed. error code = %d\n", -1);
        InternalErrors();
    }
    int count = 0;
    int code = 0;
    Element* e = query.getObjs(QW_CM, nullptr, &count, &code);
    if (!e) {
        // This call does not return; below it, a null answer means either that nothing matched
        // (-1) or that the manager sent no objects (0).
        if (code < 0 && code != query_code::NOTHING) unreachable(activeCM.c_str());
        return code == query_code::NOTHING ? -1 : 0;
    }
    int found = 0;
    for (int seen = 0; e && seen < count; e = query.nextObj(), ++seen) {
        auto* m = dynamic_cast<QwMachine*>(e);
        // A skipped element still counts in seen, which is held against the number answered, but
        // not in found, which is the result.
        if (!m || m->get_schedd_state() == kScheddDown) continue;
        names[names.size()] = m->name();
        ++found;
    }
    query.freeObjs();
    return found;
}

SCHEDD_QUERY** CreateScheddRecords(char** jobs, char** steps, char** hosts, char**) {
    const int jobCount = size_of_list(reinterpret_cast<void**>(jobs));
    const int stepCount = size_of_list(reinterpret_cast<void**>(steps));
    if (jobCount == 0 && stepCount == 0) {
        std::vector<std::string> names;
        // A null hosts and an empty one differ: null selects the local machine, while an empty
        // list yields an array holding nothing but its ending null.
        for (int i = 0; hosts && hosts[i]; ++i) names.push_back(hosts[i]);
        if (!hosts) names.push_back(OfficialHostname.str());
        auto** records = static_cast<SCHEDD_QUERY**>(calloc(names.size() + 1, sizeof(SCHEDD_QUERY*)));
        if (!records) OutOfMemory();
        for (size_t i = 0; i < names.size(); ++i) {
            records[i] = static_cast<SCHEDD_QUERY*>(calloc(1, sizeof(SCHEDD_QUERY)));
            if (!records[i]) OutOfMemory();
            records[i]->host = copyText(names[i].c_str());
        }
        return records;
    }
    // Which schedd holds each job: the central manager's job query answers
    // each selected job with its schedd. (Its schedds' own form of the
    // query, 147, is taken from schedds only.)
    QwQueryJobs query;
    if (jobCount > 0) query.setRequest(QueryParms::BY_JOBS, jobs, nullptr, 0);
    if (stepCount > 0) query.setRequest(QueryParms::BY_STEPS, steps, nullptr, 0);
    int count = 0;
    int code = 0;
    Element* e = query.getObjs(QW_CM, nullptr, &count, &code);
    if (!e && code < 0 && code != query_code::NOTHING) unreachable(activeCM.c_str());
    // ids and schedds run in parallel: schedds[i] is the host holding job ids[i]. Both stay empty
    // when nothing matched, every identifier is then dropped below, and the caller gets an empty
    // array, not null.
    std::vector<std::string> ids;
    std::vector<std::string> schedds;
    for (int seen = 0; e && seen < count; e = query.nextObj(), ++seen) {
        Job* job = dynamic_cast<Job*>(e);
        if (!job) continue;
        ids.push_back(job->name().str());
        schedds.push_back(job->scheddHost().str());
    }
    query.freeObjs();
    // Each identifier opens at most one record, so jobCount + stepCount slots are enough, plus one
    // for the ending null. calloc makes the unused slots null, which ends the array wherever
    // filling stops.
    auto** records = static_cast<SCHEDD_QUERY**>(
        calloc(static_cast<size_t>(jobCount + stepCount) + 1, sizeof(SCHEDD_QUERY*)));
    if (!records) OutOfMemory();
    int used = 0;
    // Finds the record of a host or opens it, so jobs and steps on the same schedd share one. With
    // jobs h1.5 and h1.6 and step h2.7.0, where h1 and h2 hold their own jobs, two records result.
    // The zeroed record leaves its lists null until add fills them.
    auto recordOf = [&](const std::string& host) -> SCHEDD_QUERY* {
        for (int i = 0; i < used; ++i)
            if (host == records[i]->host) return records[i];
        auto* r = static_cast<SCHEDD_QUERY*>(calloc(1, sizeof(SCHEDD_QUERY)));
        if (!r) OutOfMemory();
        r->host = copyText(host.c_str());
        records[used++] = r;
        return r;
    };
    auto add = [](char**& list, const char* id) {
        if (!list)
            list = create_new_list(id);
        else
            add_string_to_list(&list, id);
    };
    // The match is on the full job name as the manager gives it, so an identifier must be spelled
    // the same way. The pointer refers into schedds, which no longer grows at this point.
    auto scheddOf = [&](const std::string& job) -> const std::string* {
        for (size_t i = 0; i < ids.size(); ++i)
            if (ids[i] == job) return &schedds[i];
        return nullptr;
    };
    for (int i = 0; i < jobCount; ++i)
        if (const std::string* host = scheddOf(jobs[i])) add(recordOf(*host)->jobs, jobs[i]);
    // The manager's answer is kept by job, so a step is looked up by its job part, but its full
    // identifier goes into the record.
    for (int i = 0; i < stepCount; ++i)
        if (const std::string* host = scheddOf(jobOf(steps[i]))) add(recordOf(*host)->steps, steps[i]);
    return records;
}

// Accepts null, as do the list releases it calls, so records with only some lists filled need no
// special case.
void FreeScheddRecords(SCHEDD_QUERY** records) {
    for (int i = 0; records && records[i]; ++i) {
        free(records[i]->host);
        free_text_list(records[i]->jobs);
        free_text_list(records[i]->steps);
        free_text_list(records[i]->extra);
        free(records[i]);
    }
    free(records);
}

void DisplayUsersJCF(Job* job) {
    if (!job || job->jobCommandFile().empty()) {
        dprintfx(0x83, 14, 3, "%1$s: There is currently no job status to report.\n", MyName);
        return;
    }
    dprintfx(0x83, 14, 689, "================== Job %1$s ==================\n", job->name().c_str());
    // The file text goes in as an argument, not as the format, so percent signs in it are printed
    // as they stand.
    dprintfx(0x83, 14, 408, "%1$s", job->jobCommandFile().c_str());
}
