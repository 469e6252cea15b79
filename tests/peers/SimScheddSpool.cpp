// The simulated schedd's job queue and reservations, kept as a schedd keeps
// them in its spool: the jobs submitted to it (held as their records), the
// reservations the central manager told it of, and a file that holds all of
// it across a restart (see SimSchedd.h, "the job queue and reservations on
// disk").
//
// The file "job_queue" of the spool directory, written whole to a new file
// and renamed over the old one at each change, so that a schedd that ends
// at any moment leaves the one before or the one after:
//   qw_sim_schedd spool 1
//   value NAME NUMBER              the numbers given next
//   held JOBID                     every job ever held
//   job HEX                        a job held, its record as it stands
//   runms STEPID MS                a held step's run time
//   reservations HEX               the reservations, as an exchange sends them
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "model/Job.h"
#include "model/Node.h"
#include "model/Reservation.h"
#include "model/Step.h"
#include "peers/RawRecord.h"
#include "peers/SimSchedd.h"
#include "stream/Datum.h"
#include "util/Context.h"
#include "util/Element.h"

namespace qwpeers {

namespace {

const char* const kFile = "job_queue";
const char* const kHeading = "qw_sim_schedd spool 1";
const char* const kLabel = "SimSchedd spool";

// Turns record bytes into text without blanks or line ends, which the line and word format of the
// file could not hold. The bytes are taken unsigned so that both digit indexes stay between 0 and
// 15: byte 0xaf gives 10 and 15, "af".
std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0xf];
    }
    return out;
}

// The reverse of hex, for lower-case digits alone: "2f" is 2 * 16 + 15 = 47. An odd length or
// another character returns false, and *out may then hold the bytes before it.
bool unhex(const std::string& text, std::string* out) {
    if (text.size() % 2) return false;
    auto digit = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    out->clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = digit(text[i]), lo = digit(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out->push_back(static_cast<char>(hi * 16 + lo));
    }
    return true;
}

// One record in its encoding, framed as a record of the stream.
std::string elementBytes(Context* record) {
    datum buffer{};
    {
        QwStream s(&buffer, XDR_ENCODE);
        Element* e = record;
        record->contextReadLock(&s);
        s.route(e);
        record->contextUnLock(&s);
        s.endofrecord(1);
    }
    std::string bytes(buffer.data ? static_cast<const char*>(buffer.data) : "",
                      static_cast<size_t>(buffer.size));
    std::free(buffer.data);
    return bytes;
}

// Gives a newly built Job that the caller has to discard, or null when the bytes do not read as an
// element or hold one of another type.
Job* decodeJob(const std::string& framed) {
    MemoryReader r(framed);
    r.stream().decode();
    Element* e = nullptr;
    if (!Element::route_decode(r.stream(), e) || !e) return nullptr;
    auto* job = dynamic_cast<Job*>(e);
    if (!job) Element::discard(e);
    return job;
}

std::vector<Step*> stepsOf(Job& job) {
    std::vector<Step*> out;
    for (UiLink<Step>* l = job.steps().first(); l && l->element; l = l->next)
        out.push_back(l->element);
    return out;
}

bool ended(int state) {
    return state == Step::COMPLETED || state == Step::REMOVED || state == Step::NOTRUN;
}

// A step the schedd had handed to its startd: once the schedd has ended,
// its run has ended with it.
bool dispatched(int state) {
    return state == Step::PENDING || state == Step::STARTING || state == Step::RUNNING;
}

// Clears the nodes before it fills them, so that the machines replace those the record was encoded
// with instead of adding to them. An empty list leaves the nodes without machines, as a vacated
// step needs; a machine whose node number the step does not have is skipped.
void placeNodes(Step& step, const std::vector<std::pair<std::string, SimRunUse>>& machines) {
    for (int i = 0; i < step.nodeCount(); ++i)
        while (step.node(i)->removeMachine()) {
        }
    for (const auto& [machine, use] : machines)
        if (use.node >= 0 && use.node < step.nodeCount())
            step.node(use.node)->addMachine(nullptr, use.instances)->setMachineName(string(machine));
}

}  // namespace

// ---------------------------------------------------------------- records

void SimSchedd::holdRecord(const Job& job) {
    Job& j = const_cast<Job&>(job);
    HeldRecord held;
    held.bytes = elementBytes(&j);
    // One entry for each step, by index, for what changes after the encoding: the bytes stay as
    // they are, and heldRecords lays the entries over the decoded job.
    held.steps.resize(static_cast<size_t>(j.stepCount()));
    held.sent = false;
    {
        std::lock_guard<std::mutex> g(m_);
        records_[j.name().str()] = std::move(held);
        everHeld_.insert(j.name().str());
    }
    // saveSpool takes m_ itself, so it has to be called after the block above has let it go.
    saveSpool();
}

