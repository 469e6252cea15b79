/*
 * Answers questions about the cluster's keywords and turns the texts of its rules into lists. The
 * class rules are stored as raw text by setClassRules() and parsed anew at each getPreemptclass()
 * or getCMStartclass() call. The three parsers share one scheme: skip separators, take an entry
 * with nextEntry(), check its arguments, and append it to a local result. That result is moved to
 * the caller's object only when the whole text has been read, so a bad text leaves the object as
 * it was.
 */
#include "config/QwCluster.h"

#include "config/AsciiLower.h"
#include "config/Expression.h"

namespace {

bool fail(std::string* reason, std::string why) {
    if (reason) *reason = std::move(why);
    return false;
}

bool isSep(char c) {
    return c == ' ' || c == '\t' || c == ',';
}

// The characters "!", "(" and ")" are not among these, so they end a name.
bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-' || c == '+' || c == '@';
}

// One entry "name" or "name(args)" (or "!name" when bang is allowed) at pos.
struct RuleEntry {
    // Set when the entry began with "!".
    bool bang = false;
    std::string name;
    // Tells "name()" from "name": both have empty args, but only the first sets this.
    bool hasArgs = false;
    std::vector<std::string> args;
};

// Reads the entry at pos and moves pos past it. The caller must have skipped separators and made
// sure that pos is inside the text. On "small (all, vacate) big" it gives the name "small" and the
// args "all" and "vacate", and leaves pos at the blank before "big".
bool nextEntry(const std::string& text, size_t& pos, RuleEntry& e, bool allowBang,
               std::string* reason) {
    e = RuleEntry();
    if (allowBang && text[pos] == '!') {
        e.bang = true;
        ++pos;
    }
    size_t b = pos;
    while (pos < text.size() && isNameChar(text[pos])) ++pos;
    if (pos == b)
        return fail(reason, std::string("expected a class name at \"") + text.substr(b, 20) + "\"");
    e.name = text.substr(b, pos - b);
    // Looks past blanks for "(" with a separate index, so that pos stays right behind the name
    // when no arguments follow. A comma is not skipped here: in "a,(4)" the parenthesis does not
    // belong to a.
    size_t p = pos;
    while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;
    if (p < text.size() && text[p] == '(') {
        // The first ")" ends the list, so arguments cannot hold nested parentheses.
        size_t close = text.find(')', p);
        if (close == std::string::npos) return fail(reason, "\"(\" without \")\" after " + e.name);
        e.hasArgs = true;
        std::string inner = text.substr(p + 1, close - p - 1);
        size_t i = 0;
        while (i < inner.size()) {
            while (i < inner.size() && isSep(inner[i])) ++i;
            size_t wb = i;
            while (i < inner.size() && !isSep(inner[i])) ++i;
            if (i > wb) e.args.push_back(inner.substr(wb, i - wb));
        }
        pos = close + 1;
    }
    return true;
}

}  // namespace

QwCluster::QwCluster() : ConfigStanza(QW_OWN_CLUSTER_NAME, config_type::CLUSTER) {
    specified_.resize(config_kw::BITS);
}

QwCluster::~QwCluster() = default;

bool QwCluster::keywordSpecified(int number) const {
    int bit = number - config_kw::BASE;
    // Numbers below BASE give a negative bit and those past the vector a too large one; both
    // answer false instead of reaching outside the vector.
    return bit >= 0 && bit < specified_.size() && specified_.test(bit);
}

void QwCluster::markSpecified(int number) {
    int bit = number - config_kw::BASE;
    if (bit >= 0 && bit < specified_.size()) specified_.set(bit);
}

// Takes over e. A null e stores an expression value without an expression and marks nothing as
// specified.
void QwCluster::setExpr(const char* keyword, int number, Expression* e) {
    if (e == nullptr) {
        ConfigValue none;
        none.kind = ConfigKind::Expr;
        setValue(keyword, none, false);
        return;
    }
    ConfigValue v;
    v.kind = ConfigKind::Expr;
    // The deleter frees the expression with free_expr when the last copy of the value goes, so the
    // caller must not free e itself.
    v.expr = std::shared_ptr<Expression>(e, [](Expression* x) { free_expr(x); });
    v.s = FormatExpression2(e);
    setValue(keyword, std::move(v), true);
    markSpecified(number);
}

