/*
 * Turns short text descriptions into machine records and their encoded bytes. parseSimMachines
 * splits each line into words, looks up every key in one table of setters that fill a
 * SimMachineSpec, and stores a copy of that spec for each name the first word stands for.
 * fillSimMachine then carries a spec into a QwMachine, deriving the values left at -1 and building
 * the run policy, resources, adapters and processor layout. makeSimMachine, sendSimMachine and
 * encodeSimMachine stack on top of it, giving a record, a routed record and a byte string. The
 * table is the only state kept between calls, and it never changes once built.
 */
#include "peers/SimMachines.h"

#include <cerrno>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>

#include "model/QwAdapterManager.h"
#include "model/QwMachine.h"
#include "stream/Datum.h"
#include "stream/QwStream.h"

namespace qwpeers {

namespace {

// Bounds that keep a mistyped description from building absurd machines.
constexpr int kMaxRange = 100000;
constexpr size_t kMaxListItems = 10000;

// Decimal, or hexadecimal after 0x (a leading zero is no octal mark).
int baseOf(const std::string& text) {
    // The prefix is looked for after an optional sign, so "-0x10" is read in base 16 as -16, while
    // "010" is read in base 10 as 10.
    size_t at = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
    return text.compare(at, 2, "0x") == 0 || text.compare(at, 2, "0X") == 0 ? 16 : 10;
}

// Succeeds only when the whole text is one number: strtoll stops at the first character it can't
// use, so "12k" leaves end on the 'k' and is refused. On failure *out is untouched, which lets
// setters keep a field's earlier value.
bool toInt64(const std::string& text, int64_t* out) {
    if (text.empty()) return false;
    // strtoll reports overflow only through errno and never resets it, so a stale error from an
    // earlier call would otherwise reject a good number.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, baseOf(text));
    if (errno != 0 || *end != '\0') return false;
    *out = v;
    return true;
}

bool toInt(const std::string& text, int* out) {
    int64_t v = 0;
    if (!toInt64(text, &v) || v < INT32_MIN || v > INT32_MAX) return false;
    *out = static_cast<int>(v);
    return true;
}

bool toUint64(const std::string& text, uint64_t* out) {
    // strtoull accepts a minus sign and wraps the result, so "-1" would become
    // 18446744073709551615 instead of an error.
    if (text.empty() || text[0] == '-') return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, baseOf(text));
    if (errno != 0 || *end != '\0') return false;
    *out = v;
    return true;
}

// Follows strtod, so besides plain decimals it takes exponents such as "1e3", and the decimal
// point depends on the C locale in force.
bool toDouble(const std::string& text, double* out) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    if (errno != 0 || *end != '\0') return false;
    *out = v;
    return true;
}

// Keeps empty parts: "a,,b" gives "a", "", "b", and "a," gives "a", "". Empty text gives no parts
// at all rather than one empty part, which is how the list setters accept "classes=" as an empty
// list and still notice an empty item between two commas.
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    if (text.empty()) return parts;
    size_t start = 0;
    while (true) {
        size_t at = text.find(sep, start);
        parts.push_back(
            text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) break;
        start = at + 1;
    }
    return parts;
}

// The words of a line: blanks separate them; a double-quoted stretch keeps
// its blanks (the quotes are dropped).
bool words(const std::string& line, std::vector<std::string>* out, std::string* why) {
    std::string cur;
    // Tracked apart from cur because a word can be started and still be empty: a bare "" counts as
    // a word, while a run of blanks does not.
    bool inWord = false;
    bool quoted = false;
    for (char c : line) {
        if (quoted) {
            if (c == '"') {
                quoted = false;
            } else {
                cur += c;
            }
            continue;
        }
        // A quote may open in the middle of a word, so start="a b" comes out as the single word
        // start=a b. Quoted and unquoted stretches that touch are joined.
        if (c == '"') {
            quoted = true;
            // Carriage returns count as blanks below, so text with CRLF line ends reads the same
            // as text with plain newlines.
            inWord = true;
        } else if (c == ' ' || c == '\t' || c == '\r') {
            if (inWord) out->push_back(cur);
            cur.clear();
            inWord = false;
        } else {
            cur += c;
            inWord = true;
        }
    }
    if (quoted) {
        *why = "a quoted value is not closed";
        return false;
    }
    if (inWord) out->push_back(cur);
    return true;
}