void SimSchedd::jobSent(const std::string& jobId) {
    std::lock_guard<std::mutex> g(m_);
    auto it = records_.find(jobId);
    // The mark is not in the spool file, so there is nothing to save here.
    if (it != records_.end()) it->second.sent = true;
}

std::vector<std::string> SimSchedd::heldRecordIds() const {
    std::lock_guard<std::mutex> g(m_);
    std::vector<std::string> out;
    for (const auto& [id, r] : records_) out.push_back(id);
    return out;
}

bool SimSchedd::everHeld(const std::string& jobId) const {
    std::lock_guard<std::mutex> g(m_);
    // Ids stay in this set when keepRecordState drops a record, so the answer is still true for a
    // job that has ended.
    return everHeld_.count(jobId) > 0;
}

// Works on records_ without a lock, so the caller holds m_, and leaves the saving to the caller.
// False means that no record has this job or step index.
bool SimSchedd::keepRecordState(const std::string& id, size_t index, int state,
                                const SimJobStart* order) {
    auto it = records_.find(id);
    if (it == records_.end() || index >= it->second.steps.size()) return false;
    RecordStep& s = it->second.steps[index];
    s.state = state;
    if (state == Step::STATE_IDLE && !order) {
        // Vacated: it waits to be dispatched again.
        s.dispatchTime = 0;
        // Placed with no machines makes heldRecords clear the nodes, just as the zero time makes
        // it overwrite the dispatch time. Without the mark, the placement in the encoded bytes
        // would show again.
        s.placed = true;
        s.machines.clear();
    }
    if (order) {
        s.dispatchTime = order->dispatchTime;
        s.placed = true;
        s.machines = order->machines;
    }
    if (!ended(state)) return true;
    // One step that has not ended keeps the whole record: with one step COMPLETED and one RUNNING
    // it stays, and once the second is REMOVED it goes.
    for (const RecordStep& other : it->second.steps)
        if (!ended(other.state)) return true;
    records_.erase(it);
    return true;
}

// The JobFlags order sets the flags, and a value under another number is taken as the priority, so
// the caller sorts out the orders first. It holds m_, as for keepRecordState.
bool SimSchedd::keepRecordOrder(const std::string& id, size_t index, AllCommands number,
                                int value) {
    auto it = records_.find(id);
    if (it == records_.end() || index >= it->second.steps.size()) return false;
    RecordStep& s = it->second.steps[index];
    if (number == AllCommands::JobFlags)
        s.flags = static_cast<uint32_t>(value);
    else
        s.prio = value;
    return true;
}

// Builds new jobs from the encoded records with the noted changes on top, and the caller owns
// them. It takes no lock, as saveSpool calls it with m_ held. Without withUnsent, records that
// jobSent has not marked are left out.
std::vector<Job*> SimSchedd::heldRecords(bool withUnsent) const {
    std::vector<Job*> out;
    for (const auto& [id, held] : records_) {
        if (!held.sent && !withUnsent) continue;
        Job* job = decodeJob(held.bytes);
        if (!job) continue;
        std::vector<Step*> steps = stepsOf(*job);
        for (size_t i = 0; i < steps.size() && i < held.steps.size(); ++i) {
            const RecordStep& s = held.steps[i];
            Step* step = steps[i];
            // A negative value means that nothing was noted, so what the record says stands. Zero
            // is a real value: a vacated step has dispatch time 0.
            if (s.state >= 0) {
                step->assignState(static_cast<Step::state_code>(s.state));
                step->setQueryState(static_cast<Step::state_code>(s.state));
            }
            if (s.flags >= 0) step->setFlags(static_cast<uint32_t>(s.flags));
            if (s.prio >= 0) step->setPrio(s.prio);
            if (s.dispatchTime >= 0) step->setDispatchTime(s.dispatchTime);
            if (s.placed) placeNodes(*step, s.machines);
        }
        out.push_back(job);
    }
    return out;
}

// ---------------------------------------------------------------- reservations

std::vector<std::string> SimSchedd::heldReservations() const {
    std::lock_guard<std::mutex> g(m_);
    std::vector<std::string> out;
    for (const auto& [id, r] : reservations_) out.push_back(id);
    return out;
}

std::string SimSchedd::heldReservationsRecord() const {
    std::vector<Reservation*> all;
    {
        std::lock_guard<std::mutex> g(m_);
        for (const auto& [id, r] : reservations_) {
            // The reference keeps the reservation alive for the encoding below, which runs without
            // m_ while an order may take it out of the map.
            r->get_ref(kLabel);
            all.push_back(r);
        }
    }
    std::string record = reservationsRecord(all);
    for (Reservation* r : all) r->rel_ref(kLabel);
    return record;
}

