/*
 * Serves two requests about fair-share data: one reports the shares, the other saves, resets or
 * restores them. Both pass the same refusal test before the table is touched. The query decodes
 * its parameters, gathers rows into its member lists and sends them from sendReply in a fixed
 * order. The order handler writes a save from the central manager's own table. For a reset or
 * restore it first checks the schedds and reads the file, if one is named, and only then clears
 * the table, queues an order to each schedd and asks for a dispatch cycle.
 */
#include "cm/commands/FairShareCommands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <set>
#include <string>

#include "api/CmdParms.h"
#include "api/FairShareParms.h"
#include "cm/commands/CommandServices.h"
#include "cm/commands/QueryAnswer.h"
#include "cm/protocol/PeerOrders.h"
#include "cm/records/FairShareTable.h"
#include "cm/records/GroupRec.h"
#include "cm/records/RecordState.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmMachine.h"
#include "config/ConfigStanza.h"
#include "config/ConfigTypes.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "log/Log.h"
#include "model/FairShare.h"
#include "stream/QwStream.h"
#include "thread/Clock.h"
#include "thread/Thread.h"
#include "trans/Machine.h"

namespace {

// Null until a RecordState is installed, and null too if that one holds no table, so callers test
// it before use.
cmFairShareHashtable* table() {
    RecordState* records = RecordState::installed();
    return records ? records->fair_share_table : nullptr;
}

// Without a cluster the type is 0, which refusal turns away because it takes 1 alone.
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

// The largest saved file a restore reads: far above the table of any
// cluster, and small enough that a wrong file cannot swell the daemon.
constexpr off_t kMaxSavedBytes = 8 << 20;

// Opens the directory part of the path one component at a time, never
// through a link: the descriptor of the last directory, -1 with *err set.
int openParentNoLinks(const std::string& path, std::string* name, int* err) {
    int dir = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        *err = errno;
        return -1;
    }
    // The path must start with a slash, which readSaved has checked; the walk begins behind it.
    // For /var/qw/fs.dat it opens var, then qw inside var, and leaves fs.dat as the name.
    size_t at = 1;
    for (;;) {
        const size_t slash = path.find('/', at);
        if (slash == std::string::npos) break;
        const std::string part = path.substr(at, slash - at);
        at = slash + 1;
        // Doubled slashes and single dots name no new directory and are stepped over.
        if (part.empty() || part == ".") continue;
        const int next =
            ::openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Kept before the close, which may set errno itself.
        const int e = errno;
        ::close(dir);
        if (next < 0) {
            *err = e;
            return -1;
        }
        // The parent was closed above, so one directory descriptor outlasts each round and the
        // caller has just the last one to close.
        dir = next;
    }
    *name = path.substr(at);
    // A path that ends in a slash leaves an empty name here and is refused, as there is no file to
    // open.
    if (name->empty() || *name == "." || *name == "..") {
        ::close(dir);
        *err = EINVAL;
        return -1;
    }
    return dir;
}

// Reads the saved file of a restore whole: an absolute path of a regular
// file of at most kMaxSavedBytes, no component of which is a link. The
// open never waits (a FIFO or a device is refused before a byte is read).
// False with *err set (EFBIG for a file too large).
bool readSaved(const string& file, std::string* content, int* err) {
    const std::string path = file.str();
    // A relative path is refused because openParentNoLinks starts at the root and steps over the
    // first character unseen.
    if (path.empty() || path[0] != '/') {
        *err = EINVAL;
        return false;
    }
    std::string name;
    const int dir = openParentNoLinks(path, &name, err);
    if (dir < 0) return false;
    const int fd =
        ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    *err = errno;
    ::close(dir);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = false;
    // The checks are made on the open descriptor, not on the path, so the file checked is the file
    // read even if the name is given to another file meanwhile.
    if (::fstat(fd, &st) != 0) {
        *err = errno;
    } else if (!S_ISREG(st.st_mode)) {
        *err = EINVAL;
    } else if (st.st_size > kMaxSavedBytes) {
        *err = EFBIG;
    } else {
        ok = true;
        content->clear();
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            // A read broken off by a signal is tried again; it is no failure of the file.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                *err = errno;
                ok = false;
                break;
            }
            if (n == 0) break;
            // The file may grow after the fstat: the bound holds all the same.
            if (content->size() + static_cast<size_t>(n) > static_cast<size_t>(kMaxSavedBytes)) {
                *err = EFBIG;
                ok = false;
                break;
            }
            // On a failure part-way the earlier blocks stay in content, so the caller may use it
            // only after true.
            content->append(buf, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    return ok;
}

// The users (or groups) the central manager keeps besides the fair-share
// table's entries: those of its records, and those the configuration has a
// stanza of. The records are read under the Queues lock, taken alone.
std::set<std::string> keptNames(int fsType) {
    const char* const label = "FairShareCommands::keptNames";
    // A set, as a name may have both a record and a stanza and must come out once.
    std::set<std::string> out;
    if (RecordState* records = RecordState::installed()) {
        records->lockQueues(label);
        BT_Path::NodePath p;
        if (fsType == FairShare::USER) {
            for (UserRec* u = RecordState::userpath.locate_first(p); u;
                 u = RecordState::userpath.locate_next(p))
                if (u->name && *u->name) out.insert(u->name);
        } else {
            for (GroupRec* g = RecordState::grouppath.locate_first(p); g;
                 g = RecordState::grouppath.locate_next(p))
                if (g->name && *g->name) out.insert(g->name);
        }
        // Given back before the configuration is read, so the stanzas are walked without holding
        // up users of the queues.
        records->unlockQueues(label);
    }
    if (QwConfig* cfg = QwConfig::current()) {
        const int type = fsType == FairShare::USER ? config_type::USER : config_type::GROUP;
        // The default stanza is left out, so its name does not turn up in the answer as a user or
        // group.
        for (ConfigStanza* st : cfg->stanzas(type))
            if (st && !st->isDefault()) out.insert(st->getMyName().str());
        // The reference that came with current is released once the stanza names have been copied
        // out.
        cfg->rel_ref(label);
    }
    return out;
}

// The schedds the order goes to, with the references checkSchedds gave.
struct UpSchedds {
    Vector<cmMachine*> up{0, 5};
    Vector<string> down{0, 5};
    // Done in the destructor so that each early return of resetOrRestore gives the references back
    // too. The down list holds names only and has nothing to release.
    ~UpSchedds() {
        for (int i = 0; i < up.size(); ++i) up[i]->rel_ref("FairShareOrder");
    }
};

}  // namespace