// "node[01-04]" -> node01 .. node04; a name without a range is itself.
bool expandName(const std::string& pattern, std::vector<std::string>* names, std::string* why) {
    size_t open = pattern.find('[');
    if (open == std::string::npos) {
        names->push_back(pattern);
        return true;
    }
    // The dash is searched for from the bracket on, so a dash in the head, as in "rack-a[1-3]", is
    // not taken for the range separator. Only the first bracket is expanded; whatever follows its
    // closing bracket is copied to every name.
    size_t close = pattern.find(']', open);
    size_t dash = pattern.find('-', open);
    if (close == std::string::npos || dash == std::string::npos || dash > close) {
        *why = "a name range is written [first-last]";
        return false;
    }
    std::string a = pattern.substr(open + 1, dash - open - 1);
    std::string b = pattern.substr(dash + 1, close - dash - 1);
    int64_t first = 0;
    int64_t last = 0;
    // The digit checks come on top of toInt64 because that also accepts signs and 0x, which make
    // no sense in a name. With both ends known to be non-negative, last - first can't overflow,
    // and the limit allows at most kMaxRange names.
    if (!toInt64(a, &first) || !toInt64(b, &last) || first < 0 || last < first ||
        last - first >= kMaxRange || a.find_first_not_of("0123456789") != std::string::npos ||
        b.find_first_not_of("0123456789") != std::string::npos) {
        *why = "the name range \"" + pattern.substr(open, close - open + 1) + "\" is not valid";
        return false;
    }
    // Padding depends on the first number alone: [08-10] has width 2 and gives 08, 09, 10, while
    // [8-10] has width 0 and gives 8, 9, 10. A lone "0" asks for no padding. Numbers longer than
    // the width are left whole.
    size_t width = a.size() > 1 && a[0] == '0' ? a.size() : 0;
    std::string head = pattern.substr(0, open);
    std::string tail = pattern.substr(close + 1);
    for (int64_t n = first; n <= last; ++n) {
        std::string number = std::to_string(n);
        if (number.size() < width) number.insert(0, width - number.size(), '0');
        names->push_back(head + number + tail);
    }
    return true;
}

using Setter = std::function<bool(SimMachineSpec&, const std::string&)>;

// Builds a setter for an integer field of either width. The value is read as 64 bits and
// range-checked before the cast when the field has 4 bytes, so 3000000000 is refused for cpus but
// accepted for memory. A refused value leaves the field as it was.
template <class T>
Setter intKey(T SimMachineSpec::*field) {
    return [field](SimMachineSpec& m, const std::string& v) {
        int64_t x = 0;
        if (!toInt64(v, &x)) return false;
        if constexpr (sizeof(T) == 4) {
            if (x < INT32_MIN || x > INT32_MAX) return false;
        }
        m.*field = static_cast<T>(x);
        return true;
    };
}

Setter doubleKey(double SimMachineSpec::*field) {
    return [field](SimMachineSpec& m, const std::string& v) { return toDouble(v, &(m.*field)); };
}

Setter textKey(std::string SimMachineSpec::*field) {
    return [field](SimMachineSpec& m, const std::string& v) {
        m.*field = v;
        return true;
    };
}

