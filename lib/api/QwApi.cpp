/*
 * Plain functions through which a caller makes queries, reads object fields, sends requests to the
 * central manager and submits jobs. A query goes from qw_query through qw_set_request to
 * qw_get_objs and qw_next_obj, qw_get_data then copies fields out of the objects, and qw_free_objs
 * and qw_deallocate end it. The request functions check the interface version first, send one
 * record and turn the answer into both a return code and text in the error object, which qw_error
 * prints. Texts and lists handed out are malloc'd copies that the caller frees.
 */
#include "api/QwApi.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "api/ApiRequest.h"
#include "api/ApiTargets.h"
#include "api/ApiTransaction.h"
#include "api/ApiVersion.h"
#include "api/FairShareParms.h"
#include "api/ReservationData.h"
#include "model/Reservation.h"
#include "util/ElementValue.h"

namespace {

// The library's own messages (docs: lib/api/api.msg, set 201).
constexpr int kSet = 201;

}  // namespace

// Callers hold the base pointer whatever the kind, so the later calls need no type. A new
// QW_QUERY_ value needs a case here, or its callers get null.
QwQuery* qw_query(int type) {
    QwQuery* q = nullptr;
    switch (type) {
        case QW_QUERY_JOBS:
            q = new QwQueryJobs;
            break;
        case QW_QUERY_MACHINES:
            q = new QwQueryMachines;
            break;
        case QW_QUERY_CLUSTERS:
            q = new QwQueryClusters;
            break;
        case QW_QUERY_CLASSES:
            q = new QwQueryClasses;
            break;
        case QW_QUERY_RESERVATIONS:
            q = new QwQueryReservations;
            break;
        case QW_QUERY_MCLUSTERS:
            q = new QwQueryMClusters;
            break;
        case QW_QUERY_FAIR_SHARE:
            q = new QwQueryFairShare;
            break;
        default:
            return nullptr;
    }
    return q;
}

int qw_set_request(QwQuery* query, int flag, char** list, int unused) {
    if (!query) return -1;
    return query->setRequest(flag, list, nullptr, unused);
}

Element* qw_get_objs(QwQuery* query, int daemon, const char* host, int* count, int* code) {
    // Count and code are filled here as well, so a caller that looks at either one instead of the
    // pointer still sees the failure. Both may be null on this path.
    if (!query) {
        if (count) *count = 0;
        if (code) *code = query_code::BAD_REQUEST;
        return nullptr;
    }
    return query->getObjs(daemon, host, count, code);
}

// A null query reads like the end of the answer, so a loop over the objects simply stops.
Element* qw_next_obj(QwQuery* query) {
    return query ? query->nextObj() : nullptr;
}

int qw_get_data(Element* object, int spec, void* out) {
    auto* c = dynamic_cast<Context*>(object);
    if (!c || !out) return -1;
    // A reservation's fields by the numbers the commands use.
    Element* e = nullptr;
    // A reservation is first asked by the commands' own numbers; a number unknown there falls
    // through to the object's own fetch, as for other objects.
    if (auto* r = dynamic_cast<Reservation*>(object)) e = reservation_data::field(*r, spec);
    if (!e) e = c->fetch(spec);
    if (!e) return -1;
    int rc = 0;
    // The element's type, not the caller, decides how many bytes go through out, so the caller
    // must know the field's kind beforehand. For a QwClassInfo, 3736 writes an int while 3716
    // writes an int64_t, which would overrun an int variable.
    switch (e->type()) {
        case QW_INTEGER: {
            int v = 0;
            e->to_int(v);
            *static_cast<int*>(out) = v;
            break;
        }
        case QW_INT64: {
            int64_t v = 0;
            e->to_int64(v);
            *static_cast<int64_t*>(out) = v;
            break;
        }
        case QW_FLOAT: {
            double v = 0;
            e->to_float(v);
            *static_cast<double*>(out) = v;
            break;
        }
        case QW_STRING: {
            string v;
            // The text is duplicated because v ends with this block and the element is given up
            // below.
            e->to_string(v);
            *static_cast<char**>(out) = strdup(v.c_str());
            break;
        }
        case QW_ARRAY: {
            auto* a = dynamic_cast<ArrayElement*>(e);
            // An array of ints: a new array of them (malloc; none when empty).
            SimpleVector<int> ints;
            // No length is delivered with the numbers, so the caller has to learn it from another
            // field. The extra int in the allocation keeps its size above zero for an empty array.
            if (a && a->elementType() == QW_INTEGER && a->to_vector(ints)) {
                auto* list = static_cast<int*>(malloc(sizeof(int) * (ints.size() + 1)));
                for (int i = 0; list && i < ints.size(); ++i) list[i] = ints[i];
                *static_cast<int**>(out) = list;
                break;
            }
            SimpleVector<string> texts;
            // A failed cast, an element type other than text and a failed conversion all end as -1
            // with out untouched.
            if (!a || a->elementType() != QW_STRING || !a->to_vector(texts)) {
                rc = -1;
                break;
            }
            // calloc leaves the extra last slot null, and that is the terminator free_strings
            // stops at: three texts take four pointers.
            auto** list = static_cast<char**>(calloc(texts.size() + 1, sizeof(char*)));
            for (int i = 0; list && i < texts.size(); ++i) list[i] = strdup(texts[i].c_str());
            *static_cast<char***>(out) = list;
            break;
        }
        default:
            // A sub-object (a class's user): kept by its object.
            if (auto* sub = dynamic_cast<Context*>(e))
                *static_cast<Element**>(out) = sub;
            else
                rc = -1;
    }
    // The switch leaves by break in its failing cases too, so the element is given up on each
    // path. A return added inside a case would skip this.
    e->deallocate();
    return rc;
}