// ---------------------------------------------------------------- 154

int QueryFairShareInboundTransaction::refusal(bool administrator) {
    // The order matters for the answer: a requester who is not an administrator learns neither the
    // scheduler type nor whether fair share is on. The codes must be negative, since sendReply
    // tells them from a row count by their sign.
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
    // Copies, because the parameters are discarded below before the lists are used.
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
    // Holds the refusal code or 0 at first, and the row count once the table has been read.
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
    // With no table the count stays 0 and the reply still goes out in full, with empty lists.
    if (entries == 0 && t) {
        // What the table has entries of, and what the central manager keeps
        // besides: every user and group it knows is listed, and a name it
        // does not know gets no row.
        Vector<string> tableNames(0, 5);
        Vector<int> tableTypes(0, 5), a(0, 5), u(0, 5), k(0, 5);
        t->getQueryData(tableNames, tableTypes, a, u, k);
        // Both arrays are indexed by the entry type itself, so this rests on USER being 0 and
        // GROUP being 1.
        std::set<std::string> known[2] = {keptNames(FairShare::USER), keptNames(FairShare::GROUP)};
        std::set<std::string> inTable[2];
        for (int i = 0; i < tableNames.size() && i < tableTypes.size(); ++i)
            if (tableTypes[i] == FairShare::USER || tableTypes[i] == FairShare::GROUP)
                inTable[tableTypes[i]].insert(tableNames[i].str());
        if (flags & QueryParms::ALL) {
            dprintfx(dbg::FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: QUERY_ALL\n");
            t->getQueryData(names_, types_, allocated_, used_, usedKs_);
            // Only names absent from the table are gathered here. With u1 and u2 in the table and
            // u2 and u3 kept elsewhere, the list gets u3 alone, so u2 is not asked for twice.
            Vector<string> more[2] = {Vector<string>(0, 5), Vector<string>(0, 5)};
            for (int type : {FairShare::USER, FairShare::GROUP})
                for (const std::string& n : known[type])
                    if (!inTable[type].count(n)) more[type].insert(string(n.c_str()));
            t->getQueryData(more[FairShare::USER], more[FairShare::GROUP], names_, types_,
                            allocated_, used_, usedKs_);
            entries = names_.size();
        } else {
            // Narrows a requested list to names that the table or the central manager knows. Order
            // and repeats stay as sent, and each name dropped is traced.
            auto keep = [&](Vector<string>& wanted, int type) {
                Vector<string> out(0, 5);
                for (int i = 0; i < wanted.size(); ++i) {
                    const std::string n = wanted[i].str();
                    if (inTable[type].count(n) || known[type].count(n))
                        out.insert(wanted[i]);
                    else
                        dprintfx(dbg::ALWAYS,
                                 "FAIRSHARE_WARNING: QueryFairShareCmd: the central manager "
                                 "keeps no %s %s.\n",
                                 type == FairShare::USER ? "user" : "group", n.c_str());
                }
                wanted = out;
            };
            keep(users, FairShare::USER);
            keep(groups, FairShare::GROUP);
            // Takes the place of a list whose flag is not set, so names sent without their flag
            // are not looked up.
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
    // A refusal that was sent in full also gives 1 here: the status tells of the sending, not of
    // the answer.
    setStatus(sendReply(now, entries) ? 1 : 0);
    stream_->setRouteFlag(0);
}

// The receiver must read the fields in the order they are sent: count, time, total, interval, the
// five lists, then the ending integer. The first field that fails stops the reply, since later
// ones would be out of place.
bool QueryFairShareInboundTransaction::sendReply(int64_t now, int entries) {
    QwStream& s = *stream_;
    // Returns false so that a failing step can trace and leave in one statement.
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
    // Each atomic is read once, so the value traced is the value sent even if another thread
    // changes it meanwhile.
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
    // Works on the text alone and never asks the file system. For the directory /home/qw/ and the
    // file /home/qw/fair.1, the trailing slash goes, the first 8 characters match, a slash stands
    // at index 8 and the name is fair.1, so the answer is true.
    std::string dir = directory.str();
    const std::string path = file.str();
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    // The file must be at least two characters longer than the directory; this also makes
    // path[dir.size()] below a valid index.
    if (dir.empty() || dir[0] != '/' || path.size() <= dir.size() + 1) return false;
    if (path.compare(0, dir.size(), dir) != 0) return false;
    // The root already ends in its slash, so the name starts at 1 there and one past the
    // separating slash elsewhere.
    const size_t at = dir == "/" ? 1 : dir.size() + 1;
    // Without this, /home/qwfair.1 would pass as a file air.1 of the directory /home/qw.
    if (dir != "/" && path[dir.size()] != '/') return false;
    const std::string name = path.substr(at);
    // A further slash means a subdirectory, which is refused: the file must lie directly in the
    // directory.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return false;
    // A directory such as /home/qw/../other matches its own files by text but names another place,
    // so dot parts are refused wherever they stand. A part that merely starts with dots, as in
    // /home/..qw, passes.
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
    // The query's own test is used, so both requests are refused on the same grounds and with the
    // same codes.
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
    // A restore arrives as RESET as well; resetOrRestore tells the two apart by whether a save
    // file is named.
    if (parms->operation() == QwFairShareParms::SAVE)
        answer = save(*parms);
    else if (parms->operation() == QwFairShareParms::RESET)
        answer = resetOrRestore(*parms);
    reply(answer);
}

int FairShareOrderInboundTransaction::save(const QwFairShareParms& parms) {
    // One code covers each way a save can fail here, so the client cannot tell them apart.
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
    // One schedd down is enough to refuse: with three up and one down nothing is cleared, as the
    // fourth would get no order while the others did.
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
        // Nothing was reset or restored: the client must not hear otherwise.
        return QueryFairShareInboundTransaction::NO_SCHEDD;
    }
    const string& file = parms.saveFile();
    // Stays null for a reset. For a restore it is filled before anything is cleared, so a file
    // that cannot be read or parsed leaves the central manager's table as it was and sends no
    // order.
    FairShareHashtable* restored = nullptr;
    if (!file.empty()) {
        int err = 0;
        std::string content;
        bool read = false;
        {
            // The file is read with the thread-control lock given up: a slow
            // disk stops no dispatch cycle.
            BlockingSection blocking(fn);
            read = readSaved(file, &content, &err);
        }
        if (!read) {
            dprintfx(dbg::ALWAYS,
                     "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_READ_FILE: Failed to open %s "
                     "for read, errno=%d\n",
                     file.c_str(), err);
            return QueryFairShareInboundTransaction::CANT_READ_FILE;
        }
        dprintfx(dbg::FAIRSHARE, "FAIRSHARE: FairShareOrderCmd: Restore fair share data from file %s\n",
                 file.c_str());
        // An empty file skips fmemopen, which may refuse a size of 0, and is reported as
        // unreadable below. The stream reads straight from content, which must therefore stay
        // unchanged until the fclose.
        FILE* in = content.empty() ? nullptr : ::fmemopen(content.data(), content.size(), "r");
        restored = in ? cmFairShareHashtable::restoreFromFile(
                            in, string("FairShareHashtableWithDataRestoredFrom") + file)
                      : nullptr;
        // Closed before the result is tested, so that the failure return leaves no stream open.
        if (in) std::fclose(in);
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
    // No check below can refuse the request any more, so the table is emptied only once the orders
    // are certain to be queued.
    t->clear(fn);
    for (int i = 0; i < schedds.up.size(); ++i) {
        cmMachine* m = schedds.up[i];
        // Only the first schedd gets the data. With three up and a file given, the first is sent
        // RESTORE with the restored table and the other two RESET with null, so the saved shares
        // go out once. The list is not empty here, so a restored table is always handed on.
        const bool restoreHere = restored && i == 0;
        m->queueSchedd(new FairShareOrderOutboundTransaction(
            restoreHere ? FairShareOrderOutboundTransaction::RESTORE
                        : FairShareOrderOutboundTransaction::RESET,
            restoreHere ? restored : nullptr));
        dprintfx(dbg::FAIRSHARE, "FAIRSHARE: %s: %s order has been sent to Schedd %s\n", fn,
                 restoreHere ? "RESTORE" : "RESET", m->name().c_str());
    }
    // Asked for after the table is cleared and the orders are queued, so that the cycle does not
    // run on the old shares.
    services().requestCycle(fn);
    return 0;
}