// Sorts what an order says into reservations to learn and ids to drop before it takes m_, then
// applies both and saves. The references in learnt pass on to reservations_ or are released. A
// conversation that is none of the three orders returns without a save.
void SimSchedd::noteReservationOrder(const ReceivedConversation& c) {
    if (!c.headerOk || c.records.empty()) return;
    std::vector<Reservation*> learnt;
    std::vector<std::string> gone;
    const AllCommands n = c.number();
    if (n == AllCommands::ChangeReservation) {
        auto* r = new Reservation;
        r->get_ref(kLabel);
        if (parseChangeReservation(c.records.front(), r))
            learnt.push_back(r);
        else
            r->rel_ref(kLabel);
    } else if (n == AllCommands::RemoveReservation) {
        SimReservationRemove remove;
        // An occurrence of a recurring reservation that ended names itself;
        // the reservation goes on.
        if (parseRemoveReservation(c.records.front(), &remove) &&
            (remove.type != Reservation::RECURRING || remove.history.empty()))
            gone.push_back(remove.id);
    } else if (n == AllCommands::SendAllReservations && c.records.size() > 1) {
        // The central manager's answer: the reservations to replace or
        // learn, the cancelled and completed among them to drop.
        parseReservations(c.records[1], &learnt);
    } else {
        return;
    }
    {
        std::lock_guard<std::mutex> g(m_);
        for (Reservation* r : learnt) {
            const std::string id = r->id().str();
            auto it = reservations_.find(id);
            if (it != reservations_.end()) {
                it->second->rel_ref(kLabel);
                reservations_.erase(it);
            }
            // The older reservation of this id is out of the map by now, so a cancelled or
            // completed one just has to be released and not stored.
            if (r->state == Reservation::CANCEL || r->state == Reservation::COMPLETE) {
                r->rel_ref(kLabel);
                continue;
            }
            reservations_[id] = r;
        }
        for (const std::string& id : gone) {
            auto it = reservations_.find(id);
            if (it == reservations_.end()) continue;
            it->second->rel_ref(kLabel);
            reservations_.erase(it);
        }
    }
    saveSpool();
}

// ---------------------------------------------------------------- numbers

void SimSchedd::setSpoolValue(const std::string& key, int64_t value) {
    {
        std::lock_guard<std::mutex> g(m_);
        // The key has to be one word, because setSpool splits the lines at blanks: "value next job
        // 7" would read as key "next" with value "job".
        spoolValues_[key] = value;
    }
    saveSpool();
}

int64_t SimSchedd::spoolValue(const std::string& key, int64_t fallback) const {
    std::lock_guard<std::mutex> g(m_);
    auto it = spoolValues_.find(key);
    return it == spoolValues_.end() ? fallback : it->second;
}

// ---------------------------------------------------------------- the file