// Frees the texts up to the first null entry, then the array itself. The list must therefore end
// in null, as the text lists of qw_get_data do; a list of ints must go to plain free instead.
void free_strings(char** list) {
    if (!list) return;
    for (char** p = list; *p; ++p) free(*p);
    free(list);
}

int qw_free_objs(QwQuery* query) {
    if (!query) return -1;
    query->freeObjs();
    return 0;
}

// Deleting null does nothing, so a null query answers 0 here, while qw_free_objs answers -1 for
// it.
int qw_deallocate(QwQuery* query) {
    delete query;
    return 0;
}

int qw_run_scheduler(int version, QwError** error) {
    if (!api_request::versionOk(version, error)) return -2;
    CmdParms parms(0);
    parms.get_ref("qw_run_scheduler");
    int rc = 0;
    // Two results come back: false means that no answer was obtained, and rc holds the central
    // manager's own answer otherwise. Both matter, since a refusal arrives over a working
    // connection.
    if (!api_request::askCentralManager(AllCommands::RunScheduler, parms, error, &rc)) return -1;
    const char* prog = qw_program_name();
    // The two refusals with a known cause get their own text and any other nonzero code is printed
    // as a number. The code itself is returned unchanged in all three cases.
    if (rc == -7)
        qw_error_add(error, QwError::ERROR, api_request::kSet, 90,
                     "%1$s: The central manager refused the request: only a Quernwright "
                     "administrator may run the scheduler.\n",
                     prog);
    else if (rc == -4)
        qw_error_add(error, QwError::ERROR, api_request::kSet, 91,
                     "%1$s: The central manager refused the request: it runs the scheduler on "
                     "its own every NEGOTIATOR_INTERVAL seconds; a cycle is asked for only when "
                     "that interval is 0.\n",
                     prog);
    else if (rc != 0)
        qw_error_add(error, QwError::ERROR, api_request::kSet, 92,
                     "%1$s: The central manager refused the request (%2$d).\n", prog, rc);
    return rc;
}

int qw_fair_share(int version, QwError** error, QW_FAIRSHARE_PARAM* request) {
    const char* prog = qw_program_name();
    if (!api_request::versionOk(version, error)) return -2;
    if (!request) return -1;
    ApiProcess* p = ApiProcess::create(1);
    std::vector<ApiTarget> targets;
    std::string why;
    if (!ApiTargets::centralManagers(ApiProcess::theConfig, nullptr, &targets, &why)) {
        api_request::unreachable(error, why);
        return -6;
    }
    QwFairShareParms parms;
    parms.get_ref("qw_fair_share");
    parms.setRequester(p->getProcessUidName());
    parms.setOperation(request->operation);
    std::string file = request->savedfile ? request->savedfile : "";
    // Trailing slashes go before the name is built, but a lone "/" stays. At time 1000 the
    // directory "/var/fs//" gives "/var/fs/fair_share_data.1000" and "/" gives
    // "/fair_share_data.1000". Without a directory the caller's savedfile is sent as it is.
    if (request->operation == QwFairShareParms::SAVE) {
        std::string dir = request->savedir ? request->savedir : "";
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        parms.setSaveDirectory(string(dir.c_str()));
        // The file is named for the time of the save, in the directory given.
        if (!dir.empty())
            file = (dir == "/" ? std::string() : dir) + "/fair_share_data." +
                   std::to_string(static_cast<long long>(time(nullptr)));
    }
    parms.setSaveFile(string(file.c_str()));
    int rc = 0;
    bool sent = false;
    // Targets are tried in order until one opens. A failure to open moves on to the next, but a
    // failure after that ends the request with -6: the first manager may already have acted on the
    // record, and sending it again could do the work twice.
    for (const ApiTarget& target : targets) {
        ApiTransaction t(AllCommands::FairShareOrder);
        if (!t.open(target.endpoint)) {
            // Kept for the message after the loop, which thus tells the reason of the last target
            // tried.
            why = t.error();
            continue;
        }
        if (!t.sendRecord(parms) || !t.readInt(rc)) {
            api_request::unreachable(error, t.error());
            return -6;
        }
        sent = true;
        break;
    }
    if (!sent) {
        api_request::unreachable(error, why);
        return -6;
    }
    // Only a save reports success, because its file name was made up here and the caller has no
    // other way to learn it. A clear or restore that worked adds no message.
    if (rc == 0 && request->operation == QwFairShareParms::SAVE)
        qw_error_add(error, QwError::INFO, kSet, 95,
                     "%1$s: The fair share data was saved in %2$s on the central manager's "
                     "machine.\n",
                     prog, file.c_str());
    else if (rc == -44)
        qw_error_add(error, QwError::ERROR, kSet, 97,
                     "%1$s: The fair share data was not changed: no schedd that reports fair "
                     "share data to the central manager is up.\n",
                     prog);
    else if (rc == -38)
        qw_error_add(error, QwError::ERROR, kSet, 98,
                     "%1$s: The fair share data was not changed: a schedd that reports fair "
                     "share data to the central manager is down.\n",
                     prog);
    else if (rc == -42)
        qw_error_add(error, QwError::ERROR, kSet, 99,
                     "%1$s: The fair share data was not changed: the central manager cannot "
                     "read %2$s (an absolute path of a regular file, no link on the way).\n",
                     prog, file.c_str());
    else if (rc != 0)
        qw_error_add(error, QwError::ERROR, kSet, 96,
                     "%1$s: The central manager refused the fair share request (code %2$d).\n",
                     prog, rc);
    return rc;
}