// Like the other list setters, it clears the list first, so repeating a key on a line replaces the
// earlier list instead of adding to it. Omitted trailing parts keep the struct defaults: "small:4"
// means max 4, state 0, inuse 0. A part that is written but empty, as in "small:", is an error. A
// failure can leave the list half filled, which is harmless to the parser because it then drops
// the whole spec.
bool setClasses(SimMachineSpec& m, const std::string& v) {
    m.classes.clear();
    for (const std::string& item : split(v, ',')) {
        std::vector<std::string> p = split(item, ':');
        if (p.empty() || p.size() > 4 || p[0].empty() || m.classes.size() >= kMaxListItems)
            return false;
        SimClassSpec c;
        c.name = p[0];
        if (p.size() > 1 && !toInt(p[1], &c.max)) return false;
        if (p.size() > 2 && !toInt(p[2], &c.state)) return false;
        if (p.size() > 3 && !toInt(p[3], &c.inuse)) return false;
        m.classes.push_back(c);
    }
    return true;
}

// Unlike a class, a resource must state its amount. The third part is a fixed word, so anything
// but "ALL" there is an error rather than being ignored.
bool setResources(SimMachineSpec& m, const std::string& v) {
    m.resources.clear();
    for (const std::string& item : split(v, ',')) {
        std::vector<std::string> p = split(item, ':');
        if (p.size() < 2 || p.size() > 3 || p[0].empty() || m.resources.size() >= kMaxListItems)
            return false;
        SimResourceSpec r;
        r.name = p[0];
        if (!toUint64(p[1], &r.amount)) return false;
        if (p.size() == 3) {
            if (p[2] != "ALL") return false;
            r.all = true;
        }
        m.resources.push_back(r);
    }
    return true;
}

bool setAdapters(SimMachineSpec& m, const std::string& v) {
    m.adapters.clear();
    for (const std::string& item : split(v, ',')) {
        // Parts are separated by slashes here. For "sw0/switch/7/16" the type sets both isSwitch
        // and networkType, the network id is 7 and windows is 16.
        std::vector<std::string> p = split(item, '/');
        if (p.empty() || p.size() > 4 || p[0].empty() || m.adapters.size() >= kMaxListItems)
            return false;
        SimAdapterSpec a;
        a.name = p[0];
        if (p.size() > 1) {
            if (p[1] == "switch") {
                a.isSwitch = true;
                a.networkType = "switch";
            } else if (!p[1].empty()) {
                // An empty type keeps the default, so "eth0//7" is an ethernet adapter on network
                // 7.
                a.networkType = p[1];
            }
        }
        if (p.size() > 2 && !toUint64(p[2], &a.networkId)) return false;
        if (p.size() > 3 && !toInt(p[3], &a.windows)) return false;
        m.adapters.push_back(a);
    }
    return true;
}

// Any text is a valid feature, so only the number of items can make this fail, and it is checked
// after the split.
bool setFeatures(SimMachineSpec& m, const std::string& v) {
    m.features = split(v, ',');
    return m.features.size() <= kMaxListItems;
}

bool setPools(SimMachineSpec& m, const std::string& v) {
    m.pools.clear();
    for (const std::string& item : split(v, ',')) {
        int p = 0;
        if (!toInt(item, &p) || m.pools.size() >= kMaxListItems) return false;
        m.pools.push_back(p);
    }
    return true;
}

// The id is not compared with the number of modules, since mcms may come later on the same line.
// topologyOf matches the two up and passes over ids that belong to no module.
bool setMcmAdapters(SimMachineSpec& m, const std::string& v) {
    m.mcmAdapters.clear();
    for (const std::string& item : split(v, ',')) {
        std::vector<std::string> p = split(item, ':');
        int id = 0;
        if (p.size() != 2 || p[1].empty() || !toInt(p[0], &id) ||
            m.mcmAdapters.size() >= kMaxListItems)
            return false;
        m.mcmAdapters.emplace_back(id, p[1]);
    }
    return true;
}

