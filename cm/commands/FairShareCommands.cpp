#include "cm/commands/FairShareCommands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "api/CmdParms.h"
#include "api/FairShareParms.h"
#include "cm/commands/CommandServices.h"
#include "cm/commands/QueryAnswer.h"
#include "cm/protocol/PeerOrders.h"
#include "cm/records/FairShareTable.h"
#include "cm/records/RecordState.h"
#include "cm/records/cmMachine.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "log/Log.h"
#include "model/FairShare.h"
#include "stream/QwStream.h"
#include "thread/Clock.h"
#include "trans/Machine.h"

namespace {

cmFairShareHashtable* table() {
    RecordState* records = RecordState::installed();
    return records ? records->fair_share_table : nullptr;
}

int schedulerType() {
    QwCluster* c = QwConfig::this_cluster;
    return c ? c->scheduler_type() : 0;
}

const char* schedulerName(int type) {
    switch (type) {
        case 0:
            return "HOLD_AND_DEFER";
        case 1:
            return "BACKFILL";
        case 2:
            return "API";
        default:
            return "UNKNOWN";
    }
}

const char* yes(bool b) {
    return b ? "true" : "false";
}

// The saved file of a restore, opened to be read: an absolute path of a
// regular file, never followed through a link. Null with *err set.
FILE* openSaved(const string& file, int* err) {
    if (file.c_str()[0] != '/') {
        *err = EINVAL;
        return nullptr;
    }
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *err = errno;
        return nullptr;
    }
    struct stat st {};
    FILE* in = nullptr;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        *err = EINVAL;
    else if (!(in = ::fdopen(fd, "r")))
        *err = errno;
    if (!in) ::close(fd);
    return in;
}

// The schedds the order goes to, with the references checkSchedds gave.
struct UpSchedds {
    Vector<cmMachine*> up{0, 5};
    Vector<string> down{0, 5};
    ~UpSchedds() {
        for (int i = 0; i < up.size(); ++i) up[i]->rel_ref("FairShareOrder");
    }
};

}  // namespace

// ---------------------------------------------------------------- 154

int QueryFairShareInboundTransaction::refusal(bool administrator) {
    if (!administrator) return NO_PERMISSION;
    if (schedulerType() != 1) return NOT_SUPPORTED;
    if (!FairShare::isOn.load()) return NOT_ENABLED;
    return 0;
}