// The daemon's name is built into each keyword: "CM" reads CM_LOG, CM_DEBUG, MAX_CM_LOG,
// CM_LOG_BUFFER and TRUNC_CM_LOG_ON_OPEN.
DaemonLogSettings QwCluster::log_settings(const std::string& daemon) const {
    DaemonLogSettings s;
    s.file = getString(daemon + "_LOG");
    s.debugFlags = getFlags(daemon + "_DEBUG");
    s.maxSize = getInt64("MAX_" + daemon + "_LOG");
    s.bufferSize = getInt(daemon + "_LOG_BUFFER");
    s.truncateOnOpen = getBool("TRUNC_" + daemon + "_LOG_ON_OPEN");
    return s;
}

std::string QwCluster::central_manager() const {
    return centralManagers_.empty() ? std::string() : centralManagers_.front();
}

void QwCluster::setClassRules(const std::string& className, const std::string& preempt,
                              const std::string& start) {
    // The pair's order matters to the lookups: first is the preempt text, second the start text. A
    // second call for the same class replaces both.
    classRules_[className] = {preempt, start};
}

bool QwCluster::resource_enforced(const std::string& name) const {
    // The comparison is exact, upper and lower case included.
    for (const std::string& r : getList("ENFORCED_RESOURCES")) {
        if (r == name) return true;
    }
    return false;
}

// The default stanza is used only when the class has no entry at all. A class whose entry has an
// empty preempt text gets null, not the default's rule.
std::unique_ptr<PreemptClassRule> QwCluster::getPreemptclass(const std::string& className) const {
    auto it = classRules_.find(className);
    if (it == classRules_.end() && ascii_lower(className) != "allclasses")
        it = classRules_.find(QW_DEFAULT_STANZA);
    if (it == classRules_.end() || it->second.first.empty()) return nullptr;
    auto rule = std::make_unique<PreemptClassRule>();
    // A text that does not parse gives null just as an empty one does; the reason is dropped here.
    if (!parsePreemptClass(it->second.first, *rule, nullptr) || rule->names.empty()) return nullptr;
    return rule;
}

std::unique_ptr<StartClassRule> QwCluster::getCMStartclass(const std::string& className) const {
    auto it = classRules_.find(className);
    if (it == classRules_.end() && ascii_lower(className) != "allclasses")
        it = classRules_.find(QW_DEFAULT_STANZA);
    if (it == classRules_.end() || it->second.second.empty()) return nullptr;
    auto rule = std::make_unique<StartClassRule>();
    // A text with exclusions only, such as "!batch", leaves names empty and so gives null.
    if (!parseStartClass(it->second.second, *rule, nullptr) || rule->names.empty()) return nullptr;
    return rule;
}

bool QwCluster::parsePreemptClass(const std::string& text, PreemptClassRule& out,
                                  std::string* reason) {
    // The index in each table is the number stored in the rule, so the order must match the codes
    // described at PreemptClassRule.
    static const char* kTypes[] = {"all", "enough"};
    static const char* kMethods[] = {"suspend", "vacate", "remove", "system_hold", "user_hold"};
    PreemptClassRule r;
    size_t pos = 0;
    for (;;) {
        while (pos < text.size() && isSep(text[pos])) ++pos;
        if (pos >= text.size()) break;
        RuleEntry e;
        if (!nextEntry(text, pos, e, false, reason)) return false;
        // Defaults for an entry without arguments: enough and suspend. "small(all vacate) big"
        // gives names {small, big}, types {0, 1} and methods {1, 0}.
        int type = 1;
        int method = 0;
        if (e.args.size() > 2)
            return fail(reason, e.name + ": at most a rule type and a method in \"( )\"");
        if (!e.args.empty()) {
            std::string t = ascii_lower(e.args[0]);
            // -1 marks a word not found in the table; it never gets into the result.
            type = -1;
            for (int i = 0; i < 2; ++i)
                if (t == kTypes[i]) type = i;
            if (type < 0)
                return fail(reason, e.name + ": \"" + e.args[0] + "\" is not all or enough");
        }
        if (e.args.size() == 2) {
            std::string m = ascii_lower(e.args[1]);
            method = -1;
            for (int i = 0; i < 5; ++i)
                if (m == kMethods[i]) method = i;
            if (method < 0)
                return fail(reason, e.name + ": \"" + e.args[1] +
                                        "\" is not suspend, vacate, remove, system_hold or "
                                        "user_hold");
        }
        // One push to each list per entry keeps the three lists parallel.
        r.names.push_back(e.name);
        r.types.push_back(type);
        r.methods.push_back(method);
    }
    out = std::move(r);
    return true;
}