// The processors the spec reports: none unless threads or mcms are given.
ProcessorTopology topologyOf(const SimMachineSpec& spec) {
    ProcessorTopology t;
    // Capped so that the highest CPU number set in a BitArray is kMaxCpu. A zero or negative count
    // ends in the empty topology below.
    const int cpus = spec.cpus > 0 ? std::min(spec.cpus, processor_wire::kMaxCpu + 1) : 0;
    if ((spec.threads <= 0 && spec.mcms <= 0) || cpus == 0) return t;
    for (int c = 0; c < cpus; ++c) t.cpus.set(c);
    // When only mcms is given, each CPU is a core of its own.
    const int threads = spec.threads > 0 ? spec.threads : 1;
    // With 6 CPUs and 4 threads the cores are {0,1,2,3} and {4,5}; the second bound in the inner
    // loop cuts the last one short.
    for (int c = 0; c < cpus; c += threads) {
        BitArray core;
        for (int k = c; k < c + threads && k < cpus; ++k) core.set(k);
        t.cores.push_back(core);
    }
    // No more modules than CPUs, so that none comes out empty. A negative count simply gives no
    // modules.
    const int mcms = std::min(spec.mcms, cpus);
    for (int i = 0; i < mcms; ++i) {
        ProcessorTopology::Mcm m;
        m.id = i;
        // Each module starts where the one before it ends, so every CPU falls in exactly one, and
        // sizes differ by at most one. For 10 CPUs in 4 modules the bounds are 0, 2, 5, 7, 10,
        // giving sizes 2, 3, 2, 3.
        const int from = i * cpus / mcms;
        const int to = (i + 1) * cpus / mcms;
        for (int c = from; c < to; ++c) m.cpus.set(c);
        for (const auto& [id, name] : spec.mcmAdapters)
            if (id == i) m.adapters.push_back(string(name));
        t.mcms.push_back(m);
    }
    return t;
}

// Takes a word or a plain number; a number is stored as given and reaches the record through the
// cast in fillSimMachine.
bool setHeartbeat(SimMachineSpec& m, const std::string& v) {
    if (v == "unknown") {
        m.heartbeat = 0;
    } else if (v == "up") {
        m.heartbeat = 1;
    } else if (v == "down") {
        m.heartbeat = 2;
    } else {
        return toInt(v, &m.heartbeat);
    }
    return true;
}

// Built on the first call and shared afterwards. A new spec field needs an entry here to be
// settable from text, and a line in fillSimMachine to reach the record.
const std::map<std::string, Setter>& simMachineKeys() {
    static const std::map<std::string, Setter> keys = {
        {"arch", textKey(&SimMachineSpec::arch)},
        {"opsys", textKey(&SimMachineSpec::opsys)},
        {"cpus", intKey(&SimMachineSpec::cpus)},
        {"memory", intKey(&SimMachineSpec::memoryMb)},
        {"total_memory", intKey(&SimMachineSpec::totalMemoryMb)},
        {"free_memory", intKey(&SimMachineSpec::freeMemoryMb)},
        {"swap", intKey(&SimMachineSpec::swapKb)},
        {"disk", intKey(&SimMachineSpec::diskKb)},
        {"tmp", intKey(&SimMachineSpec::tmpKb)},
        {"large_page_size", intKey(&SimMachineSpec::largePageSize)},
        {"large_page_count", intKey(&SimMachineSpec::largePageCount)},
        {"large_page_free", intKey(&SimMachineSpec::largePageFree)},
        {"load", doubleKey(&SimMachineSpec::load)},
        {"speed", doubleKey(&SimMachineSpec::speed)},
        {"state", textKey(&SimMachineSpec::state)},
        {"config_time", intKey(&SimMachineSpec::configTime)},
        {"microsec", intKey(&SimMachineSpec::microsec)},
        {"running", intKey(&SimMachineSpec::running)},
        {"entered", intKey(&SimMachineSpec::enteredState)},
        {"keyboard_idle", intKey(&SimMachineSpec::keyboardIdle)},
        {"custom_metric", intKey(&SimMachineSpec::customMetric)},
        {"heartbeat", setHeartbeat},
        {"smt", intKey(&SimMachineSpec::smt)},
        {"rset", intKey(&SimMachineSpec::rset)},
        {"consumable_cpus", intKey(&SimMachineSpec::consumableCpus)},
        {"threads", intKey(&SimMachineSpec::threads)},
        {"mcms", intKey(&SimMachineSpec::mcms)},
        {"mcm_adapters", setMcmAdapters},
        {"master_node_exclusive", intKey(&SimMachineSpec::masterNodeExclusive)},
        {"max_starters", intKey(&SimMachineSpec::maxStarters)},
        {"max_dstg_starters", intKey(&SimMachineSpec::maxDstgStarters)},
        {"max_tasks", intKey(&SimMachineSpec::maxTasks)},
        {"start", textKey(&SimMachineSpec::start)},
        {"mode", textKey(&SimMachineSpec::mode)},
        {"features", setFeatures},
        {"pools", setPools},
        {"classes", setClasses},
        {"resources", setResources},
        {"adapters", setAdapters},
    };
    return keys;
}