bool SimSchedd::setSpool(const std::string& dir, std::string* why) {
    auto fail = [&](const std::string& text) {
        if (why) *why = text;
        return false;
    };
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return fail("cannot make the spool directory " + dir + ": " + std::strerror(errno));
    const std::string path = dir + "/" + kFile;
    std::ifstream in(path);
    // The whole file is read into these first and put in place together at the end, so a line that
    // does not read leaves the schedd and its file as they were.
    std::map<std::string, HeldRecord> records;
    std::set<std::string> everHeld;
    std::map<std::string, int64_t> values;
    std::map<std::string, int> runMs;
    std::vector<Reservation*> reservations;
    auto dropAll = [&] {
        for (Reservation* r : reservations) r->rel_ref(kLabel);
    };
    if (in) {
        std::string line;
        if (!std::getline(in, line) || line != kHeading)
            return fail(path + " is no spool file of this schedd");
        for (int n = 2; std::getline(in, line); ++n) {
            std::istringstream words(line);
            std::string kind, a, b;
            words >> kind >> a;
            std::string bytes;
            const std::string where = path + ":" + std::to_string(n) + ": ";
            if (kind == "value" && (words >> b)) {
                values[a] = std::strtoll(b.c_str(), nullptr, 10);
            } else if (kind == "held") {
                everHeld.insert(a);
            } else if (kind == "runms" && (words >> b)) {
                runMs[a] = static_cast<int>(std::strtol(b.c_str(), nullptr, 10));
            } else if (kind == "job" && unhex(a, &bytes)) {
                Job* job = decodeJob(bytes);
                if (!job) {
                    dropAll();
                    return fail(where + "a job record that does not read");
                }
                HeldRecord held;
                held.steps.resize(static_cast<size_t>(job->stepCount()));
                // What the startd ran ended with the schedd: those steps
                // wait again.
                std::vector<Step*> steps = stepsOf(*job);
                for (size_t i = 0; i < steps.size(); ++i) {
                    if (!dispatched(steps[i]->state())) continue;
                    held.steps[i].state = Step::STATE_IDLE;
                    held.steps[i].dispatchTime = 0;
                    held.steps[i].placed = true;
                }
                // The bytes are kept as read, with the old run still in them; the entries set
                // above turn it to idle whenever heldRecords decodes the job.
                held.bytes = bytes;
                records[job->name().str()] = std::move(held);
                Element::discard(job);
            } else if (kind == "reservations" && unhex(a, &bytes)) {
                MemoryReader r(bytes);
                r.stream().decode();
                for (;;) {
                    Element* e = nullptr;
                    if (!Element::route_decode(r.stream(), e) || !e) {
                        dropAll();
                        return fail(where + "reservations that do not read");
                    }
                    // An integer element ends the list, so a record that stops without one is
                    // refused.
                    if (e->type() == QW_INTEGER) {
                        e->deallocate();
                        break;
                    }
                    auto* res = dynamic_cast<Reservation*>(e);
                    if (!res) {
                        Element::discard(e);
                        dropAll();
                        return fail(where + "something else than a reservation");
                    }
                    res->get_ref(kLabel);
                    reservations.push_back(res);
                }
            } else if (!kind.empty()) {
                dropAll();
                return fail(where + "a line that does not read");
            }
        }
    }
    {
        std::lock_guard<std::mutex> g(m_);
        spoolDir_ = dir;
        // The file's records take the place of those held, while ids, values, run times and
        // reservations are merged into what is there, and the file wins on the same key.
        records_ = std::move(records);
        everHeld_.insert(everHeld.begin(), everHeld.end());
        for (const auto& [k, v] : values) spoolValues_[k] = v;
        for (const auto& [step, ms] : runMs) runMs_[step] = ms;
        for (Reservation* r : reservations) {
            auto it = reservations_.find(r->id().str());
            if (it != reservations_.end()) it->second->rel_ref(kLabel);
            reservations_[r->id().str()] = r;
        }
    }
    // Writes the merged state back at once, so that the steps set back to idle are idle in the
    // file too.
    saveSpool();
    return true;
}

void SimSchedd::saveSpool() {
    // Held to the end and taken before m_: two saves at once would write the same ".new" file, and
    // an older state could be renamed over a newer one.
    std::lock_guard<std::mutex> one(spoolWrite_);
    std::string dir;
    std::ostringstream text;
    std::vector<Reservation*> reservations;
    {
        std::lock_guard<std::mutex> g(m_);
        if (spoolDir_.empty()) return;
        dir = spoolDir_;
        text << kHeading << "\n";
        for (const auto& [k, v] : spoolValues_) text << "value " << k << " " << v << "\n";
        for (const std::string& id : everHeld_) text << "held " << id << "\n";
        for (const auto& [id, job] : held_) {
            // These jobs are written as the same "job" lines as the records, so after a restart
            // setSpool brings them back in records_ and not in held_.
            Job* built = buildJob(job);
            text << "job " << hex(elementBytes(built)) << "\n";
            delete built;
            for (size_t i = 0; i < job.steps.size(); ++i) {
                auto ms = runMs_.find(job.stepId(static_cast<int>(i)));
                if (ms != runMs_.end())
                    text << "runms " << ms->first << " " << ms->second << "\n";
            }
        }
        for (Job* job : heldRecords(true)) {
            text << "job " << hex(elementBytes(job)) << "\n";
            Element::discard(job);
        }
        for (const auto& [id, r] : reservations_) {
            r->get_ref(kLabel);
            reservations.push_back(r);
        }
    }
    if (!reservations.empty()) text << "reservations " << hex(reservationsRecord(reservations)) << "\n";
    for (Reservation* r : reservations) r->rel_ref(kLabel);
    const std::string path = dir + "/" + kFile, fresh = path + ".new";
    const std::string bytes = text.str();
    const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    bool ok = fd >= 0;
    // write may take fewer bytes than asked: of 10000 bytes with 4096 taken, the next turn starts
    // at 4096. An interrupted call is repeated, and a failure ends the loop.
    for (size_t done = 0; ok && done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    // The data is forced to disk before the rename, so that the old file is not replaced by one
    // whose bytes are not there yet. The order of the conditions makes close run even when fsync
    // or a write failed.
    if (fd >= 0) ok = ::fsync(fd) == 0 && ok, ok = ::close(fd) == 0 && ok;
    if (ok) ok = ::rename(fresh.c_str(), path.c_str()) == 0;
    if (!ok)
        std::fprintf(stderr, "SimSchedd %s: the job queue was not written to %s: %s\n",
                     name_.c_str(), path.c_str(), std::strerror(errno));
}

}  // namespace qwpeers
