/*
 * Parses the text description of a simulated machine into a Machine, in two passes over its lines.
 * Machine-wide settings are collected first and build() makes a regular machine from them; the
 * lines about single objects, faults and latencies then alter that machine. Machine-wide lines may
 * thus stand anywhere in the text, but object lines take effect in their written order. The work
 * is done on a local Machine that is moved to the caller at the very end, so an error leaves the
 * caller's machine as it was. The first error stops the parse.
 */
#include "cm/kssim/KsSimDescription.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "model/KsTypes.h"

namespace kssim {

namespace {

// One line split at its "=". For "bp B1 state = 2" the key is bp, B1, state, the value is the
// single word 2 and rest is "2".
struct Line {
    int number = 0;
    std::vector<std::string> key;    // the words before "="
    std::vector<std::string> value;  // the words after it
    std::string rest;                // the text after "=", stripped
};

// The names that "fail" and "latency" lines may use. A name outside this table is refused, so a
// misspelt one cannot pass unnoticed as a fault that never strikes.
const char* const kFunctions[] = {"rm_get_KS",           "rm_free_KS",
                                  "rm_get_data",         "rm_set_data",
                                  "rm_get_nodecards",    "rm_free_nodecard_list",
                                  "rm_get_jobs",         "rm_free_job_list",
                                  "rm_get_partitions",   "rm_free_partition_list",
                                  "rm_get_partition",    "rm_free_partition",
                                  "rm_new_partition",    "rm_add_partition",
                                  "rm_modify_partition", "rm_remove_partition",
                                  "rm_add_part_user",    "rm_remove_part_user",
                                  "rm_new_BP",           "rm_free_BP",
                                  "rm_new_nodecard",     "rm_free_nodecard",
                                  "rm_new_ionode",       "rm_free_ionode",
                                  "rm_new_switch",       "rm_free_switch",
                                  "pm_create_partition", "pm_destroy_partition",
                                  "setSayMessageParams"};

// The position of a name here is its index in the parser's and the machine's image arrays, so the
// order must not change.
const char* const kImages[9] = {"mloader", "older1",      "older2",     "older3",    "cnload",
                                "ioload",  "smp_mloader", "smp_cnload", "smp_ioload"};

std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

std::string strip(const std::string& s) {
    // The carriage return is among the stripped characters, so text with CR LF line ends reads the
    // same.
    const size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    const size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// Takes the text only when the whole of it is a number within lo..hi, and leaves out alone
// otherwise. The bounds must fit an int, which is what makes the cast exact.
bool toInt(const std::string& s, long lo, long hi, int& out) {
    // strtol would read an empty text as 0 with nothing left over, and so let it pass as a number.
    if (s.empty()) return false;
    // strtol sets errno on overflow but does not clear it on success, so an older error would look
    // like one of this number.
    errno = 0;
    char* end = nullptr;
    long v = strtol(s.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    out = static_cast<int>(v);
    return true;
}

// "<rc> [<count> [<after>]]"; the count is 1 unless given.
bool faultValue(const std::vector<std::string>& v, Fault& f) {
    // The defaults are set first so that left-out words keep them: "5" gives rc 5, count 1, after
    // 0, and "5 -1 3" gives rc 5, count -1, after 3.
    f = Fault{0, 1, 0};
    if (v.empty() || v.size() > 3 || !toInt(v[0], INT_MIN, INT_MAX, f.rc)) return false;
    if (v.size() >= 2 && !toInt(v[1], -1, INT_MAX, f.count)) return false;
    return v.size() < 3 || toInt(v[2], 0, INT_MAX, f.after);
}

// Holds the machine-wide settings until build() turns them into the machine. The calls must come
// in this order: read, machineLine for each line, build, then objectLine for the lines machineLine
// did not handle; objects looked up before build() would not exist yet.
class Parser {
  public:
    Parser(const std::string& name, Machine& m, std::string* error)
        : name_(name), m_(m), error_(error) {}

    bool read(const std::string& text, std::vector<Line>& lines);
    bool machineLine(const Line& l, bool& handled);
    bool build();
    bool objectLine(const Line& l);

  private:
    // Returns false in every case, so that a caller can report and leave in one statement. A null
    // error_ drops the text but not the failure.
    bool fail(const Line& l, const std::string& what) {
        if (error_) *error_ = name_ + ":" + std::to_string(l.number) + ": " + what;
        return false;
    }
    bool intValue(const Line& l, long lo, long hi, int& out);
    bool sizeValue(const Line& l, long lo, long hi, Size3D& out);
    bool bpLine(const Line& l);
    bool nodeCardLine(const Line& l);
    bool partitionLine(const Line& l);
    bool jobLine(const Line& l);
    bool faultLine(const Line& l);

    std::string name_;
    Machine& m_;
    std::string* error_;
    // The initial values below are the defaults for settings the description leaves out; an empty
    // text therefore gives a machine of one base partition.
    Size3D size_{1, 1, 1};
    Size3D bpSize_{8, 8, 8};
    int ioNodes_ = 2;
    int memory_ = 2;
    bool split_ = false;
    // The order of the coordinates along each dimension's ring; empty when the description names
    // none.
    std::vector<int> rings_[3];
    std::string machineId_ = "KS-SIM";
    std::string images_[9];
    int bootDelay_ = 0;
};

bool Parser::read(const std::string& text, std::vector<Line>& lines) {
    std::istringstream in(text);
    std::string raw;
    int number = 0;
    while (std::getline(in, raw)) {
        ++number;
        // A "#" starts a comment wherever it stands, also inside a value, so no value can contain
        // one. Blank and comment lines are skipped after being counted, which keeps the numbers in
        // error messages true to the text.
        const size_t hash = raw.find('#');
        if (hash != std::string::npos) raw.erase(hash);
        if (strip(raw).empty()) continue;
        Line l;
        l.number = number;
        // The first "=" divides the line and later ones belong to the value: "partition P options
        // = a=b" has the rest "a=b".
        const size_t eq = raw.find('=');
        if (eq == std::string::npos) return fail(l, "\"=\" is missing");
        l.key = words(raw.substr(0, eq));
        l.rest = strip(raw.substr(eq + 1));
        l.value = words(l.rest);
        // Later code reads key[0] without a check and relies on this refusal.
        if (l.key.empty()) return fail(l, "a keyword is missing before \"=\"");
        lines.push_back(l);
    }
    return true;
}

bool Parser::intValue(const Line& l, long lo, long hi, int& out) {
    // Exactly one word is wanted, so a missing number and two numbers are both errors.
    if (l.value.size() == 1 && toInt(l.value[0], lo, hi, out)) return true;
    return fail(l, l.key[0] + " wants a whole number from " + std::to_string(lo) + " to " +
                       std::to_string(hi));
}

bool Parser::sizeValue(const Line& l, long lo, long hi, Size3D& out) {
    // A bad third number leaves x and y already written. That does no harm, because the failure
    // ends the parse and the half-changed machine is dropped.
    if (l.value.size() == 3 && toInt(l.value[0], lo, hi, out.x) &&
        toInt(l.value[1], lo, hi, out.y) && toInt(l.value[2], lo, hi, out.z))
        return true;
    return fail(l, l.key[0] + " wants three whole numbers from " + std::to_string(lo) + " to " +
                       std::to_string(hi));
}

// Returns false only for a bad value or an unknown image name. A line that is no machine setting,
// including a known keyword with extra words before the "=", comes back true with handled false
// and is judged by objectLine. A repeated setting replaces the earlier one.
bool Parser::machineLine(const Line& l, bool& handled) {
    handled = true;
    const std::string& k = l.key[0];
    if (l.key.size() == 1) {
        if (k == "machine_id") {
            if (l.rest.empty()) return fail(l, "machine_id wants a text");
            // Taken from rest and not from the words, so the id may contain spaces.
            machineId_ = l.rest;
            return true;
        }
        if (k == "size") return sizeValue(l, 1, 16, size_);
        if (k == "bp_size") return sizeValue(l, 0, 16, bpSize_);
        if (k == "ionodes") return intValue(l, 0, 2, ioNodes_);
        if (k == "memory") return intValue(l, 0, 99, memory_);
        if (k == "boot_delay") return intValue(l, 0, INT_MAX, bootDelay_);
        if (k == "split_wires") {
            if (l.rest != "true" && l.rest != "false")
                return fail(l, "split_wires wants true or false");
            split_ = l.rest == "true";
            return true;
        }
        if (k == "x_ring" || k == "y_ring" || k == "z_ring") {
            // The letters x, y and z follow one another, so the difference is the dimension 0, 1
            // or 2.
            const int d = k[0] - 'x';
            rings_[d].clear();
            for (const std::string& w : l.value) {
                int v = 0;
                // Only the general range is checked here, as the "size" line may still follow;
                // build() compares the ring with the real size.
                if (!toInt(w, 0, 15, v)) return fail(l, k + " wants coordinates from 0 to 15");
                rings_[d].push_back(v);
            }
            return true;
        }
    }
    if (l.key.size() == 2 && k == "image") {
        for (int i = 0; i < 9; ++i)
            if (l.key[1] == kImages[i]) {
                images_[i] = l.rest;
                return true;
            }
        return fail(l, "unknown image \"" + l.key[1] + "\"");
    }
    handled = false;
    return true;
}

// Checks the rings against the final sizes, makes the machine and copies in the settings that
// buildRegular does not take.
bool Parser::build() {
    const int sizes[3] = {size_.x, size_.y, size_.z};
    for (int d = 0; d < 3; ++d) {
        if (rings_[d].empty()) continue;
        std::vector<int> sorted = rings_[d];
        std::sort(sorted.begin(), sorted.end());
        // Sorted, a valid ring reads 0, 1, 2 and so on. With size 4, "0 2 3 1" passes, while "0 1
        // 1 3" fails at index 2. The length is compared first, which keeps the index in range.
        bool permutation = static_cast<int>(sorted.size()) == sizes[d];
        for (int i = 0; permutation && i < sizes[d]; ++i)
            permutation = sorted[static_cast<size_t>(i)] == i;
        if (!permutation) {
            // Written without fail() because no single line is at fault: the ring and the size may
            // disagree across two of them.
            if (error_)
                *error_ = name_ + ": " + std::string(1, static_cast<char>('x' + d)) +
                          "_ring must name every coordinate of its dimension once";
            return false;
        }
    }
    // Replaces the whole machine, so the assignments below must come after it.
    m_ = buildRegular(size_, bpSize_, ioNodes_, rings_, split_);
    m_.machineId = machineId_;
    for (int i = 0; i < 9; ++i) m_.images[i] = images_[i];
    m_.bootDelaySeconds = bootDelay_;
    // Gives all base partitions the common value; a later "bp <id> memory" line can still change a
    // single one.
    for (BP& bp : m_.bps) bp.memory = memory_;
    return true;
}

bool Parser::bpLine(const Line& l) {
    if (l.key.size() != 3) return fail(l, "bp wants: bp <id> <setting> = <value>");
    BP* bp = m_.findBP(l.key[1]);
    if (!bp) return fail(l, "no base partition \"" + l.key[1] + "\"");
    const std::string& a = l.key[2];
    if (a == "state") return intValue(l, 0, 99, bp->state);
    if (a == "sdb") return intValue(l, 0, 1, bp->sdb);
    if (a == "usable") return intValue(l, INT_MIN, INT_MAX, bp->usable);
    if (a == "memory") return intValue(l, 0, 99, bp->memory);
    // The range is wider than the 0 to 15 of the rings, so a base partition can be placed at
    // coordinates outside the machine.
    if (a == "location") return sizeValue(l, -16, 31, bp->loc);
    if (a == "id") {
        if (l.value.size() != 1) return fail(l, "id wants one word");
        // Object lines that follow must use the new id, since they look the base partition up by
        // name.
        bp->id = l.value[0];
        return true;
    }
    return fail(l, "unknown base-partition setting \"" + a + "\"");
}

bool Parser::nodeCardLine(const Line& l) {
    if (l.key.size() != 4)
        return fail(l, "nodecard wants: nodecard <bp> <node card> <setting> = <value>");
    NodeCard* nc = m_.findNodeCard(l.key[1], l.key[2]);
    if (!nc)
        return fail(l, "no node card \"" + l.key[2] + "\" in base partition \"" + l.key[1] + "\"");
    const std::string& a = l.key[3];
    if (a == "state") return intValue(l, 0, 99, nc->state);
    if (a == "sdb") return intValue(l, 0, 1, nc->sdb);
    if (a == "quarter") return intValue(l, 0, 4, nc->quarter);
    if (a == "ionodes") {
        int n = 0;
        if (!intValue(l, 0, 2, n)) return false;
        // Surplus I/O nodes are cut from the end and missing ones appended with an id made from
        // their position: a card with none, set to 2, gets J00 and J01. Nodes that stay keep their
        // ids.
        if (static_cast<int>(nc->ioNodes.size()) > n) nc->ioNodes.resize(static_cast<size_t>(n));
        while (static_cast<int>(nc->ioNodes.size()) < n) {
            char id[16];
            snprintf(id, sizeof id, "J%02d", static_cast<int>(nc->ioNodes.size()) % 100);
            nc->ioNodes.push_back(
                IONode{id, "10.255.255." + std::to_string(nc->ioNodes.size() + 1)});
        }
        return true;
    }
    return fail(l, "unknown node-card setting \"" + a + "\"");
}

// Accepts a state's name in lower case or a number from 0 to 99, so that values without a name can
// be described too. The answer is -1 for anything else.
int partitionState(const std::string& text) {
    for (int s = KS_PARTITION_FREE; s <= KS_PARTITION_NAV; ++s) {
        std::string name = enum_to_string(static_cast<ks_partition_state_t>(s));
        std::transform(name.begin(), name.end(), name.begin(), ::tolower);
        if (name == text) return s;
    }
    int v = -1;
    return toInt(text, 0, 99, v) ? v : -1;
}

bool Parser::partitionLine(const Line& l) {
    if (l.key.size() < 3) return fail(l, "partition wants: partition <id> <setting> = <value>");
    Partition* p = m_.findPartition(l.key[1]);
    if (!p) {
        // The first line that names an id creates the partition, so there is no separate
        // declaration. The pointer is used for this line only, as a later push_back may move the
        // elements.
        m_.partitions.push_back(Partition{});
        p = &m_.partitions.back();
        p->id = l.key[1];
    }
    const std::string& a = l.key[2];
    if (a == "switch" && l.key.size() == 4) {
        // Each pair is to-port then from-port: "3:0" connects to 3 from 0. The switch is added
        // only after all its pairs have been read, and a further "switch" line adds another entry.
        PartitionSwitch sw{l.key[3], {}};
        for (const std::string& pair : l.value) {
            const size_t colon = pair.find(':');
            int to = 0, from = 0;
            if (colon == std::string::npos || !toInt(pair.substr(0, colon), 0, 99, to) ||
                !toInt(pair.substr(colon + 1), 0, 99, from))
                return fail(l, "a switch's connections are to-port:from-port pairs");
            sw.connections.emplace_back(to, from);
        }
        p->switches.push_back(sw);
        return true;
    }
    if (l.key.size() != 3) return fail(l, "partition wants: partition <id> <setting> = <value>");
    // Lists replace what an earlier line gave. The texts are taken from rest, so they keep their
    // inner spaces.
    if (a == "bps")
        p->bps = l.value;
    else if (a == "users")
        p->users = l.value;
    else if (a == "description")
        p->description = l.rest;
    else if (a == "owner")
        p->owner = l.rest;
    else if (a == "options")
        p->options = l.rest;
    else if (a == "mloader")
        p->images[0] = l.rest;
    else if (a == "cnload")
        p->images[1] = l.rest;
    else if (a == "ioload")
        p->images[2] = l.rest;
    else if (a == "nodecards") {
        // Naming node cards is what makes a partition small. The list starts anew without I/O
        // nodes, so an "ionodes" line has to come after this one.
        p->small = true;
        p->nodeCards.clear();
        for (const std::string& id : l.value) p->nodeCards.push_back(PartitionNodeCard{id, {}});
    } else if (a == "ionodes") {
        for (const std::string& loc : l.value) {
            // The first dash divides the name: "N03-J01" is I/O node J01 on card N03, which must
            // already be among the partition's cards. Unlike the other lists, this one adds to
            // what is there.
            const size_t dash = loc.find('-');
            if (dash == std::string::npos)
                return fail(l, "an I/O node is given as <node card>-<I/O node>");
            auto nc = std::find_if(
                p->nodeCards.begin(), p->nodeCards.end(),
                [&](const PartitionNodeCard& c) { return c.id == loc.substr(0, dash); });
            if (nc == p->nodeCards.end())
                return fail(l, "I/O node " + loc + " is on no node card of the partition");
            nc->ioNodes.push_back(loc.substr(dash + 1));
        }
    } else if (a == "connection") {
        if (l.rest == "mesh")
            p->connection = KS_MESH;
        else if (l.rest == "torus")
            p->connection = KS_TORUS;
        else
            return fail(l, "connection wants mesh or torus");
    } else if (a == "state") {
        p->state = partitionState(l.rest);
        if (p->state < 0) return fail(l, "unknown partition state \"" + l.rest + "\"");
    } else {
        return fail(l, "unknown partition setting \"" + a + "\"");
    }
    return true;
}

bool Parser::jobLine(const Line& l) {
    if (l.key.size() != 3) return fail(l, "job wants: job <name> <setting> = <value>");
    Job* j = m_.findJob(l.key[1]);
    if (!j) {
        // As with partitions, the first mention creates the job, with an empty partition and zero
        // for both numbers.
        m_.jobs.push_back(Job{l.key[1], "", 0, 0});
        j = &m_.jobs.back();
    }
    const std::string& a = l.key[2];
    if (a == "partition") {
        j->partition = l.rest;
        return true;
    }
    if (a == "state") return intValue(l, 0, 99, j->state);
    if (a == "number") return intValue(l, INT_MIN, INT_MAX, j->number);
    return fail(l, "unknown job setting \"" + a + "\"");
}

bool Parser::faultLine(const Line& l) {
    const std::string& k = l.key[0];
    if (l.key.size() != 2) return fail(l, k + " wants: " + k + " <what> = <value>");
    if (k == "fail_data") {
        int code = 0;
        Fault f;
        // Data faults are keyed by a number, where the function faults below are keyed by a name
        // from kFunctions. In both, a later line for the same key replaces the earlier fault.
        if (!toInt(l.key[1], 0, INT_MAX, code) || !faultValue(l.value, f))
            return fail(l, "fail_data wants: fail_data <code> = <rc> [<count> [<after>]]");
        m_.dataFaults[code] = f;
        return true;
    }
    if (std::find(std::begin(kFunctions), std::end(kFunctions), l.key[1]) == std::end(kFunctions))
        return fail(l, "unknown bridge function \"" + l.key[1] + "\"");
    // The index operator creates the entry and intValue writes straight into it; on a bad value
    // the parse ends and the entry goes with the machine.
    if (k == "latency") return intValue(l, 0, INT_MAX, m_.latencyMillis[l.key[1]]);
    Fault f;
    if (!faultValue(l.value, f))
        return fail(l, "fail wants: fail <function> = <rc> [<count> [<after>]]");
    m_.faults[l.key[1]] = f;
    return true;
}

bool Parser::objectLine(const Line& l) {
    const std::string& k = l.key[0];
    if (k == "bp") return bpLine(l);
    if (k == "nodecard") return nodeCardLine(l);
    if (k == "partition") return partitionLine(l);
    if (k == "job") return jobLine(l);
    if (k == "fail" || k == "fail_data" || k == "latency") return faultLine(l);
    if ((k == "switch" || k == "wire") && l.key.size() == 3 && l.key[2] == "state") {
        // Switches and wires have just this one setting, so both kinds share the code through a
        // pointer to their state. It stays null when the id is not found.
        int* state = nullptr;
        if (k == "switch") {
            if (Switch* s = m_.findSwitch(l.key[1])) state = &s->state;
        } else if (Wire* w = m_.findWire(l.key[1])) {
            state = &w->state;
        }
        if (!state) return fail(l, "no " + k + " \"" + l.key[1] + "\"");
        return intValue(l, 0, 99, *state);
    }
    return fail(l, "unknown keyword \"" + k + "\"");
}

}  // namespace

bool parseDescription(const std::string& text, const std::string& name, Machine& out,
                      std::string* error) {
    Machine m;
    Parser parser(name, m, error);
    std::vector<Line> lines;
    if (!parser.read(text, lines)) return false;
    // Points into lines, which is complete by now and must not grow while these pointers are in
    // use.
    std::vector<const Line*> objects;
    for (const Line& l : lines) {
        bool handled = false;
        if (!parser.machineLine(l, handled)) return false;
        if (!handled) objects.push_back(&l);
    }
    // Has to stand between the two loops: it needs all machine-wide settings, and the object lines
    // need the parts it makes.
    if (!parser.build()) return false;
    for (const Line* l : objects)
        if (!parser.objectLine(*l)) return false;
    out = std::move(m);
    return true;
}

bool readDescription(const std::string& path, Machine& out, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        // The error text is optional here too; the path stands where parse errors put the
        // description's name.
        if (error) *error = path + ": cannot be read: " + strerror(errno);
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    // The path serves as the name in parse errors, which then read as path, line number and
    // message.
    return parseDescription(text.str(), path, out, error);
}

}  // namespace kssim