// Returns a new adapter that the caller must take over; fillSimMachine appends it to the machine's
// list. The ready flag matters only for switch adapters, and since setAdapters never touches it,
// it stays 1 for machines read from text.
QwAdapter* makeAdapter(const SimAdapterSpec& a) {
    if (!a.isSwitch) {
        auto* plain = new QwAdapter(string(a.name), string(a.networkType));
        plain->setNetworkId(a.networkId);
        return plain;
    }
    auto* sw = new QwSwitchAdapter(string(a.name), a.networkId, a.windows);
    sw->setReady(a.ready);
    sw->setNetworkType(string(a.networkType));
    return sw;
}

}  // namespace

bool parseSimMachines(const std::string& text, std::vector<SimMachineSpec>* out,
                      std::string* error) {
    const auto& keys = simMachineKeys();
    int lineNo = 0;
    size_t start = 0;
    // The bound includes text.size() so that a last line without a newline is still read, and the
    // step to size() + 1 is what ends the loop. Empty text is one blank line and succeeds with no
    // machines.
    while (start <= text.size()) {
        size_t nl = text.find('\n', start);
        std::string line =
            text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        start = nl == std::string::npos ? text.size() + 1 : nl + 1;
        // Counted before blank and comment lines are skipped, so the number in an error matches
        // the line in the text.
        ++lineNo;
        auto fail = [&](const std::string& why) {
            if (error) *error = "line " + std::to_string(lineNo) + ": " + why;
            return false;
        };
        std::vector<std::string> w;
        std::string why;
        if (!words(line, &w, &why)) return fail(why);
        if (w.empty() || w[0][0] == '#') continue;
        // A fresh spec for each line: nothing set for one machine carries over to the next.
        SimMachineSpec spec;
        for (size_t i = 1; i < w.size(); ++i) {
            // The first '=' separates key from value, so a value may itself contain '='
            // characters. Keys apply from left to right, and a repeated one overrides the earlier.
            size_t eq = w[i].find('=');
            if (eq == std::string::npos || eq == 0)
                return fail("\"" + w[i] + "\" is not key=value");
            std::string key = w[i].substr(0, eq);
            auto it = keys.find(key);
            if (it == keys.end()) return fail("\"" + key + "\" is not a machine key");
            if (!it->second(spec, w[i].substr(eq + 1)))
                return fail("\"" + w[i].substr(eq + 1) + "\" is not a value of " + key);
        }
        std::vector<std::string> names;
        // Names are expanded only after every key has been accepted, so a line in error adds no
        // machine. Results are appended to *out, which is never cleared here.
        if (!expandName(w[0], &names, &why)) return fail(why);
        for (const std::string& n : names) {
            spec.name = n;
            out->push_back(spec);
        }
    }
    return true;
}