void QueryFairShareInboundTransaction::do_command() {
    const int64_t now = Clock::now();
    dprintfx(dbg::FAIRSHARE | dbg::PARAMS, "FAIRSHARE: Got QueryFairShareCmd from %s\n",
             machine() ? machine()->name().c_str() : "?");
    logReceipt(dbg::TIMER, nullptr, "QueryFairShare");
    std::unique_ptr<QueryParms, query_answer::Discard> parms(
        query_answer::decodeQueryParms(*stream_));
    if (!parms) return;  // nothing read that could be answered
    const int flags = parms->flags();
    Vector<string> users = parms->users();
    Vector<string> groups = parms->groups();
    parms.reset();

    stream_->setRouteFlag(0x3800009A);
    stream_->encode();
    const bool admin = stream_->isQuernwrightAdministrator();
    const std::string& requester = stream_->userName();
    dprintfx(dbg::FAIRSHARE,
             "FAIRSHARE: QueryFairShareCmd: requestor=%s, isQWadmin=%s, securityId=%s\n",
             requester.c_str(), yes(admin), requester.c_str());
    int entries = refusal(admin);
    switch (entries) {
        case NO_PERMISSION:
            dprintfx(dbg::ALWAYS,
                     "FAIRSHARE_WARNING: QueryFairShareCmd: API_NO_PERMISSION: %s is not a "
                     "Quernwright administrator.\n",
                     requester.c_str());
            break;
        case NOT_SUPPORTED:
            dprintfx(dbg::ALWAYS, "FAIRSHARE_WARNING: QueryFairShareCmd: API_NOT_SUPPORTED\n");
            break;
        case NOT_ENABLED:
            dprintfx(dbg::ALWAYS, "FAIRSHARE_WARNING: QueryFairShareCmd: API_NOT_ENABLED\n");
            break;
        default:
            break;
    }
    cmFairShareHashtable* t = table();
    if (entries == 0 && t) {
        if (flags & QueryParms::ALL) {
            dprintfx(dbg::FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: QUERY_ALL\n");
            entries = t->getQueryData(names_, types_, allocated_, used_, usedKs_);
        } else {
            Vector<string> none;
            if (flags & QueryParms::BY_USERS)
                dprintfx(dbg::FAIRSHARE,
                         "FAIRSHARE: QueryFairShareCmd: QUERY_USER: %d users are on the list\n",
                         users.size());
            if (flags & QueryParms::BY_GROUPS)
                dprintfx(dbg::FAIRSHARE,
                         "FAIRSHARE: QueryFairShareCmd: QUERY_GROUP: %d groups are on the list\n",
                         groups.size());
            entries = t->getQueryData((flags & QueryParms::BY_USERS) ? users : none,
                                      (flags & QueryParms::BY_GROUPS) ? groups : none, names_,
                                      types_, allocated_, used_, usedKs_);
        }
    }
    dprintfx(dbg::FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: QUERY_USER: Send number_of_entries=%d\n",
             entries);
    setStatus(sendReply(now, entries) ? 1 : 0);
    stream_->setRouteFlag(0);
}

bool QueryFairShareInboundTransaction::sendReply(int64_t now, int entries) {
    QwStream& s = *stream_;
    auto failed = [](const char* item) {
        dprintfx(dbg::ALWAYS, "FAIRSHARE_WARNING: QueryFairShareCmd: failed to send %s\n", item);
        return false;
    };
    auto sent = [](const char* item) {
        dprintfx(dbg::FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: %s has been sent\n", item);
    };
    int count = entries;
    if (!s.route(count)) return failed("number_of_entries");
    // A refusal ends with the ending integer alone.
    if (entries < 0) return query_answer::sendEndingInteger(s, 0) != 0;
    dprintfx(dbg::FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: number_of_entries = %d\n", entries);
    // The time goes as 32 bits: past 2038 it saturates rather than wraps.
    int time32 = now > 2147483647 ? 2147483647 : static_cast<int>(now);
    int total = FairShare::fair_share_total_shares.load();
    int interval = FairShare::fair_share_interval.load();
    if (!s.route(time32)) return failed("current_time");
    dprintfx(dbg::FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: current_time = %d(%s)\n", time32,
             FairShare::timeText(now).c_str());
    if (!s.route(total)) return failed("fair_share_total_shares");
    dprintfx(dbg::FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: fair_share_total_shares = %d\n",
             total);
    if (!s.route(interval)) return failed("fair_share_interval");
    dprintfx(dbg::FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: fair_share_interval = %d\n",
             interval);
    if (!names_.route(s)) return failed("entry_names");
    sent("entry_names");
    if (!types_.route(s)) return failed("entry_types");
    sent("entry_types");
    if (!allocated_.route(s)) return failed("allocated_shares");
    sent("allocated_shares");
    if (!used_.route(s)) return failed("used_shares");
    sent("used_shares");
    if (!usedKs_.route(s)) return failed("used_ks_shares");
    sent("used_ks_shares");
    return query_answer::sendEndingInteger(s, 0) != 0;
}

// ---------------------------------------------------------------- 155

bool FairShareOrderInboundTransaction::fileInDirectory(const string& directory,
                                                       const string& file) {
    std::string dir = directory.str();
    const std::string path = file.str();
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (dir.empty() || dir[0] != '/' || path.size() <= dir.size() + 1) return false;
    if (path.compare(0, dir.size(), dir) != 0) return false;
    const size_t at = dir == "/" ? 1 : dir.size() + 1;
    if (dir != "/" && path[dir.size()] != '/') return false;
    const std::string name = path.substr(at);
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return false;
    auto hasDotPart = [](const std::string& p) {
        return p.find("/./") != std::string::npos || p.find("/../") != std::string::npos ||
               (p.size() >= 2 && p.compare(p.size() - 2, 2, "/.") == 0) ||
               (p.size() >= 3 && p.compare(p.size() - 3, 3, "/..") == 0);
    };
    return !hasDotPart(dir);
}

void FairShareOrderInboundTransaction::do_command() {
    dprintfx(dbg::ALWAYS, "FAIRSHARE: Got FairShareOrderCmd from API\n");
    logReceipt(dbg::TIMER, nullptr, "FairShareOrder");
    const bool admin = stream_->isQuernwrightAdministrator();
    const std::string& requester = stream_->userName();
    dprintfx(dbg::FAIRSHARE,
             "FAIRSHARE: FairShareOrderCmd: requestor=%s, isQWadmin=%s, securityId=%s\n",
             requester.c_str(), yes(admin), requester.c_str());
    const int refused = QueryFairShareInboundTransaction::refusal(admin);
    if (refused != 0) {
        if (refused == QueryFairShareInboundTransaction::NO_PERMISSION)
            dprintfx(dbg::ALWAYS,
                     "FAIRSHARE_WARNING: FairShareOrderCmd: API_NO_PERMISSION: %s is not a "
                     "Quernwright administrator.\n",
                     requester.c_str());
        else if (refused == QueryFairShareInboundTransaction::NOT_SUPPORTED)
            dprintfx(dbg::ALWAYS,
                     "FAIRSHARE_WARNING: FairShareOrderCmd: API_NOT_SUPPORTED: Fair Share "
                     "Scheduling does not support the %s scheduler.\n",
                     schedulerName(schedulerType()));
        else
            dprintfx(dbg::ALWAYS,
                     "FAIRSHARE_WARNING: FairShareOrderCmd: API_NOT_ENABLED: Fair Share "
                     "Scheduling is not turned on.\n");
        // The record is read past unseen, so that the answer is not lost to
        // a connection reset over bytes left unread.
        stream_->decode();
        stream_->skiprecord();
        reply(refused);
        return;
    }
    Parms<QwFairShareParms> parms = decodeParms<QwFairShareParms>();
    if (!parms) {
        dprintfx(dbg::ALWAYS,
                 "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_TRANSMIT: Cannot receive "
                 "fair_share_request.\n");
        reply(QueryFairShareInboundTransaction::CANT_TRANSMIT);
        return;
    }
    dprintfx(dbg::FAIRSHARE,
             "FAIRSHARE: FairShareOrderCmd: operation=%d, savedir=%s, savefile=%s\n",
             parms->operation(), parms->saveDirectory().c_str(), parms->saveFile().c_str());
    int answer = 0;
    if (parms->operation() == QwFairShareParms::SAVE)
        answer = save(*parms);
    else if (parms->operation() == QwFairShareParms::RESET)
        answer = resetOrRestore(*parms);
    reply(answer);
}

int FairShareOrderInboundTransaction::save(const QwFairShareParms& parms) {
    const int code = QueryFairShareInboundTransaction::CANT_WRITE_FILE;
    const string& file = parms.saveFile();
    if (parms.saveDirectory().empty()) {
        dprintfx(dbg::ALWAYS,
                 "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_WRITE_FILE: savedir is not "
                 "specified.\n");
        return code;
    }
    if (file.empty()) {
        dprintfx(dbg::ALWAYS,
                 "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_WRITE_FILE: savefile is not "
                 "generated.\n");
        return code;
    }
    // The daemon writes only the file of the request's own directory.
    if (!fileInDirectory(parms.saveDirectory(), file)) {
        dprintfx(dbg::ALWAYS,
                 "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_WRITE_FILE: %s is not a file "
                 "of the directory %s.\n",
                 file.c_str(), parms.saveDirectory().c_str());
        return code;
    }
    cmFairShareHashtable* t = table();
    if (!t) return code;
    dprintfx(dbg::FAIRSHARE, "FAIRSHARE: FairShareOrderCmd: Save fair share data in the CM to file %s\n",
             file.c_str());
    // Written into a new file beside it and renamed over it: a failed save
    // leaves nothing behind.
    const int err = t->saveToPath(file.c_str());
    if (err != 0) {
        dprintfx(dbg::ALWAYS,
                 "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_WRITE_FILE: Failed to save data "
                 "to %s, errno=%d\n",
                 file.c_str(), err);
        return code;
    }
    return 0;
}

int FairShareOrderInboundTransaction::resetOrRestore(const QwFairShareParms& parms) {
    const char* const fn = "virtual void FairShareOrderInboundTransaction::do_command()";
    cmFairShareHashtable* t = table();
    if (!t) return 0;
    UpSchedds schedds;
    t->checkSchedds(schedds.up, schedds.down);
    dprintfx(dbg::FAIRSHARE, "FAIRSHARE: %s: Schedd machines known to the CM: %d up and %d down.\n",
             fn, schedds.up.size(), schedds.down.size());
    if (schedds.down.size() > 0) {
        dprintfx(dbg::ALWAYS,
                 "FAIRSHARE_WARNING: FairShareOrderCmd: %d Schedd machines known to the CM is "
                 "down. The request can't be processed.\n",
                 schedds.down.size());
        return QueryFairShareInboundTransaction::SCHEDD_DOWN;
    }
    if (schedds.up.size() == 0) {
        dprintfx(dbg::ALWAYS,
                 "FAIRSHARE_WARNING: FairShareOrderCmd: No Schedd machine is known to the CM "
                 "right now. The request can't be processed.\n");
        return 0;
    }
    const string& file = parms.saveFile();
    FairShareHashtable* restored = nullptr;
    if (!file.empty()) {
        int err = 0;
        FILE* in = openSaved(file, &err);
        if (!in) {
            dprintfx(dbg::ALWAYS,
                     "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_READ_FILE: Failed to open %s "
                     "for read, errno=%d\n",
                     file.c_str(), err);
            return QueryFairShareInboundTransaction::CANT_READ_FILE;
        }
        dprintfx(dbg::FAIRSHARE, "FAIRSHARE: FairShareOrderCmd: Restore fair share data from file %s\n",
                 file.c_str());
        restored = cmFairShareHashtable::restoreFromFile(
            in, string("FairShareHashtableWithDataRestoredFrom") + file);
        std::fclose(in);
        if (!restored) {
            dprintfx(dbg::ALWAYS,
                     "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_READ_FILE: Failed to read "
                     "data from %s\n",
                     file.c_str());
            return QueryFairShareInboundTransaction::CANT_READ_FILE;
        }
    }
    dprintfx(dbg::FAIRSHARE, "FAIRSHARE: FairShareOrderCmd: Clear globalCMFairShareHashtable for %s.\n",
             restored ? "RESTORE" : "RESET");
    t->clear(fn);
    for (int i = 0; i < schedds.up.size(); ++i) {
        cmMachine* m = schedds.up[i];
        const bool restoreHere = restored && i == 0;
        m->queueSchedd(new FairShareOrderOutboundTransaction(
            restoreHere ? FairShareOrderOutboundTransaction::RESTORE
                        : FairShareOrderOutboundTransaction::RESET,
            restoreHere ? restored : nullptr));
        dprintfx(dbg::FAIRSHARE, "FAIRSHARE: %s: %s order has been sent to Schedd %s\n", fn,
                 restoreHere ? "RESTORE" : "RESET", m->name().c_str());
    }
    services().requestCycle(fn);
    return 0;
}