void qw_error(QwError** error, int destination) {
    if (!error || !*error) return;
    (void)destination;
    // What went wrong goes where errors go; what the library only tells
    // (a job submitted on the way) is output.
    fflush(stdout);
    // Flushing after each message keeps their order when both streams end in the same terminal or
    // file. The messages stay in the object, so a second call prints them again.
    for (const QwError::Message& m : (*error)->messages()) {
        FILE* to = m.severity == QwError::ERROR ? stderr : stdout;
        fputs(m.text.c_str(), to);
        fflush(to);
    }
}

int qw_submit_xtnd(const char* file, JobManagement** management, Job** job,
                   const char* monitorProgram, const char* monitorArgument, int /*unused10*/,
                   void* /*unusedNull*/, QwError** error, int /*unused1*/) {
    auto* jm = new JobManagement;
    // Handed over before the submission is tried, so the caller owns the object, and must delete
    // it, even when the return code tells of a failure.
    if (management) *management = jm;
    SubmitRequest request;
    if (monitorProgram) request.monitorProgram = monitorProgram;
    if (monitorArgument) request.monitorArgument = monitorArgument;
    // An unset variable leaves the request's own default in place.
    if (const char* list = getenv("QW_CLUSTER_LIST")) request.clusterList = list;
    if (const char* option = getenv("QW_CLUSTER_OPTION")) request.clusterOption = option;
    int rc = jm->submit(file, request, error);
    // The job lives in the management object: without one to keep it the
    // caller gets no job, rather than one deleted under it.
    if (job) *job = management ? jm->job() : nullptr;
    if (!management) delete jm;
    return rc;
}

char* write_stdin() {
    const char* dir = getenv("TMPDIR");
    // An empty TMPDIR counts as unset; otherwise the file would land in the root directory.
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/qwsubmit.XXXXXX";
    std::string templ = path;
    // mkstemp replaces the X's in place, so from here on templ holds the real name, which unlink
    // and the returned copy use.
    int fd = mkstemp(templ.data());
    if (fd < 0) return nullptr;
    // mkstemp makes the file for its owner alone; say so whatever the umask.
    fchmod(fd, S_IRUSR | S_IWUSR);
    char buf[65536];
    bool ok = true;
    for (;;) {
        ssize_t n = read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) break;
        // write may take less than it was given. If 65536 bytes were read and 4096 were taken, the
        // next round writes 61440 from buf + 4096.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(fd, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                ok = false;
                break;
            }
            done += w;
        }
        // The break in the write loop leaves that loop alone; ok carries the failure out to this
        // one.
        if (!ok) break;
    }
    // Some file systems report a failed write only at close, so this result counts as well.
    if (close(fd) != 0) ok = false;
    // A partly written file is removed, so that null also means nothing was left behind.
    if (!ok) {
        unlink(templ.c_str());
        return nullptr;
    }
    return strdup(templ.c_str());
}

// Answers what unlink does, 0 or -1. The name is not freed here; the caller of write_stdin still
// has to do that.
int rm_temp_file(const char* name) {
    if (!name) return -1;
    return unlink(name);
}