// Can be called again on the same record: the class, resource and adapter lists are emptied before
// they are filled, so they don't pile up.
void fillSimMachine(const SimMachineSpec& spec, QwMachine& m) {
    m.setName(string(spec.name));
    m.set_architecture(string(spec.arch));
    m.set_opsys(string(spec.opsys));
    m.set_cpus(spec.cpus);
    m.set_real_memory(spec.memoryMb);
    // Negative means not given, so an explicit 0 is kept. With memory=16384 and neither key set,
    // the total is 16384 and the free memory 8192.
    m.set_total_real_memory(spec.totalMemoryMb >= 0 ? spec.totalMemoryMb : spec.memoryMb);
    m.set_free_real_memory(spec.freeMemoryMb >= 0 ? spec.freeMemoryMb : spec.memoryMb / 2);
    m.set_swap_space(spec.swapKb);
    m.set_disk(spec.diskKb);
    m.set_tmp(spec.tmpKb);
    m.set_large_page_size(spec.largePageSize);
    m.set_large_page_count(spec.largePageCount);
    m.set_large_page_free(spec.largePageFree);
    m.set_load_average(spec.load);
    m.set_machine_speed(spec.speed);
    m.set_startd_state(string(spec.state));
    m.set_startd_configtime(spec.configTime);
    m.set_startd_microsec_time(spec.microsec);
    m.set_startd_running(spec.running);
    m.set_startd_enteredstate(spec.enteredState);
    m.set_keyboard_idle(spec.keyboardIdle);
    m.set_custom_metric(spec.customMetric);
    m.setMachineHeartbeatStatusValue(static_cast<HeartbeatStatus_t>(spec.heartbeat));
    m.set_smt_state(spec.smt);
    m.set_rset_support_type(spec.rset);
    m.setConsumableCpusEnabled(spec.consumableCpus != 0);
    m.setProcessorTopology(topologyOf(spec));
    m.set_master_node_exclusive(spec.masterNodeExclusive);
    std::vector<string> features;
    for (const std::string& f : spec.features) features.push_back(string(f));
    m.set_features(features);
    m.set_pools(spec.pools);

    QwRunpolicy& policy = m.ensureRunpolicy();
    // Adds up the class maxima for the starters limit below: small:4,large:1 gives 5, unless
    // max_starters is set to 0 or more.
    int sum = 0;
    policy.classes().clear();
    for (const SimClassSpec& c : spec.classes) {
        policy.classes().append(new QwRunclass(string(c.name), c.max, c.state, c.inuse));
        sum += c.max;
    }
    policy.set_max_starters(spec.maxStarters >= 0 ? spec.maxStarters : sum);
    policy.set_max_dstg_starters(spec.maxDstgStarters);
    policy.set_max_tasks_per_machine(spec.maxTasks);
    policy.set_machine_mode(string(spec.mode));
    policy.set_start(string(spec.start));

    m.resources().clear();
    for (const SimResourceSpec& r : spec.resources) {
        m.resources().append(new QwResource(string(r.name), r.amount, r.all ? QwResource::ALL : 0));
    }
    m.adapters().clear();
    for (const SimAdapterSpec& a : spec.adapters) m.adapters().append(makeAdapter(a));
}

QwMachine* makeSimMachine(const SimMachineSpec& spec) {
    auto* m = new QwMachine;
    fillSimMachine(spec, *m);
    return m;
}

int sendSimMachine(QwStream& s, const SimMachineSpec& spec) {
    QwMachine* m = makeSimMachine(spec);
    // The record starts without a reference, so one is held while it is routed. Nothing else here
    // disposes of the record, so a new return path must still reach rel_ref.
    m->get_ref("qwpeers::sendSimMachine");
    int ok = m->route(s);
    m->rel_ref("qwpeers::sendSimMachine");
    return ok;
}

std::string encodeSimMachine(const SimMachineSpec& spec) {
    // Declared outside the inner block because the stream writes into it and must be closed before
    // the bytes are read.
    datum buffer;
    int ok = 0;
    {
        QwStream s(&buffer, XDR_ENCODE);
        ok = sendSimMachine(s, spec);
    }  // closing the stream ends the record
    std::string bytes;
    // The bytes are copied out before the buffer is freed. If routing fails the result is an empty
    // string, which is how a caller can tell.
    if (ok && buffer.data) bytes.assign(buffer.data, static_cast<size_t>(buffer.size));
    free(buffer.data);
    return bytes;
}

}  // namespace qwpeers