// "allclasses(10) !batch" gives names {allclasses}, counts {10} and excluded {batch}.
bool QwCluster::parseStartClass(const std::string& text, StartClassRule& out, std::string* reason) {
    StartClassRule r;
    size_t pos = 0;
    for (;;) {
        while (pos < text.size() && isSep(text[pos])) ++pos;
        if (pos >= text.size()) break;
        RuleEntry e;
        if (!nextEntry(text, pos, e, true, reason)) return false;
        if (e.bang) {
            // An exclusion goes to its own list and never to names, which must stay parallel to
            // counts.
            if (e.hasArgs) return fail(reason, "!" + e.name + " takes no count");
            r.excluded.push_back(e.name);
            continue;
        }
        if (!e.hasArgs || e.args.size() != 1)
            return fail(reason, e.name + " needs one task count, as " + e.name + "(4)");
        const std::string& n = e.args[0];
        long long v = 0;
        // Ten digits are enough for 2147483647 and always fit a long long, so stoll cannot
        // overflow. 2147483648 passes this test and is refused by the range check below.
        bool ok = !n.empty() && n.size() <= 10;
        for (char c : n) ok = ok && c >= '0' && c <= '9';
        if (ok) v = std::stoll(n);
        if (!ok || v > 2147483647LL)
            return fail(reason, e.name + ": \"" + n + "\" is not a task count (0 to 2147483647)");
        r.names.push_back(e.name);
        r.counts.push_back(static_cast<int>(v));
    }
    out = std::move(r);
    return true;
}

bool QwCluster::parseFloatingResources(const std::string& text, std::vector<FloatingResource>& out,
                                       std::string* reason) {
    std::vector<FloatingResource> r;
    size_t pos = 0;
    for (;;) {
        while (pos < text.size() && isSep(text[pos])) ++pos;
        if (pos >= text.size()) break;
        size_t b = pos;
        while (pos < text.size() && isNameChar(text[pos])) ++pos;
        if (pos == b)
            return fail(reason,
                        std::string("expected a resource name at \"") + text.substr(b, 20) + "\"");
        RuleEntry e;
        // The name was scanned first only to report a missing one as a resource name; nextEntry()
        // then reads the entry again from its start.
        pos = b;
        if (!nextEntry(text, pos, e, false, reason)) return false;
        if (!e.hasArgs || e.args.size() != 1)
            return fail(reason, e.name + " needs its total, as " + e.name + "(4)");
        const std::string& n = e.args[0];
        // Eighteen digits stay below the 64-bit limit of about 9.2e18, so the conversion below
        // cannot overflow. A sign is refused as a non-digit.
        bool ok = !n.empty() && n.size() <= 18;
        for (char c : n) ok = ok && c >= '0' && c <= '9';
        if (!ok)
            return fail(reason, e.name + ": \"" + n +
                                    "\" is not a total (0 to 999999999999999999)");
        // Names are compared exactly, so two that differ only in case count as two resources.
        for (const FloatingResource& f : r)
            if (f.name == e.name) return fail(reason, e.name + " is named twice");
        r.push_back({e.name, std::stoll(n)});
    }
    out = std::move(r);
    return true;
}

std::vector<FloatingResource> QwCluster::floating_resources() const {
    std::vector<FloatingResource> out;
    if (!parseFloatingResources(getString("FLOATING_RESOURCES"), out, nullptr)) out.clear();
    return out;
}
