/*
 * Turns the text of a job command file into a Job with its steps, or into one message with the
 * reason it was refused. parse joins continued lines and sorts the assignments into sections, the
 * job section first and then one per step line, before it hands the finished list to Builder.
 * Builder reads the data-staging keywords, makes one Step per step section by walking the keyword
 * table, and puts a lone step between staging steps when they are asked for. The value readers
 * know nothing of jobs: they return false on bad input, and Builder adds the line and keyword. The
 * first fault ends the work.
 */
#include "api/JobCommandFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "config/AsciiLower.h"
#include "config/Expression.h"
#include "model/Job.h"
#include "model/Node.h"
#include "model/QwResourceReq.h"
#include "model/Step.h"
#include "model/Task.h"

extern char** environ;

namespace {

// One "keyword = value" line as read.
struct Assignment {
    // Trimmed text after the first "=" of the line, so it may hold further "=" signs and may be
    // empty.
    std::string value;
    // The first physical line of a continued assignment, so a fault points at where it starts.
    int line = 0;
};

// The job section (index 0) or one step.
struct Section {
    // For the job section this matters only when the file has no step lines: the section is then
    // the single step and is called "step0".
    std::string name;
    int line = 0;
    // One assignment at most per keyword, since parse refuses a repeat. The order of the lines is
    // lost, so nothing in Builder may depend on it.
    std::map<std::string, Assignment> values;  // by keyword in lower case
};

// A fault: the reason, and where.
struct ParseFault {
    // 0 leaves the line number out of the message, just as an empty keyword leaves out the
    // keyword.
    int line = 0;
    std::string keyword;
    std::string reason;
};

// Changes ASCII letters only, whatever the locale, and keeps the length; parse relies on the
// latter to cut a step line at the same offset as its lowered first word.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string trim(const std::string& s) {
    // Only blanks and tabs count, so parse has to drop a carriage return itself before it trims.
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

bool nameChars(const std::string& s, bool firstLetter) {
    // An empty name is refused, which also makes s[0] below valid. Without firstLetter a name may
    // begin with a digit, "-" or ".", as in "4a.b".
    if (s.empty() || s.size() > 255) return false;
    if (firstLetter && !(isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
    // The cast matters because isalnum is undefined for a negative char, which a byte above 127
    // can be.
    for (char c : s)
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'))
            return false;
    return true;
}

// Step names are variables of dependency expressions.
bool stepName(const std::string& s) {
    // Tighter than nameChars: "-" and "." are refused too, so "post-run" is a valid class but not
    // a valid step name.
    if (s.empty() || s.size() > 255) return false;
    if (!(isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
    for (char c : s)
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
    return true;
}

// ---- values

bool readInt(const std::string& v, int64_t lo, int64_t hi, int64_t* out) {
    // Without this test an empty string would pass as 0, because strtoll reports neither an error
    // nor leftover text for it.
    if (v.empty()) return false;
    // strtoll sets errno on overflow but never clears it, so an old error would otherwise refuse a
    // good number.
    errno = 0;
    char* end = nullptr;
    long long n = strtoll(v.c_str(), &end, 10);
    // Any character left after the digits refuses the whole value, so "12x" is not 12. The
    // caller's variable is untouched on failure.
    if (errno || *end || n < lo || n > hi) return false;
    *out = n;
    return true;
}

bool readYesNo(const std::string& v, bool* out) {
    std::string l = lower(v);
    if (l == "yes" || l == "true") return *out = true, true;
    if (l == "no" || l == "false") return *out = false, true;
    return false;
}

// "unlimited", seconds, or [[[D+]HH:]MM:]SS.
bool readTime(const std::string& v, int64_t* out) {
    // -1 means unlimited in all the limit readers; no number can produce it, since negative
    // numbers are refused.
    if (lower(v) == "unlimited") return *out = -1, true;
    int64_t days = 0;
    std::string rest = v;
    size_t plus = v.find('+');
    // The part before "+" is a count of days. What follows must then be a full HH:MM:SS, which is
    // checked once the parts are counted.
    if (plus != std::string::npos) {
        if (!readInt(v.substr(0, plus), 0, 100000, &days)) return false;
        rest = v.substr(plus + 1);
    }
    std::vector<int64_t> parts;
    size_t start = 0;
    // Splits at the colons, most significant part first. An empty part, as in "1::30" or a
    // trailing colon, fails in readInt.
    for (;;) {
        size_t colon = rest.find(':', start);
        int64_t n = 0;
        if (!readInt(
                rest.substr(start, colon == std::string::npos ? std::string::npos : colon - start),
                0, INT32_MAX, &n))
            return false;
        parts.push_back(n);
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    if (parts.size() > 3 || (plus != std::string::npos && parts.size() != 3)) return false;
    if (parts.size() > 1) {
        // Only the parts after the first are held below 60, so "90:00" is a valid 5400 seconds and
        // "100:00:00" a valid 360000.
        for (size_t i = 1; i < parts.size(); ++i)
            if (parts[i] > 59) return false;
    }
    int64_t seconds = 0;
    // Each step moves the earlier parts up by a factor of 60. For "1+02:03:04" it gives 2, 123 and
    // 7384, and the day then adds 86400 for a total of 93784. With parts and days bounded above,
    // int64_t cannot overflow.
    for (int64_t p : parts) seconds = seconds * 60 + p;
    seconds += days * 86400;
    *out = seconds;
    return true;
}

// "unlimited", or a count of bytes with an optional unit: b, kb, mb, gb, tb (or k, m, g, t).
bool readSize(const std::string& v, int64_t* out) {
    if (lower(v) == "unlimited") return *out = -1, true;
    size_t digits = 0;
    while (digits < v.size() && isdigit(static_cast<unsigned char>(v[digits]))) ++digits;
    // Eighteen digits always fit in an int64_t, so the strtoll below needs no check for overflow.
    if (digits == 0 || digits > 18) return false;
    int64_t n = strtoll(v.substr(0, digits).c_str(), nullptr, 10);
    // The unit is trimmed and lowered, so "512mb", "512 MB" and "512m" all give 512 << 20, or
    // 536870912.
    std::string unit = lower(trim(v.substr(digits)));
    int shift = 0;
    if (unit.empty() || unit == "b")
        shift = 0;
    else if (unit == "k" || unit == "kb")
        shift = 10;
    else if (unit == "m" || unit == "mb")
        shift = 20;
    else if (unit == "g" || unit == "gb")
        shift = 30;
    else if (unit == "t" || unit == "tb")
        shift = 40;
    else
        return false;
    // Tests before shifting, because the overflow could not be detected afterwards. With "tb" the
    // largest count that passes is 8388607.
    if (shift && n > (INT64_MAX >> shift)) return false;
    *out = n << shift;
    return true;
}

// "YYYY-MM-DD HH:MM[:SS]" in local time.
bool readDate(const std::string& v, int64_t* out) {
    struct tm t {};
    // The form with seconds is tried first; *end must be the final NUL, so text after the date
    // refuses it.
    const char* end = strptime(v.c_str(), "%Y-%m-%d %H:%M:%S", &t);
    if (!end || *end) {
        // A failed strptime may have filled some fields already, so the second attempt starts from
        // a cleared struct.
        t = {};
        end = strptime(v.c_str(), "%Y-%m-%d %H:%M", &t);
        if (!end || *end) return false;
    }
    // A negative value lets mktime work out whether daylight saving applies on that date; the 0
    // left by strptime would claim that it does not.
    t.tm_isdst = -1;
    time_t when = mktime(&t);
    // mktime reports failure as -1, which is also the second before the epoch, so that one moment
    // is refused as well.
    if (when == static_cast<time_t>(-1)) return false;
    *out = when;
    return true;
}

// Names separated by blanks, each a name of nameChars, at most max; kind
// names them in the reasons ("user", "host"). accept may refuse a name
// (with its reason) before it is kept.
bool readNameList(const std::string& v, const char* kind, size_t max,
                  const std::function<bool(const std::string&, std::string*)>& accept,
                  std::vector<std::string>* out, std::string* why) {
    size_t i = 0;
    while ((i = v.find_first_not_of(" \t", i)) != std::string::npos) {
        const size_t end = v.find_first_of(" \t", i);
        const std::string name =
            v.substr(i, end == std::string::npos ? std::string::npos : end - i);
        if (!nameChars(name, false)) {
            *why = "\"" + name + "\" is not a " + kind + " name";
            return false;
        }
        // Asked before the name is stored, so a refused name never reaches out. accept fills in
        // why itself.
        if (accept && !accept(name, why)) return false;
        // Tested before the push, so a list of exactly max names passes and the next name is
        // refused.
        if (out->size() == max) {
            *why = "more than " + std::to_string(max) + " " + kind + "s";
            return false;
        }
        out->push_back(name);
        // When this was the last name, end is npos; the next search from npos finds nothing and
        // the loop stops.
        i = end;
    }
    if (out->empty()) {
        *why = std::string("no ") + kind + " is named";
        return false;
    }
    return true;
}

// The users of a Kestrane step's partition: names separated by blanks,
// "ALL" among them standing for every user; at most 64.
bool readUserList(const std::string& v, std::vector<std::string>* out, std::string* why) {
    // No accept function is given, so a user named twice is kept twice, and "ALL" is stored like
    // any other name.
    return readNameList(v, "user", 64, nullptr, out, why);
}

// Host names separated by blanks, each once: the step runs one node on
// each, in the order given.
bool readHostList(const std::string& v, std::vector<std::string>* out, std::string* why) {
    // Host names are not case sensitive: one machine, one node. A set keeps
    // the check linear in a long list.
    std::set<std::string> seen;
    // The set holds the lowered name while the list keeps the spelling of the file, so "NodeA
    // nodea" is refused and the message shows the second spelling.
    auto once = [&seen](const std::string& name, std::string* reason) {
        if (seen.insert(ascii_lower(name)).second) return true;
        *reason = "host " + name + " is named twice (one node runs on each host)";
        return false;
    };
    return readNameList(v, "host", 100000, once, out, why);
}

// NAME(AMOUNT) NAME(AMOUNT) ...
bool readResources(const std::string& v, std::vector<std::pair<std::string, int64_t>>* out,
                   std::string* why) {
    std::string rest = trim(v);
    while (!rest.empty()) {
        size_t open = rest.find('(');
        size_t close = rest.find(')');
        // The third test catches a ")" that comes before the "(", which would otherwise make the
        // length of the amount wrap around.
        if (open == std::string::npos || close == std::string::npos || close < open) {
            *why = "\"" + rest + "\" is not NAME(AMOUNT)";
            return false;
        }
        std::string name = trim(rest.substr(0, open));
        std::string amount = trim(rest.substr(open + 1, close - open - 1));
        int64_t n = 0;
        if (!nameChars(name, true)) {
            *why = "\"" + name + "\" is no resource name";
            return false;
        }
        if (!readInt(amount, 0, INT64_MAX, &n)) {
            *why = "the amount \"" + amount + "\" of " + name + " is not a number";
            return false;
        }
        // Names are compared with their case, so "disk(1) Disk(2)" gives two resources while
        // "disk(1) disk(2)" is refused.
        for (auto& r : *out)
            if (r.first == name) {
                *why = name + " is given twice";
                return false;
            }
        out->emplace_back(name, n);
        rest = rest.substr(close + 1);
        // Commas are skipped like blanks, so "disk(3), gpu(1)" gives the pairs disk 3 and gpu 1.
        size_t next = rest.find_first_not_of(" \t,");
        rest = next == std::string::npos ? "" : rest.substr(next);
    }
    if (out->empty()) {
        *why = "no resource is named";
        return false;
    }
    return true;
}

// The names an expression reads: every variable is looked up once, since
// undefined operands decide nothing and so cut no operand short.
struct NameCollector : ExprVariables {
    std::set<std::string> names;
    bool lookup(std::string_view name, ExprValue& out) override {
        names.insert(std::string(name));
        out = ExprValue::undefined();
        return true;
    }
};

// Checks the syntax of an expression and, when names is not null, also gathers the variables it
// reads. The value itself is thrown away: it is kept as text by the caller.
bool checkExpression(const std::string& v, std::string* why, std::set<std::string>* names) {
    ExprError err;
    ExprPtr e = scan_expr(v, &err);
    if (!e) {
        *why = "bad expression: " + err.describe();
        return false;
    }
    if (e->isStatement()) {
        *why = "an expression, not a statement \"NAME = ...\", is expected";
        return false;
    }
    if (names) {
        NameCollector c;
        ExprVariables* list[] = {&c};
        // Evaluated only for its side effect: each lookup drops the variable's name into the
        // collector.
        e->evaluate(ExprSources(list, 1));
        *names = c.names;
    }
    return true;
}

// ---- the keywords

// The names and class of a job's data-staging steps.
const char* const kDstgInName = "dstg_in";
const char* const kDstgOutName = "dstg_out";
const char* const kDstgClass = "data_stage";

// The kind decides who reads a value. readValue parses INT and YESNO, checks CHOICE and NAME, and
// lets TEXT through; the limit kinds go to setLimit; SPECIAL values are parsed where they are
// applied; STAGING is left out of the steps altogether.
enum class Kind {
    TEXT,
    PATH,
    NAME,
    INT,
    YESNO,
    TIME_LIMIT,
    SIZE_LIMIT,
    COUNT_LIMIT,
    CHOICE,
    SPECIAL,
    STAGING  // the job section's data-staging keywords, read by the staging builder
};

struct Keyword {
    const char* name;
    Kind kind;
    // The inclusive range of an INT keyword; the other kinds leave lo and hi at 0.
    int64_t lo = 0;
    int64_t hi = 0;
    // In lower case, since choiceIndex lowers only the value of the file. The position of a choice
    // is its meaning: the apply methods work with the index, and some store it unchanged, so
    // choices may be added at the end but not reordered.
    std::vector<const char*> choices = {};
};

const std::vector<Keyword>& keywords() {
    // The order of the table is the order in which buildStep applies keywords, and so decides
    // which of several faults is reported. job_type stands before nodes, host_list and
    // tasks_per_node, so a misspelt type is reported before a rule that rests on it. Built once
    // and never changed, which keeps the pointers from findKeyword valid.
    static const std::vector<Keyword> k = {
        {"executable", Kind::PATH},
        {"arguments", Kind::TEXT},
        {"initialdir", Kind::PATH},
        {"input", Kind::PATH},
        {"output", Kind::PATH},
        {"error", Kind::PATH},
        {"shell", Kind::PATH},
        {"environment", Kind::SPECIAL},
        {"class", Kind::NAME},
        {"group", Kind::NAME},
        {"account_no", Kind::TEXT},
        {"comment", Kind::TEXT},
        {"job_type", Kind::CHOICE, 0, 0, {"serial", "parallel", "kestrane"}},
        {"nodes", Kind::SPECIAL},
        {"host_list", Kind::SPECIAL},
        {"tasks_per_node", Kind::INT, 1, 100000},
        {"resources", Kind::SPECIAL},
        {"node_resources", Kind::SPECIAL},
        {"requirements", Kind::SPECIAL},
        {"preferences", Kind::SPECIAL},
        {"node_usage", Kind::CHOICE, 0, 0, {"shared", "not_shared", "slice_not_shared"}},
        {"image_size", Kind::SPECIAL},
        {"dependency", Kind::SPECIAL},
        {"hold", Kind::CHOICE, 0, 0, {"user", "system", "usersys"}},
        {"startdate", Kind::SPECIAL},
        {"user_priority", Kind::INT, 0, 100},
        {"checkpoint", Kind::YESNO},
        {"restart", Kind::YESNO},
        {"restart_on_same_nodes", Kind::YESNO},
        {"notification", Kind::CHOICE, 0, 0, {"always", "error", "start", "never", "complete"}},
        {"notify_user", Kind::TEXT},
        {"cluster_option", Kind::CHOICE, 0, 0, {"none", "scale_across"}},
        {"coschedule", Kind::YESNO},
        {"core_limit", Kind::SIZE_LIMIT},
        {"cpu_limit", Kind::TIME_LIMIT},
        {"data_limit", Kind::SIZE_LIMIT},
        {"nproc_limit", Kind::COUNT_LIMIT},
        {"locks_limit", Kind::COUNT_LIMIT},
        {"file_limit", Kind::SIZE_LIMIT},
        {"rss_limit", Kind::SIZE_LIMIT},
        {"stack_limit", Kind::SIZE_LIMIT},
        {"ckpt_time_limit", Kind::TIME_LIMIT},
        {"job_cpu_limit", Kind::TIME_LIMIT},
        {"wall_clock_limit", Kind::TIME_LIMIT},
        {"ks_size", Kind::INT, 1, 1000000},
        {"ks_shape", Kind::SPECIAL},
        {"ks_connection", Kind::CHOICE, 0, 0, {"mesh", "torus", "prefer_torus"}},
        {"ks_partition", Kind::NAME},
        {"ks_rotate", Kind::YESNO},
        {"ks_requirements", Kind::SPECIAL},
        {"dstg_in_script", Kind::STAGING},
        {"dstg_in_wall_clock_limit", Kind::STAGING},
        {"dstg_out_script", Kind::STAGING},
        {"dstg_out_wall_clock_limit", Kind::STAGING},
        {"dstg_node", Kind::STAGING, 0, 0, {"any", "master", "all"}},
        {"dstg_resources", Kind::STAGING},
        {"ks_partition_type",
         Kind::CHOICE,
         0,
         0,
         {"hpc", "htc_smp", "htc_dual", "htc_vn", "htc_linux_smp"}},
        {"ks_user_list", Kind::SPECIAL},
    };
    return k;
}

// Compares exactly, so the caller has to lower the name first. Null means an unknown keyword;
// where Builder dereferences the result at once, the name is a literal that stands in the table.
const Keyword* findKeyword(const std::string& name) {
    for (const Keyword& k : keywords())
        if (name == k.name) return &k;
    return nullptr;
}

// -1 when no choice fits; the callers turn that into a message with choiceList.
int choiceIndex(const Keyword& k, const std::string& v) {
    std::string l = lower(v);
    for (size_t i = 0; i < k.choices.size(); ++i)
        if (l == k.choices[i]) return static_cast<int>(i);
    return -1;
}

std::string choiceList(const Keyword& k) {
    std::string out;
    for (size_t i = 0; i < k.choices.size(); ++i) {
        // The last choice is joined with "or", the others with commas: "any, master or all".
        if (i) out += i + 1 == k.choices.size() ? " or " : ", ";
        out += k.choices[i];
    }
    return out;
}

// The slot of a limit keyword among the step's limits.
int limitSlot(const std::string& keyword) {
    // Each limit keyword of the table needs an entry here, because setLimit uses the slot without
    // testing for -1.
    static const std::map<std::string, int> slots = {
        {"core_limit", StepVars::CORE},
        {"cpu_limit", StepVars::CPU},
        {"data_limit", StepVars::DATA},
        {"nproc_limit", StepVars::NPROC},
        {"locks_limit", StepVars::LOCKS},
        {"file_limit", StepVars::FILE_SIZE},
        {"rss_limit", StepVars::RSS},
        {"stack_limit", StepVars::STACK},
        {"ckpt_time_limit", StepVars::CKPT_TIME},
        {"job_cpu_limit", StepVars::JOB_CPU},
        {"wall_clock_limit", StepVars::WALL_CLOCK},
    };
    auto it = slots.find(keyword);
    return it == slots.end() ? -1 : it->second;
}

// A limit: "hard[,soft]", each read by the limit's kind; the soft value is
// the hard one when not given and may not exceed it.
bool readLimit(Kind kind, const std::string& v, int64_t* hard, int64_t* soft, std::string* why) {
    size_t comma = v.find(',');
    // Without a comma the position is npos and substr takes the whole value, so "10:00" sets both
    // limits to 600.
    std::string h = trim(v.substr(0, comma));
    std::string s = comma == std::string::npos ? h : trim(v.substr(comma + 1));
    auto one = [&](const std::string& text, int64_t* out) {
        switch (kind) {
            case Kind::TIME_LIMIT:
                return readTime(text, out);
            case Kind::SIZE_LIMIT:
                return readSize(text, out);
            default:
                // Count limits come here: "unlimited" or a plain number that fits in 32 bits.
                if (lower(text) == "unlimited") return *out = -1, true;
                return readInt(text, 0, INT32_MAX, out);
        }
    };
    const char* form = kind == Kind::TIME_LIMIT   ? "[[D+]HH:]MM:SS, seconds or unlimited"
                       : kind == Kind::SIZE_LIMIT ? "a size such as 512mb, or unlimited"
                                                  : "a number or unlimited";
    if (!one(h, hard)) {
        *why = "\"" + h + "\" is not " + form;
        return false;
    }
    if (!one(s, soft)) {
        *why = "\"" + s + "\" is not " + form;
        return false;
    }
    // An unlimited hard limit allows any soft one. Under a finite hard limit the soft one must be
    // finite and no larger: "1:00,50" passes as 60 and 50, "1:00,90" is refused.
    if (*hard >= 0 && (*soft < 0 || *soft > *hard)) {
        *why = "the soft limit " + s + " is above the hard limit " + h;
        return false;
    }
    return true;
}

// The environment entries: NAME=value, $NAME (the submitter's value),
// !NAME (none), COPY_ALL (every variable of the submitter), separated by ";".
bool readEnvironment(const std::string& v, Vector<string>* out, std::string* why) {
    std::vector<std::pair<std::string, std::string>> env;
    // A later entry replaces the value but keeps the place of the first, so names stay unique:
    // "A=1; B=2; A=3" gives A=3, B=2.
    auto set = [&](const std::string& name, const std::string& value) {
        for (auto& e : env)
            if (e.first == name) return void(e.second = value);
        env.emplace_back(name, value);
    };
    auto validName = [](const std::string& n) {
        if (n.empty() || isdigit(static_cast<unsigned char>(n[0]))) return false;
        for (char c : n)
            if (!(isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
        return true;
    };
    size_t start = 0;
    for (;;) {
        size_t semi = v.find(';', start);
        // Items are cut at each ";" with no quoting, so a value cannot contain one. Empty items,
        // such as that after a final ";", are skipped.
        std::string item =
            trim(v.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
        if (!item.empty()) {
            if (item == "COPY_ALL") {
                // Copied names do not go through validName, so whatever the submitter's
                // environment holds is taken. Items act in order: an assignment before COPY_ALL is
                // overwritten by the submitter's value, one after it wins.
                for (char** e = environ; e && *e; ++e) {
                    const char* eq = strchr(*e, '=');
                    if (eq) set(std::string(*e, eq - *e), eq + 1);
                }
            } else if (item[0] == '$' || item[0] == '!') {
                std::string name = item.substr(1);
                if (!validName(name)) {
                    *why = "\"" + item + "\" names no variable";
                    return false;
                }
                if (item[0] == '!') {
                    // Removes what earlier items set; a later item can bring the name back. Names
                    // are unique, so it does no harm that the index passes over the entry which
                    // moves into the gap. A $NAME the submitter has not set adds nothing and is no
                    // fault.
                    for (size_t i = 0; i < env.size(); ++i)
                        if (env[i].first == name) env.erase(env.begin() + static_cast<long>(i));
                } else if (const char* value = getenv(name.c_str())) {
                    set(name, value);
                }
            } else {
                // Only the first "=" splits the item, so "OPTS=a=b" sets OPTS to "a=b".
                size_t eq = item.find('=');
                std::string name = eq == std::string::npos ? item : trim(item.substr(0, eq));
                if (eq == std::string::npos || !validName(name)) {
                    *why = "\"" + item + "\" is not NAME=value, $NAME, !NAME or COPY_ALL";
                    return false;
                }
                set(name, trim(item.substr(eq + 1)));
            }
        }
        if (semi == std::string::npos) break;
        start = semi + 1;
    }
    // The target is replaced only once every item has been accepted, so a fault leaves it as it
    // was.
    out->clear();
    for (auto& e : env) out->insert(string(e.first + "=" + e.second));
    return true;
}

// Makes one Job from the sections parse has gathered. build is the entry: staging keywords first,
// then each step through buildStep, then stage to rearrange the steps. The methods that return
// false have filled in the fault.
class Builder {
  public:
    Builder(const std::vector<Section>& sections) : sections_(sections) {}

    Job* build(ParseFault* fault);

  private:
    // The value a step takes for the keyword: its own, else the job section's.
    const Assignment* value(const Section& step, const std::string& keyword) const {
        // A keyword that is present but empty still counts as the step's own, so "arguments =" in
        // a step hides the arguments of the job section.
        auto it = step.values.find(keyword);
        if (it != step.values.end()) return &it->second;
        // Compares addresses, so the argument must be an element of sections_ and not a copy. When
        // the job section is itself the step there is nowhere further to look.
        if (&step != &sections_[0]) {
            auto j = sections_[0].values.find(keyword);
            if (j != sections_[0].values.end()) return &j->second;
        }
        return nullptr;
    }
    bool fail(ParseFault* f, const Assignment& a, const std::string& keyword,
              const std::string& why) {
        // The line is that of the assignment, which for an inherited value lies in the job section
        // and not in the step. It returns false so that a caller can return its result directly.
        f->line = a.line;
        f->keyword = keyword;
        f->reason = why;
        return false;
    }
    bool buildStep(const Section& section, int number, Step* step, ParseFault* f);

    // The parts of the step being built that its keywords fill in.
    struct StepParts {
        Step* step;
        StepVars& vars;
        Node* node;
        Task* task;
        int number;
        int jobType;
        // Held back until all keywords are read, because the step and its task both need them, and
        // the task takes the two in one call.
        std::string executable, arguments;
    };
    // A keyword's value as its kind reads it.
    struct ValueRead {
        int64_t n = 0;
        bool yes = false;
        // Index into the keyword's choices, or -1 when none fits. buildStep sets it before
        // readValue, which only judges it.
        int choice = 0;
    };
    bool readValue(const Keyword& k, const Assignment& a, ValueRead* r, ParseFault* f);
    bool setLimit(const Keyword& k, const Assignment& a, StepVars& vars, ParseFault* f);
    // Each group of keywords: no value when the keyword is none of the
    // group's, else whether its value was taken.
    std::optional<bool> applyFileKeyword(const std::string& key, const Assignment& a,
                                         StepParts& p, ParseFault* f);
    std::optional<bool> applyShapeKeyword(const std::string& key, const Assignment& a,
                                          const ValueRead& r, StepParts& p, ParseFault* f);
    std::optional<bool> applyControlKeyword(const std::string& key, const Assignment& a,
                                            const ValueRead& r, StepParts& p, ParseFault* f);
    bool applyKsKeyword(const std::string& key, const Assignment& a, const ValueRead& r,
                        StepParts& p, ParseFault* f);
    bool applyKeyword(const std::string& key, const Assignment& a, const ValueRead& r,
                      StepParts& p, ParseFault* f);

    // The job's data-staging keywords: a script gives the job an inbound
    // step before its own step or an outbound step after it.
    struct Staging {
        std::string inScript, outScript;
        // -1 is unlimited; readStagingScript replaces both values of a pair when its script is
        // given.
        int64_t inHard = -1, inSoft = -1, outHard = -1, outSoft = -1;
        int node = Task::DSTG_NODE_ANY;
        std::vector<std::pair<std::string, int64_t>> resources;
        // Meaningful only after both scripts have been read, hence the order of the checks in
        // readStaging.
        bool any() const { return !inScript.empty() || !outScript.empty(); }
    };
    bool readStaging(Staging* st, ParseFault* f);
    bool readStagingScript(const char* script, const char* limit, std::string* path, int64_t* hard,
                           int64_t* soft, ParseFault* f);
    // The job's own step between its staging steps, each waiting for the
    // step before it.
    bool stage(Job* job, const Staging& st, ParseFault* f);
    Step* stagingStep(const Staging& st, bool inbound, int number);

    // A reference: the vector must outlive the Builder and must not grow meanwhile, since build
    // keeps pointers to its elements.
    const std::vector<Section>& sections_;
    // Names of all steps, indexed by step number, filled before the first step is built so that a
    // dependency can be checked against the earlier ones.
    std::vector<std::string> stepNames_;
};

// Checks a value by its kind alone, before any rule about the step. Kinds that break without a
// check are parsed elsewhere, so a value that passes here may still be refused when it is applied.
bool Builder::readValue(const Keyword& k, const Assignment& a, ValueRead* r, ParseFault* f) {
    const std::string key = k.name;
    const std::string& v = a.value;
    switch (k.kind) {
        case Kind::TEXT:
            break;
        case Kind::PATH:
            if (v.find('\0') != std::string::npos) return fail(f, a, key, "a path is expected");
            break;
        case Kind::NAME:
            if (!nameChars(v, false)) return fail(f, a, key, "\"" + v + "\" is not a name");
            break;
        case Kind::INT:
            if (!readInt(v, k.lo, k.hi, &r->n))
                return fail(f, a, key,
                            "\"" + v + "\" is not a number from " + std::to_string(k.lo) + " to " +
                                std::to_string(k.hi));
            break;
        case Kind::YESNO:
            if (!readYesNo(v, &r->yes)) return fail(f, a, key, "\"" + v + "\" is not yes or no");
            break;
        case Kind::CHOICE:
            if (r->choice < 0) return fail(f, a, key, "\"" + v + "\" is not " + choiceList(k));
            break;
        case Kind::TIME_LIMIT:
        case Kind::SIZE_LIMIT:
        case Kind::COUNT_LIMIT:
        case Kind::SPECIAL:
        case Kind::STAGING:
            break;
    }
    return true;
}

bool Builder::setLimit(const Keyword& k, const Assignment& a, StepVars& vars, ParseFault* f) {
    const std::string key = k.name;
    std::string why;
    int64_t hard = -1, soft = -1;
    // Nothing is stored unless both values are good, so the step never holds half a limit.
    if (!readLimit(k.kind, a.value, &hard, &soft, &why)) return fail(f, a, key, why);
    int slot = limitSlot(key);
    vars.limit(static_cast<StepVars::LimitSlot>(slot)).setHard(hard);
    vars.limit(static_cast<StepVars::LimitSlot>(slot)).setSoft(soft);
    return true;
}

std::optional<bool> Builder::applyFileKeyword(const std::string& key, const Assignment& a,
                                              StepParts& p, ParseFault* f) {
    const std::string& v = a.value;
    StepVars& vars = p.vars;
    // Several of these take free text and so cannot fail here; an empty executable is noticed at
    // the end of buildStep.
    if (key == "executable")
        p.executable = v;
    else if (key == "arguments")
        p.arguments = v;
    else if (key == "initialdir")
        vars.setInitialDir(string(v));
    else if (key == "input")
        vars.setInputFile(string(v));
    else if (key == "output")
        vars.setOutputFile(string(v));
    else if (key == "error")
        vars.setErrorFile(string(v));
    else if (key == "shell")
        vars.setShell(string(v));
    else if (key == "environment") {
        std::string why;
        if (!readEnvironment(v, &vars.environment(), &why)) return fail(f, a, key, why);
    } else if (key == "class")
        vars.setClassName(string(v));
    else if (key == "group")
        vars.setGroupName(string(v));
    else if (key == "account_no")
        vars.setAccount(string(v));
    else if (key == "comment")
        vars.setComment(string(v));
    else
        return std::nullopt;
    return true;
}

std::optional<bool> Builder::applyShapeKeyword(const std::string& key, const Assignment& a,
                                               const ValueRead& r, StepParts& p, ParseFault* f) {
    const std::string& v = a.value;
    std::string why;
    if (key == "nodes") {
        size_t comma = v.find(',');
        int64_t lo = 0, hi = 0;
        // hi is read only after a comma. "4" gives 4 and 4, "2,4" gives 2 and 4, and "4," is
        // refused because its second part is empty.
        if (!readInt(trim(v.substr(0, comma)), 1, 100000, &lo) ||
            (comma != std::string::npos && !readInt(trim(v.substr(comma + 1)), 1, 100000, &hi)))
            return fail(f, a, key, "\"" + v + "\" is not N or MIN,MAX (1 to 100000)");
        if (comma == std::string::npos) hi = lo;
        if (lo > hi)
            return fail(f, a, key,
                        "the minimum " + std::to_string(lo) + " is above the maximum " +
                            std::to_string(hi));
        // The maximum decides, so "1,2" is refused for a serial step although one node would
        // satisfy it.
        if (p.jobType == Step::JOB_SERIAL && hi > 1)
            return fail(f, a, key, "a serial step runs on one machine (job_type = parallel)");
        p.node->setInstances(static_cast<int>(lo), static_cast<int>(hi));
    } else if (key == "host_list") {
        std::vector<std::string> hosts;
        if (!readHostList(v, &hosts, &why)) return fail(f, a, key, why);
        if (p.jobType == Step::JOB_KESTRANE)
            return fail(f, a, key, "a kestrane step runs on a partition, not on hosts");
        if (p.jobType == Step::JOB_SERIAL && hosts.size() > 1)
            return fail(f, a, key, "a serial step runs on one machine (job_type = parallel)");
        // Cleared first so that the list holds exactly the hosts of this value. buildStep later
        // turns a list that is not empty into nodes.
        p.vars.hostList().clear();
        for (const std::string& h : hosts) p.vars.hostList().insert(string(h));
    } else if (key == "tasks_per_node") {
        if (p.jobType == Step::JOB_SERIAL && r.n > 1)
            return fail(f, a, key, "a serial step runs one task (job_type = parallel)");
        // The node and its task each keep the count, so all of these must be set together.
        p.node->setInitiatorCount(static_cast<int>(r.n));
        p.node->setTaskCount(static_cast<int>(r.n));
        p.task->setInstances(static_cast<int>(r.n));
    } else if (key == "resources" || key == "node_resources") {
        std::vector<std::pair<std::string, int64_t>> res;
        if (!readResources(v, &res, &why)) return fail(f, a, key, why);
        // The same syntax serves two places: resources belong to the task, node_resources to the
        // node.
        for (auto& [name, amount] : res) {
            auto* req = new QwResourceReq(string(name), amount);
            if (key == "resources")
                p.task->addResourceReq(req);
            else
                p.node->addResourceReq(req);
        }
    } else if (key == "requirements" || key == "preferences") {
        // Only the syntax is checked, so an unknown name in the expression is not noticed here,
        // unlike in a dependency.
        if (!checkExpression(v, &why, nullptr)) return fail(f, a, key, why);
        if (key == "requirements")
            p.node->setRequirements(string(v));
        else
            p.node->setPreferences(string(v));
    } else if (key == "ks_requirements") {
        if (!checkExpression(v, &why, nullptr)) return fail(f, a, key, why);
        p.vars.setKsRequirements(string(v));
    } else if (key == "node_usage") {
        // The choices shared, not_shared and slice_not_shared are stored as 2, 3 and 4.
        p.vars.setNodeUsage(r.choice == 0 ? 2 : r.choice == 1 ? 3 : 4);
    } else if (key == "image_size") {
        int64_t bytes = 0;
        // "unlimited" is a valid size for readSize and comes back as -1, which makes no sense for
        // an image and is refused here.
        if (!readSize(v, &bytes) || bytes < 0 || (bytes >> 10) > INT32_MAX)
            return fail(f, a, key, "\"" + v + "\" is not a size such as 512mb");
        // The step keeps units of 1024 bytes, rounded up so that a small image does not become 0:
        // 1 byte gives 1 and 1025 bytes give 2.
        p.vars.setImageSize(static_cast<int>((bytes + 1023) >> 10));
    } else {
        return std::nullopt;
    }
    return true;
}

std::optional<bool> Builder::applyControlKeyword(const std::string& key, const Assignment& a,
                                                 const ValueRead& r, StepParts& p,
                                                 ParseFault* f) {
    const std::string& v = a.value;
    StepVars& vars = p.vars;
    Step* step = p.step;
    if (key == "dependency") {
        // Only steps before this one: so no two steps wait for each other.
        std::string why;
        std::set<std::string> names;
        if (!checkExpression(v, &why, &names)) return fail(f, a, key, why);
        // The first step has none before it, so any name in its dependency is refused. That also
        // holds for a dependency it inherits from the job section.
        for (const std::string& used : names) {
            bool known = false;
            for (int i = 0; i < p.number; ++i)
                if (expr_names_equal(stepNames_[static_cast<size_t>(i)], used)) known = true;
            if (!known) return fail(f, a, key, "\"" + used + "\" is no step before this one");
        }
        step->setDependency(string(v));
        step->setFlag(Step::HAS_DEPENDENCY);
    } else if (key == "hold") {
        // user, system and usersys are stored as 1, 2 and 3; the last sets both hold flags below.
        vars.setHold(r.choice + 1);
        if (r.choice == 0 || r.choice == 2) step->setFlag(Step::USER_HOLD);
        if (r.choice == 1 || r.choice == 2) step->setFlag(Step::SYSTEM_HOLD);
    } else if (key == "startdate") {
        int64_t when = 0;
        if (!readDate(v, &when)) return fail(f, a, key, "\"" + v + "\" is not YYYY-MM-DD HH:MM[:SS]");
        vars.setStartDate(when);
    } else if (key == "user_priority") {
        // The value goes to two places: the step's variables keep what was asked for, and the step
        // itself gets it as its priority.
        vars.setUserPriority(static_cast<int>(r.n));
        step->setPrio(static_cast<int>(r.n));
    } else if (key == "checkpoint") {
        vars.setCheckpointMode(r.yes ? StepVars::CKPT_YES : StepVars::CKPT_NO);
    } else if (key == "restart") {
        vars.setRestart(r.yes ? 1 : 0);
    } else if (key == "restart_on_same_nodes") {
        // One word holds several flags, so the current bits are read and only this one is changed;
        // writing the bit alone would drop the others.
        uint32_t fl = vars.flags();
        vars.setFlags(r.yes ? fl | StepVars::RESTART_SAME_NODE : fl & ~StepVars::RESTART_SAME_NODE);
    } else if (key == "notification") {
        vars.setNotification(r.choice);
    } else if (key == "notify_user") {
        vars.setNotifyUser(string(v));
    } else if (key == "cluster_option") {
        uint32_t fl = vars.flags();
        vars.setFlags(r.choice == 1 ? fl | StepVars::SCALE_ACROSS : fl & ~StepVars::SCALE_ACROSS);
    } else if (key == "coschedule") {
        uint32_t fl = vars.flags();
        vars.setFlags(r.yes ? fl | StepVars::COSCHEDULED : fl & ~StepVars::COSCHEDULED);
    } else {
        return std::nullopt;
    }
    return true;
}

bool Builder::applyKsKeyword(const std::string& key, const Assignment& a, const ValueRead& r,
                             StepParts& p, ParseFault* f) {
    const std::string& v = a.value;
    StepVars& vars = p.vars;
    // Comes before any parsing, so in a step of another type even a well-formed value is refused,
    // including one inherited from the job section.
    if (p.jobType != Step::JOB_KESTRANE)
        return fail(f, a, key, "only a step of job_type = kestrane takes it");
    if (key == "ks_size") {
        vars.setKsNodeCount(static_cast<int>(r.n));
    } else if (key == "ks_shape") {
        Size3D sz;
        char x1 = 0, x2 = 0, extra = 0;
        // The sixth conversion is there to catch trailing text: "4x4x8" fills five and passes,
        // "4x4x8y" fills six and is refused.
        if (sscanf(v.c_str(), "%d%c%d%c%d%c", &sz.x, &x1, &sz.y, &x2, &sz.z, &extra) != 5 ||
            (x1 != 'x' && x1 != 'X') || (x2 != 'x' && x2 != 'X') || sz.x < 1 || sz.y < 1 ||
            sz.z < 1)
            return fail(f, a, key, "\"" + v + "\" is not XxYxZ");
        vars.setShape(sz);
    } else if (key == "ks_connection") {
        // mesh 0, torus 1, prefer_torus 3: the values of the step record.
        vars.setConnectivity(r.choice == 2 ? 3 : r.choice);
    } else if (key == "ks_partition") {
        vars.setPartition(string(v));
    } else if (key == "ks_rotate") {
        vars.setRotate(r.yes ? 1 : 0);
    } else if (key == "ks_partition_type") {
        vars.setKsPartitionType(r.choice);
    } else if (key == "ks_user_list") {
        std::string why;
        std::vector<std::string> users;
        // Read into a local list first, so a bad name leaves the step's own list alone.
        if (!readUserList(v, &users, &why)) return fail(f, a, key, why);
        vars.ksUserList().clear();
        for (const std::string& u : users) vars.ksUserList().insert(string(u));
    }
    return true;
}

bool Builder::applyKeyword(const std::string& key, const Assignment& a, const ValueRead& r,
                           StepParts& p, ParseFault* f) {
    // Each group answers with no value when the keyword is not its own, so the next one is asked;
    // a refusal is a value and ends the search.
    if (std::optional<bool> taken = applyFileKeyword(key, a, p, f)) return *taken;
    if (std::optional<bool> taken = applyShapeKeyword(key, a, r, p, f)) return *taken;
    if (std::optional<bool> taken = applyControlKeyword(key, a, r, p, f)) return *taken;
    // Stands after the groups because ks_requirements is taken by the shape group and must not
    // come here.
    if (key.rfind("ks_", 0) == 0) return applyKsKeyword(key, a, r, p, f);
    // Of the present table only job_type gets this far, as buildStep has already used it. A
    // keyword added to the table but to no group would end here too and be accepted without
    // effect.
    return true;
}

// Fills in a step the job already holds, with one node and one task. On false the step is left
// half built, and build drops the whole job.
bool Builder::buildStep(const Section& sec, int number, Step* step, ParseFault* f) {
    StepVars& vars = step->stepVars();
    step->setNumber(number);
    step->setName(string(sec.name));
    Node* node = new Node;
    step->addNode(node);
    auto* task = new Task;
    task->setKind(1);
    node->addTask(task);

    // The step's kind first: other keywords depend on it.
    int jobType = Step::JOB_SERIAL;
    if (const Assignment* a = value(sec, "job_type")) {
        // A misspelt type counts as serial for the moment; the loop below meets job_type again and
        // refuses it.
        int i = choiceIndex(*findKeyword("job_type"), a->value);
        jobType = i == 1 ? Step::JOB_PARALLEL : i == 2 ? Step::JOB_KESTRANE : Step::JOB_SERIAL;
    }
    step->setJobType(jobType);

    StepParts parts{step, vars, node, task, number, jobType, {}, {}};
    for (const Keyword& k : keywords()) {
        // Steps see the values of the job section, so its staging keywords turn up here as well;
        // readStaging has dealt with them.
        if (k.kind == Kind::STAGING) continue;
        const Assignment* a = value(sec, k.name);
        if (!a) continue;
        // Limits bypass readValue and applyKeyword, since the kind and the slot say all there is
        // to know about them.
        if (k.kind == Kind::TIME_LIMIT || k.kind == Kind::SIZE_LIMIT ||
            k.kind == Kind::COUNT_LIMIT) {
            if (!setLimit(k, *a, vars, f)) return false;
            continue;
        }
        ValueRead r;
        r.choice = k.kind == Kind::CHOICE ? choiceIndex(k, a->value) : 0;
        if (!readValue(k, *a, &r, f) || !applyKeyword(k.name, *a, r, parts, f)) return false;
    }
    if (jobType == Step::JOB_KESTRANE) {
        // Inherited values count too: ks_shape in the job section and ks_size in the step make
        // two, and the step is refused.
        int given = (value(sec, "ks_size") ? 1 : 0) + (value(sec, "ks_shape") ? 1 : 0) +
                    (value(sec, "ks_partition") ? 1 : 0);
        if (given != 1) {
            Assignment where{"", sec.line};
            return fail(f, where, "",
                        "a kestrane step gives exactly one of ks_size, ks_shape and ks_partition");
        }
    }
    // Must follow the loop, because the node has to carry its tasks, resources and requirements
    // before it is expanded over the hosts.
    if (vars.hostList().size() > 0) {
        if (const Assignment* a = value(sec, "nodes"))
            return fail(f, *a, "nodes", "host_list gives the nodes: one on each host");
        // One node per host, each with what the step's node asks for.
        step->expandHostList();
    }
    if (parts.executable.empty()) {
        // There is no assignment to blame, so the fault points at the line that opens the section.
        Assignment where{"", sec.line};
        return fail(f, where, "", "step \"" + sec.name + "\" has no executable");
    }
    vars.setExecutable(string(parts.executable));
    vars.setArguments(string(parts.arguments));
    task->taskVars().setExecutable(string(parts.executable), string(parts.arguments));
    return true;
}

// Reads one script and its limit as a pair. Neither is fine and leaves the outputs alone; one
// without the other is refused at the line of the one given.
bool Builder::readStagingScript(const char* script, const char* limit, std::string* path,
                                int64_t* hard, int64_t* soft, ParseFault* f) {
    const Section& job = sections_[0];
    auto s = job.values.find(script);
    auto l = job.values.find(limit);
    if (s != job.values.end()) {
        if (s->second.value.empty()) return fail(f, s->second, script, "a path is expected");
        *path = s->second.value;
        if (l == job.values.end())
            return fail(f, s->second, script, std::string(limit) + " is required with it");
    }
    // A script without a limit has been refused above, so a missing limit now means that both are
    // missing.
    if (l == job.values.end()) return true;
    if (s == job.values.end())
        return fail(f, l->second, limit, std::string("it is given without ") + script);
    std::string why;
    if (!readLimit(Kind::TIME_LIMIT, l->second.value, hard, soft, &why))
        return fail(f, l->second, limit, why);
    // The step's expected end is what the application step's start is
    // planned by: it needs a limit.
    if (*hard < 0) return fail(f, l->second, limit, "a data-staging step needs a limit");
    return true;
}

bool Builder::readStaging(Staging* st, ParseFault* f) {
    // Starts at 1 because the job section, at 0, is where these keywords belong.
    for (size_t i = 1; i < sections_.size(); ++i) {
        for (const Keyword& k : keywords()) {
            auto it = sections_[i].values.find(k.name);
            if (k.kind == Kind::STAGING && it != sections_[i].values.end())
                return fail(f, it->second, k.name,
                            "a data-staging keyword belongs to the job section, before the "
                            "first step line");
        }
    }
    // The scripts come first: the check at the end asks whether there is one.
    if (!readStagingScript("dstg_in_script", "dstg_in_wall_clock_limit", &st->inScript, &st->inHard,
                           &st->inSoft, f) ||
        !readStagingScript("dstg_out_script", "dstg_out_wall_clock_limit", &st->outScript,
                           &st->outHard, &st->outSoft, f))
        return false;
    const Section& job = sections_[0];
    if (auto it = job.values.find("dstg_node"); it != job.values.end()) {
        const Keyword& k = *findKeyword("dstg_node");
        // The index of the choice is stored as the node value, so the order "any, master, all" in
        // the table has to match the values the task uses.
        st->node = choiceIndex(k, it->second.value);
        if (st->node < 0)
            return fail(f, it->second, k.name,
                        "\"" + it->second.value + "\" is not " + choiceList(k));
    }
    if (auto it = job.values.find("dstg_resources"); it != job.values.end()) {
        std::string why;
        if (!readResources(it->second.value, &st->resources, &why))
            return fail(f, it->second, "dstg_resources", why);
    }
    // These two only refine a staging step, so without a script they are refused and not silently
    // ignored.
    for (const char* key : {"dstg_node", "dstg_resources"}) {
        auto it = job.values.find(key);
        if (it != job.values.end() && !st->any())
            return fail(f, it->second, key,
                        "it is given without dstg_in_script or dstg_out_script");
    }
    return true;
}

// Makes a step without buildStep: name, class and limits come from the staging values, and only a
// few settings from the job section. The caller chooses the number and adds the step to the job.
Step* Builder::stagingStep(const Staging& st, bool inbound, int number) {
    Step* step = Step::createNew();
    StepVars& vars = step->stepVars();
    step->setNumber(number);
    step->setName(string(inbound ? kDstgInName : kDstgOutName));
    vars.setFlags(vars.flags() | (inbound ? StepVars::DSTG_INBOUND : StepVars::DSTG_OUTBOUND));
    vars.setClassName(string(kDstgClass));
    const std::string& script = inbound ? st.inScript : st.outScript;
    vars.setExecutable(string(script));
    vars.setWallClockLimits(inbound ? st.inHard : st.outHard, inbound ? st.inSoft : st.outSoft);
    // What the job section says of where and as whom the staging runs.
    const Section& job = sections_[0];
    // Looks in the job section alone, so a group or initialdir written under the step line does
    // not reach the staging steps.
    auto text = [&](const char* key) -> const std::string* {
        auto it = job.values.find(key);
        return it == job.values.end() ? nullptr : &it->second.value;
    };
    if (const std::string* v = text("group")) vars.setGroupName(string(*v));
    if (const std::string* v = text("account_no")) vars.setAccount(string(*v));
    if (const std::string* v = text("initialdir")) vars.setInitialDir(string(*v));
    if (const std::string* v = text("environment")) {
        std::string why;
        readEnvironment(*v, &vars.environment(), &why);  // read once already
    }
    Node* node = new Node;
    step->addNode(node);
    auto* task = new Task;
    task->setKind(1);
    task->setDstgNode(st.node);
    for (auto& [name, amount] : st.resources)
        task->addResourceReq(new QwResourceReq(string(name), amount));
    task->taskVars().setExecutable(string(script), string());
    node->addTask(task);
    return step;
}

bool Builder::stage(Job* job, const Staging& st, ParseFault* f) {
    // Expects the job as build leaves it, with every step complete. All refusals come before the
    // first change, so a false result leaves the steps as they were.
    if (job->stepCount() != 1) {
        // build makes at least one step, so a count other than 1 means two or more step lines, and
        // sections_[1] exists.
        Assignment where{"", sections_[1].line};
        return fail(f, where, "",
                    "a data-staging job has one step of its own besides its staging steps");
    }
    Step* app = job->steps().first()->element;
    for (const char* taken : {kDstgInName, kDstgOutName}) {
        // Compared without regard to case, as parse does for step names, so "DSTG_IN" is refused
        // too.
        if (lower(app->name().str()) == taken) {
            Assignment where{"", sections_.size() > 1 ? sections_[1].line : 1};
            return fail(f, where, "",
                        std::string("the step name \"") + taken + "\" is the data-staging step's");
        }
    }
    // Taken out and added again because steps are only appended: the inbound step has to come
    // first. There must be no return before the step is back in the job.
    job->removeStep(app);
    // Numbers follow the final order. With both scripts the steps get 0, 1 and 2; with only an
    // outbound one the job's own step keeps 0 and the staging step gets 1.
    int number = 0;
    if (!st.inScript.empty()) {
        job->addStep(stagingStep(st, true, number++));
        // The schedd puts the inbound step's id in place of its name.
        app->stepVars().setDstgDependency(string(kDstgInName));
        app->stepVars().setFlags(app->stepVars().flags() | StepVars::DSTG_WAIT);
    }
    app->setNumber(number++);
    if (Task* master = app->masterTask()) master->setDstgNode(st.node);
    job->addStep(app);
    if (!st.outScript.empty()) {
        Step* out = stagingStep(st, false, number);
        out->stepVars().setDstgDependency(app->name());
        job->addStep(out);
    }
    return true;
}

// Returns a complete job, which the caller then holds, or null with the fault filled in. Staging
// is read first, so its faults are reported before those of the steps.
Job* Builder::build(ParseFault* f) {
    Staging staging;
    if (!readStaging(&staging, f)) return nullptr;
    // Step 0 is the job section itself when the file has no step lines.
    std::vector<const Section*> steps;
    for (size_t i = 1; i < sections_.size(); ++i) steps.push_back(&sections_[i]);
    if (steps.empty()) steps.push_back(&sections_[0]);
    for (const Section* s : steps) stepNames_.push_back(s->name);
    auto* job = new Job;
    for (size_t i = 0; i < steps.size(); ++i) {
        // The step joins the job before it is filled in, so on a fault there is only the job to
        // delete.
        Step* step = Step::createNew();
        job->addStep(step);
        if (!buildStep(*steps[i], static_cast<int>(i), step, f)) {
            delete job;
            return nullptr;
        }
    }
    if (staging.any() && !stage(job, staging, f)) {
        delete job;
        return nullptr;
    }
    return job;
}

}  // namespace

Job* JobCommandFile::parse(const std::string& fileName, const std::string& text, std::string* why) {
    // Builds messages such as "file:12: nodes: reason". It returns null so that each refusal is
    // one statement, and why may be null.
    auto refuse = [&](int line, const std::string& keyword, const std::string& reason) -> Job* {
        if (why) {
            *why = fileName;
            if (line > 0) *why += ":" + std::to_string(line);
            *why += ": ";
            if (!keyword.empty()) *why += keyword + ": ";
            *why += reason;
        }
        return nullptr;
    };
    if (text.size() > kMaxFileBytes)
        return refuse(0, "", "the file is larger than " + std::to_string(kMaxFileBytes) + " bytes");
    if (text.find('\0') != std::string::npos) return refuse(0, "", "the file holds a NUL byte");

    std::vector<Section> sections(1);
    sections[0].name = "0";
    sections[0].line = 1;
    std::set<std::string> names;
    size_t at = 0;
    int lineNo = 0;
    while (at < text.size()) {
        // One logical line: a line that ends in "\" goes on in the next.
        std::string line;
        // Remembered before the joining starts, because lineNo moves on with each continued line.
        int first = lineNo + 1;
        for (;;) {
            size_t end = text.find('\n', at);
            std::string part =
                text.substr(at, end == std::string::npos ? std::string::npos : end - at);
            // Set past the newline before anything can refuse or continue, so each round makes
            // progress; without a final newline it goes to the end of the text.
            at = end == std::string::npos ? text.size() : end + 1;
            ++lineNo;
            if (!part.empty() && part.back() == '\r') part.pop_back();
            std::string t = trim(part);
            // A part that begins with "#" never goes on, so a comment ending in a backslash does
            // not swallow the assignment below it.
            bool more = !t.empty() && t.back() == '\\' && t[0] != '#';
            if (more) {
                t.pop_back();
                t = trim(t);
            }
            // Parts are trimmed and joined by one blank: "a \" followed by an indented "b" becomes
            // "a b". An empty part adds nothing.
            line += line.empty() ? t : (t.empty() ? "" : " " + trim(t));
            // Checked after every part, so a long chain of continued lines is stopped early and
            // not only when it is complete.
            if (line.size() > kMaxLineBytes)
                return refuse(
                    first, "",
                    "the line is longer than " + std::to_string(kMaxLineBytes) + " characters");
            if (!more) break;
            if (at >= text.size()) return refuse(first, "", "the last line goes on with \"\\\"");
        }
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            if (line.back() != ']') return refuse(first, "", "a step line is \"[step NAME]\"");
            // The line begins with "[" and ends with "]", so it has at least two characters and
            // the length cannot wrap around.
            std::string inside = trim(line.substr(1, line.size() - 2));
            std::string word = lower(inside.substr(0, inside.find_first_of(" \t")));
            std::string name =
                inside.size() > word.size() ? trim(inside.substr(word.size())) : std::string();
            if (word != "step") return refuse(first, "", "a step line is \"[step NAME]\"");
            // sections also counts the job section, so its size is one more than the steps so far;
            // the test is true once kMaxSteps steps exist.
            if (static_cast<int>(sections.size()) > kMaxSteps)
                return refuse(first, "",
                              "a job has at most " + std::to_string(kMaxSteps) + " steps");
            // An unnamed step is named after its position, counted from 0: the third step line
            // gives "step2". An earlier step may already have that name, and the check below then
            // refuses this one.
            if (name.empty()) name = "step" + std::to_string(sections.size() - 1);
            if (!stepName(name))
                return refuse(
                    first, "",
                    "\"" + name + "\" is no step name (a letter or _, then letters, digits or _)");
            if (!names.insert(lower(name)).second)
                return refuse(first, "", "step \"" + name + "\" is named twice");
            Section s;
            s.name = name;
            s.line = first;
            sections.push_back(std::move(s));
            continue;
        }
        // Split at the first "=", so "environment = A=1" gives the keyword environment with the
        // value "A=1".
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            return refuse(first, "", "\"" + line + "\" is not \"keyword = value\"");
        std::string keyword = lower(trim(line.substr(0, eq)));
        std::string value = trim(line.substr(eq + 1));
        if (!findKeyword(keyword))
            return refuse(
                first, "",
                "\"" + trim(line.substr(0, eq)) + "\" is not a keyword of job command files");
        // Assignments go to the section opened last, which is the job section until the first step
        // line.
        Section& cur = sections.back();
        // emplace keeps an existing entry and returns it, which is how the message can name the
        // line of the first one.
        auto [it, fresh] = cur.values.emplace(keyword, Assignment{value, first});
        if (!fresh)
            return refuse(first, keyword,
                          "given twice in the same section (first at line " +
                              std::to_string(it->second.line) + ")");
    }
    if (sections.size() == 1) sections[0].name = "step0";

    ParseFault fault;
    Builder b(sections);
    Job* job = b.build(&fault);
    if (!job) return refuse(fault.line, fault.keyword, fault.reason);
    // The job keeps the text exactly as given, with comments and continued lines, not the joined
    // form.
    job->setJobCommandFile(string(text));
    return job;
}

Job* JobCommandFile::read(const std::string& path, Fault* fault, std::string* why) {
    auto unreadable = [&](const std::string& reason) -> Job* {
        if (fault) *fault = UNREADABLE;
        if (why) *why = path + ": " + reason;
        return nullptr;
    };
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return unreadable(std::string("cannot open the file: ") + strerror(errno));
    struct stat st;
    // Asks the open descriptor and not the path, so the file that is checked is the one that is
    // read. Directories and devices are refused.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return unreadable("not a regular file");
    }
    std::string text;
    char buf[65536];
    for (;;) {
        // The "::" is needed, as a plain read would find this class's own method. A call cut short
        // by a signal is repeated.
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, because close may change errno before the message is made.
            int err = errno;
            close(fd);
            return unreadable(std::string("cannot read the file: ") + strerror(err));
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
        // parse has the same limit, but checking in the loop keeps a huge file from being loaded
        // first: the text exceeds the limit by at most one buffer. This counts as INVALID, since
        // the file could be read.
        if (text.size() > kMaxFileBytes) {
            close(fd);
            if (fault) *fault = INVALID;
            if (why)
                *why =
                    path + ": the file is larger than " + std::to_string(kMaxFileBytes) + " bytes";
            return nullptr;
        }
    }
    close(fd);
    Job* job = parse(path, text, why);
    // The file was readable, so any refusal from here on is about its contents.
    if (fault) *fault = job ? NONE : INVALID;
    return job;
}

// Gives other callers the same reading of a date as the startdate keyword; when is left alone if
// the text is refused.
bool JobCommandFile::readStartDate(const std::string& text, int64_t* when) {
    return readDate(text, when);
}

bool JobCommandFile::readTimeLimit(const std::string& text, int64_t* hard, int64_t* soft,
                                   std::string* why) {
    std::string reason;
    // hard may already be overwritten when the soft part is refused, so neither value should be
    // used after a false result.
    bool ok = readLimit(Kind::TIME_LIMIT, text, hard, soft, &reason);
    // Also written on success, when it becomes empty, so an older message does not remain.
    if (why) *why = reason;
    return ok;
}
