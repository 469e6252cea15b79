/*
 * Reads the configuration file and the administration file it may name, and builds the own cluster
 * record and a table of stanzas from them. A Builder works in stages that must run in order:
 * global keywords, cluster, block checks, stanzas by type, checks between stanzas. $(NAME) is
 * replaced from the global keywords as values are read, and a stanza takes what it does not write
 * from its type's default stanza. Only install() changes the target, after a build that succeeded,
 * so a failed read leaves it as it was. The Builder's maps point into docs_, which must not change
 * during the build.
 */
#include "config/ConfigReader.h"

#include <sys/stat.h>

#include <map>
#include <memory>
#include <set>

#include "config/AsciiLower.h"
#include "config/ConfigKeywords.h"
#include "config/ConfigParser.h"
#include "config/ConfigStanzaTable.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "log/Log.h"

namespace {

std::string quoted(const std::string& s) {
    return configQuoted(s);
}

std::string where(const std::string& file, int line) {
    return file + ":" + std::to_string(line);
}

// Every stanza type a file may write, in the order they are built.
const int kStanzaTypes[] = {config_type::ADAPTER, config_type::REGION, config_type::MACHINE,
                            config_type::CLASS,   config_type::USER,   config_type::GROUP,
                            config_type::CLUSTER};

// Releases a stanza the builder made, unless the table took it.
struct StanzaRef {
    // The constructor takes a reference at once, so s must not be null. The destructor gives back
    // just that one, and the stanza lives on where a table or a class holds its own.
    ConfigStanza* p = nullptr;
    explicit StanzaRef(ConfigStanza* s) : p(s) { p->get_ref("ConfigReader"); }
    StanzaRef(const StanzaRef&) = delete;
    StanzaRef& operator=(const StanzaRef&) = delete;
    ~StanzaRef() {
        if (p) p->rel_ref("ConfigReader");
    }
};

}  // namespace

namespace config_reader_detail {

class Builder {
  public:
    // error may be null; fail() then only returns false.
    explicit Builder(ConfigError* error) : error_(error) {}

    bool run(const std::string& configFile);
    // Builds from documents already parsed (the configuration file's first,
    // the administration file's second when there is one).
    bool runDocuments(std::vector<ConfigDocument> docs, const std::string& configFile,
                      const std::string& adminFile);
    const std::vector<ConfigDocument>& documents() const { return docs_; }

    // Owned here until install() releases it to the target, so a failed build frees it.
    std::unique_ptr<ConfigStanzaTable> table = std::make_unique<ConfigStanzaTable>();
    // Set by buildCluster; crossChecks and install use the raw pointer and need it to be there.
    std::unique_ptr<StanzaRef> cluster;
    // Takes the global lines whose raw value contains "$("; the others go to nonExpandable.
    ConfigStringContainer expandable;
    ConfigStringContainer nonExpandable;
    std::vector<std::string> files;
    std::string adminFile;

  private:
    bool build();
    bool fail(const std::string& file, int line, std::string reason) {
        if (error_) {
            error_->file = file;
            error_->line = line;
            error_->reason = std::move(reason);
        }
        return false;
    }

    bool readGlobals();
    bool globalText(const ConfigKeyword& kw, const std::string& file, int line, std::string& out,
                    int depth);
    bool expand(const std::string& text, const std::string& file, int line, std::string& out,
                int depth);
    bool buildCluster();
    bool checkBlocks();
    bool buildType(int type);
    bool buildClassSubstanzas(ConfigStanza* cls, const ConfigBlock* block,
                              ConfigStanza* fallbackDefault);
    bool fill(ConfigStanza* st, const ConfigBlock* block, const std::vector<ConfigKeyword>& table,
              const ConfigStanza* fallback);
    bool crossChecks();

    ConfigError* error_;
    std::string configFile_;
    std::vector<ConfigDocument> docs_;
    std::map<std::string, const ConfigLine*> globals_;  // by lower-case keyword: the last line
    std::vector<const ConfigLine*> globalLines_;        // every global line in order
    std::map<std::string, std::string> expanded_;       // global keyword -> expanded text
    // Keywords whose expansion is under way; meeting one of them again means a cycle.
    std::set<std::string> expanding_;
    std::map<int, std::vector<const ConfigBlock*>> blocks_;  // by type, in file order
    std::map<const ConfigBlock*, int> blockType_;
    std::map<int, ConfigStanza*> defaults_;  // held by the table
    // For each fallback stanza, which keywords of its table it has a value
    // for (the same for every stanza that inherits from it).
    std::map<const ConfigStanza*, std::vector<char>> fallbackHas_;
};

}  // namespace config_reader_detail

namespace {
using config_reader_detail::Builder;
}  // namespace

namespace config_reader_detail {

bool Builder::run(const std::string& configFile) {
    configFile_ = configFile;
    // Room for both documents up front, so adding the second does not move the first.
    docs_.reserve(2);
    docs_.emplace_back();
    if (!ConfigParser::parseFile(configFile, docs_[0], error_)) return false;
    files.push_back(configFile);
    // Read, but most likely not the file meant (truncated, or the wrong one).
    if (docs_[0].globals.empty() && docs_[0].stanzas.empty())
        dprintfx(dbg::ALWAYS,
                 "ConfigReader: the configuration file %s holds no keyword and no stanza; every "
                 "setting takes its default.\n",
                 configQuoted(configFile).c_str());

    // The administration file is named by the configuration file alone.
    const ConfigLine* admin = nullptr;
    // There is no break, so the last ADMIN_FILE line wins, as with the other keywords.
    for (const ConfigLine& l : docs_[0].globals)
        if (ascii_lower(l.keyword) == "admin_file") admin = &l;
    if (admin != nullptr) {
        // A provisional map of this file's globals alone, which lets ADMIN_FILE refer to other
        // keywords by $(NAME).
        for (const ConfigLine& l : docs_[0].globals) globals_[ascii_lower(l.keyword)] = &l;
        std::string name;
        if (!expand(admin->value, admin->file, admin->line, name, 0)) return false;
        if (name.empty()) return fail(admin->file, admin->line, "ADMIN_FILE: no file named");
        adminFile = ConfigReader::resolve(name, configFile);
        docs_.emplace_back();
        if (!ConfigParser::parseFile(adminFile, docs_[1], error_)) return false;
        files.push_back(adminFile);
        // The administration file may override keywords that were just expanded, so both maps
        // start afresh; readGlobals fills globals_ again from both files.
        globals_.clear();
        expanded_.clear();
    }
    return build();
}

bool Builder::runDocuments(std::vector<ConfigDocument> docs, const std::string& configFile,
                           const std::string& admin) {
    configFile_ = configFile;
    docs_ = std::move(docs);
    // One document goes with an empty admin name, two with a name given: two documents and ""
    // compare true with false and fail. ADMIN_FILE itself is not followed on this path.
    if (docs_.empty() || docs_.size() > 2 || (docs_.size() == 2) != !admin.empty())
        return fail(configFile, 0, "the configuration's documents do not fit its files");
    files.push_back(configFile);
    if (!admin.empty()) {
        adminFile = admin;
        files.push_back(admin);
    }
    return build();
}

bool Builder::build() {
    // By the time the second document is read its file has been chosen, so an ADMIN_FILE in it
    // could have no effect.
    if (docs_.size() > 1)
        for (const ConfigLine& l : docs_[1].globals)
            if (ascii_lower(l.keyword) == "admin_file")
                return fail(l.file, l.line, "ADMIN_FILE may be set only in the configuration file");
    // Each stage needs the earlier ones: values expand from globals_, buildType reads the blocks_
    // that checkBlocks fills, and crossChecks reads the table and defaults_. The && stops at the
    // first stage that fails, with the error already set.
    return readGlobals() && buildCluster() && checkBlocks() && [&] {
        for (int t : kStanzaTypes)
            if (!buildType(t)) return false;
        return true;
    }() && crossChecks();
}

bool Builder::readGlobals() {
    const std::vector<ConfigKeyword>& table = config_global_keywords();
    // The configuration file's document comes first, so for a keyword written in both files the
    // administration file's line wins.
    for (const ConfigDocument& d : docs_) {
        for (const ConfigLine& l : d.globals) {
            const ConfigKeyword* kw = config_find_keyword(table, l.keyword);
            if (kw == nullptr)
                return fail(l.file, l.line,
                            "unknown keyword " + quoted(l.keyword) +
                                " (or a stanza keyword before its stanza's label line)");
            globals_[ascii_lower(kw->name)] = &l;  // a later line overrides an earlier one
            // Overridden lines stay in this list, because buildCluster records them too.
            globalLines_.push_back(&l);
        }
    }
    return true;
}

// Gives the text of one global keyword, from its last written line or else its default. It calls
// expand for the references in that text, and expand calls back here for each name. file and line
// tell where the request came from; a written value reports its faults at its own line instead.
bool Builder::globalText(const ConfigKeyword& kw, const std::string& file, int line,
                         std::string& out, int depth) {
    std::string key = ascii_lower(kw.name);
    auto done = expanded_.find(key);
    if (done != expanded_.end()) {
        out = done->second;
        return true;
    }
    // With A = $(B) and B = $(A), asking for A enters A, then B, then meets A again here and
    // fails.
    if (expanding_.count(key))
        return fail(file, line, "$(" + std::string(kw.name) + ") refers to itself");
    expanding_.insert(key);
    auto w = globals_.find(key);
    bool ok;
    if (w != globals_.end())
        ok = expand(w->second->value, w->second->file, w->second->line, out, depth);
    else
        ok = expand(kw.def ? kw.def : "", file, line, out, depth);
    // Only names on the current path count as a cycle, so using $(A) twice side by side is fine.
    expanding_.erase(key);
    if (!ok) return false;
    // $(NAME) stands for the value: a quoted text without its quotes.
    if (kw.kind == ConfigKind::String) {
        ConfigValue v;
        std::string reason;
        const std::string& f = w != globals_.end() ? w->second->file : file;
        int l = w != globals_.end() ? w->second->line : line;
        if (!config_parse_value(kw.name, kw.kind, out, 0, 0, nullptr, v, &reason))
            return fail(
                f, l,
                (w != globals_.end() ? w->second->keyword : std::string(kw.name)) + ": " + reason);
        // With A = "x y" the text kept is x y, so $(A)/z gives x y/z without quotes in the middle.
        out = v.s;
    }
    // Kept so that later uses of the keyword skip the expansion; a failed one is never stored.
    expanded_[key] = out;
    return true;
}

bool Builder::expand(const std::string& text, const std::string& file, int line, std::string& out,
                     int depth) {
    // Each reference inside a referenced value adds one to depth: level 32 still passes, level 33
    // fails. A value already in expanded_ is returned before this test and adds no levels.
    if (depth > 32) return fail(file, line, "$(NAME) references nest more than 32 deep");
    std::string result;
    size_t i = 0;
    while (i < text.size()) {
        // A '$' that no '(' follows is an ordinary character and is copied.
        if (text[i] == '$' && i + 1 < text.size() && text[i + 1] == '(') {
            size_t close = text.find(')', i + 2);
            if (close == std::string::npos) return fail(file, line, "\"$(\" without \")\"");
            std::string name = text.substr(i + 2, close - i - 2);
            const ConfigKeyword* kw = config_find_keyword(config_global_keywords(), name);
            if (kw == nullptr)
                return fail(file, line, "$(" + name + ") names no keyword of the configuration");
            std::string v;
            if (!globalText(*kw, file, line, v, depth + 1)) return false;
            result += v;
            // Moves past the ")" in the source text, so the inserted text is not scanned a second
            // time.
            i = close + 1;
        } else {
            result += text[i++];
        }
        // Tested at every step, since short lines can grow fast: when each keyword of a chain
        // names the one before it twice, one character becomes 65536 after 16 levels and passes
        // the limit at the 17th.
        if (result.size() > ConfigParser::kMaxLineChars)
            return fail(file, line,
                        "the value is longer than " + std::to_string(ConfigParser::kMaxLineChars) +
                            " characters after $(NAME) expansion");
    }
    out = std::move(result);
    return true;
}

bool Builder::buildCluster() {
    auto* c = new QwCluster;
    // Held before anything can fail, so that an early return releases the record.
    cluster = std::make_unique<StanzaRef>(c);
    c->setSource(configFile_, 0);
    for (const ConfigKeyword& kw : config_global_keywords()) {
        auto w = globals_.find(ascii_lower(kw.name));
        const ConfigLine* line = w == globals_.end() ? nullptr : w->second;
        if (line == nullptr && kw.def == nullptr) continue;
        std::string file = line ? line->file : configFile_;
        int lineNo = line ? line->line : 0;
        std::string text;
        if (!globalText(kw, file, lineNo, text, 0)) return false;
        ConfigValue v;
        std::string reason;
        if (!config_parse_value(kw.name, kw.kind, text, kw.lo, kw.hi, kw.names, v, &reason))
            return fail(file, lineNo,
                        (line ? line->keyword : std::string(kw.name)) + ": " + reason);
        v.file = line ? line->file : "";
        v.line = lineNo;
        c->setValue(kw.name, std::move(v), line != nullptr);
        // The bit tells that the keyword was written, even if the value equals the default.
        if (line) c->markSpecified(kw.number);
    }
    // Covers overridden lines too, so each is expanded on its own. References take the final
    // values: after A = 1, B = $(A), A = 2, the line of B is recorded with the text 2. A bad
    // reference in an overridden line therefore still fails the read.
    for (const ConfigLine* l : globalLines_) {
        const ConfigKeyword* kw = config_find_keyword(config_global_keywords(), l->keyword);
        std::string text;
        if (!expand(l->value, l->file, l->line, text, 0)) return false;
        ConfigStringContainer& to =
            l->value.find("$(") != std::string::npos ? expandable : nonExpandable;
        to.add(string(kw->name), string(l->value), string(text), string(l->file), l->line,
               kw->number);
    }
    table->add(c);
    return true;
}

bool Builder::checkBlocks() {
    // By type and name, the names viewed in the blocks (which outlive it).
    std::map<std::pair<int, std::string_view>, const ConfigBlock*> seen;
    for (const ConfigDocument& d : docs_) {
        for (const ConfigBlock& b : d.stanzas) {
            // The type selects the keyword table, so a stanza without one cannot be checked or
            // built.
            if (b.kindLine == 0)
                return fail(b.file, b.line,
                            "stanza " + quoted(b.name) + " has no type (as " +
                                quoted(b.name + ": type = machine") + ")");
            int type = config_type_from_name(b.kind);
            if (type < 0) return fail(b.file, b.kindLine, "unknown stanza type " + quoted(b.kind));
            if (type == config_type::CLUSTER && b.name == QW_OWN_CLUSTER_NAME)
                return fail(b.file, b.line,
                            "the cluster stanza name " + quoted(b.name) +
                                " is kept for the global keywords");
            // Type and name together must be unique over both files: machine "a" and class "a" may
            // coexist, but repeating machine "a" in the administration file fails. try_emplace
            // keeps the first entry, which gives the message its position.
            auto [it, first] = seen.try_emplace(std::make_pair(type, std::string_view(b.name)), &b);
            if (!first)
                return fail(b.file, b.line,
                            std::string(config_type_name(type)) + " stanza " + quoted(b.name) +
                                " is written twice (first at " +
                                where(it->second->file, it->second->line) + ")");
            std::set<std::string> subNames;
            for (const ConfigBlock& s : b.subs) {
                int st = config_substanza_type(type, s.kind);
                if (st < 0)
                    return fail(s.file, s.line,
                                std::string("a ") + config_type_name(type) + " stanza has no " +
                                    quoted(s.kind) + " substanzas");
                // The kind is folded to lower case but the name is not: "User bob" and "user bob"
                // clash, while "user Bob" is a different substanza.
                if (!subNames.insert(ascii_lower(s.kind) + " " + s.name).second)
                    return fail(s.file, s.line,
                                s.kind + " substanza " + quoted(s.name) +
                                    " is written twice in stanza " + quoted(b.name));
            }
            // Fixes the build order within a type: the configuration file's stanzas, then the
            // administration file's.
            blocks_[type].push_back(&b);
            blockType_[&b] = type;
        }
    }
    return true;
}

// Each keyword's value comes from the stanza's own last line, else from the fallback by
// inheritance, else from the table's default. The fallback must be filled before this call and
// belong to the same keyword table. block is null for a built-in stanza, which then has no written
// lines.
bool Builder::fill(ConfigStanza* st, const ConfigBlock* block,
                   const std::vector<ConfigKeyword>& table, const ConfigStanza* fallback) {
    // The last line of a keyword counts.
    std::vector<const ConfigLine*> written(table.size(), nullptr);
    if (block) {
        for (const ConfigLine& l : block->lines) {
            const ConfigKeyword* kw = config_find_keyword(table, l.keyword);
            if (kw == nullptr)
                return fail(
                    l.file, l.line,
                    quoted(l.keyword) + " is not a keyword of " + st->typeName() +
                        (st->stanzaType() == config_type::CLASS_USER ? " substanzas" : " stanzas"));
            // kw points into table, so the difference is the keyword's index.
            written[static_cast<size_t>(kw - table.data())] = &l;
        }
    }
    // What the stanza does not write it reads from its fallback, which is
    // not copied into it.
    const std::vector<char>* has = nullptr;
    if (fallback) {
        st->inheritFrom(const_cast<ConfigStanza*>(fallback));
        // Worked out once for each fallback, which holds because a fallback gains no keywords
        // after it is filled. The key is an address, so the fallback must stay alive for the whole
        // build.
        auto [it, added] = fallbackHas_.try_emplace(fallback);
        if (added) {
            it->second.resize(table.size());
            for (size_t i = 0; i < table.size(); ++i)
                it->second[i] = fallback->value(table[i].name) != nullptr ? 1 : 0;
        }
        has = &it->second;
    }
    for (size_t i = 0; i < table.size(); ++i) {
        const ConfigKeyword& kw = table[i];
        const ConfigLine* line = written[i];
        // Nothing is stored here, so a later change to the fallback shows in this stanza too;
        // crossChecks relies on that for the ports.
        if (!line && has && (*has)[i]) continue;
        if (!line && kw.def == nullptr) continue;
        std::string file = line ? line->file : (block ? block->file : configFile_);
        int lineNo = line ? line->line : (block ? block->line : 0);
        std::string text;
        if (!expand(line ? line->value : kw.def, file, lineNo, text, 0)) return false;
        ConfigValue v;
        std::string reason;
        if (!config_parse_value(kw.name, kw.kind, text, kw.lo, kw.hi, kw.names, v, &reason))
            return fail(file, lineNo,
                        (line ? line->keyword : std::string(kw.name)) + ": " + reason);
        // Only a written value gets a position here; crossChecks falls back to the stanza's own
        // position when a value has none.
        if (line) {
            v.file = line->file;
            v.line = line->line;
        }
        st->setValue(kw.name, std::move(v), line != nullptr);
    }
    return true;
}

// Gives cls its class-user substanzas. block is null for a built-in class stanza. fallbackDefault
// is the default class's "default" user substanza, and null while the default class itself is
// being built.
bool Builder::buildClassSubstanzas(ConfigStanza* cls, const ConfigBlock* block,
                                   ConfigStanza* fallbackDefault) {
    const auto& keywords = config_stanza_keywords(config_type::CLASS_USER);
    const ConfigBlock* ownDefault = nullptr;
    if (block)
        for (const ConfigBlock& s : block->subs)
            if (s.name == QW_DEFAULT_STANZA) ownDefault = &s;

    // The class's "default" user substanza: its own, else the default
    // class stanza's, else one of the built-in defaults.
    ConfigStanza* userDefault = fallbackDefault;
    std::unique_ptr<StanzaRef> made;
    // A class that writes no "default" substanza shares the default class's object and gets no
    // copy of its own.
    if (ownDefault || userDefault == nullptr) {
        ConfigStanza* d = ConfigStanza::create(QW_DEFAULT_STANZA, config_type::CLASS_USER);
        made = std::make_unique<StanzaRef>(d);
        if (ownDefault)
            d->setSource(ownDefault->file, ownDefault->line);
        else
            d->setBuiltin(true);
        if (!fill(d, ownDefault, keywords, fallbackDefault)) return false;
        userDefault = d;
    }
    // Done even for a class without written substanzas, so that a "default" one can be found in
    // it.
    cls->addSubstanza(userDefault);
    if (block) {
        for (const ConfigBlock& s : block->subs) {
            // Already added above; adding it again would list it twice.
            if (&s == ownDefault) continue;
            ConfigStanza* u = ConfigStanza::create(string(s.name), config_type::CLASS_USER);
            // Gives back the builder's reference at the end of each step, and also on the early
            // return.
            StanzaRef hold(u);
            u->setSource(s.file, s.line);
            // A user's keyword is looked up in its own lines, then in this class's "default"
            // substanza, and, when the class wrote that one itself, from there in the default
            // class's.
            if (!fill(u, &s, keywords, userDefault)) return false;
            cls->addSubstanza(u);
        }
    }
    return true;
}

bool Builder::buildType(int type) {
    const auto& keywords = config_stanza_keywords(type);
    const std::vector<const ConfigBlock*>& blocks = blocks_[type];
    const ConfigBlock* defBlock = nullptr;
    // checkBlocks has refused duplicates, so at most one block matches.
    for (const ConfigBlock* b : blocks)
        if (b->name == QW_DEFAULT_STANZA) defBlock = b;

    // The default stanza is made even when no file writes one, and it is filled before the others
    // because they inherit from it.
    ConfigStanza* def = ConfigStanza::create(QW_DEFAULT_STANZA, type);
    StanzaRef holdDef(def);
    if (defBlock)
        def->setSource(defBlock->file, defBlock->line);
    else
        def->setBuiltin(true);
    if (!fill(def, defBlock, keywords, nullptr)) return false;
    if (type == config_type::CLASS && !buildClassSubstanzas(def, defBlock, nullptr)) return false;
    table->add(def);
    defaults_[type] = def;

    ConfigStanza* defUser = nullptr;
    if (type == config_type::CLASS) {
        // Serves as the fallback for the user substanzas of the classes built below. The lookup
        // hands out a reference, which is given back since the plain pointer is enough.
        ConfigStanza* d = def->find_substanza(QW_DEFAULT_STANZA, config_type::CLASS_USER);
        defUser = d;
        if (d) d->rel_ref("ConfigReader");  // the default class stanza keeps it
    }
    for (const ConfigBlock* b : blocks) {
        if (b == defBlock) continue;
        ConfigStanza* st = ConfigStanza::create(string(b->name), type);
        StanzaRef hold(st);
        st->setSource(b->file, b->line);
        if (!fill(st, b, keywords, def)) return false;
        if (type == config_type::CLASS && !buildClassSubstanzas(st, b, defUser)) return false;
        table->add(st);
    }
    return true;
}

// Runs once all stanzas are in the table, because it looks names up across types and compares
// machines and clusters with each other. What it finds is stored in the cluster record.
bool Builder::crossChecks() {
    auto* c = static_cast<QwCluster*>(cluster->p);

    // Machines: ports default to the cluster's, one primary central manager,
    // adapters and regions that exist.
    std::vector<std::string> machines;
    std::vector<std::string> primary;
    std::vector<std::string> alternates;
    std::vector<ConfigStanza*> ms = table->written(config_type::MACHINE);
    // A built-in default stanza is not among the written ones, so it is added here to have its
    // ports and names handled.
    ms.push_back(defaults_[config_type::MACHINE]);
    static const std::pair<const char*, const char*> kPorts[] = {
        {"schedd_port", "SCHEDD_STREAM_PORT"},
        {"startd_port", "STARTD_STREAM_PORT"},
        {"master_port", "MASTER_STREAM_PORT"}};
    // A written "default" stanza is listed twice: its ports are done once.
    bool defaultDone = false;
    for (ConfigStanza* m : ms) {
        if (m == defaults_[config_type::MACHINE]) {
            if (defaultDone) continue;
            defaultDone = true;
        }
        for (auto [mk, ck] : kPorts) {
            // A port the stanza inherits follows the default stanza's.
            if (!m->isDefault() && !m->holds(mk)) continue;
            const ConfigValue* v = m->value(mk);
            // Port 0 stands for the cluster's port: with STARTD_STREAM_PORT = 5000, a startd_port
            // of 0 is stored as 5000. The copy keeps the file and line, and the specified flag is
            // carried over, so only the number and its text change.
            if (v && v->i == 0) {
                ConfigValue r = *v;
                r.i = c->getInt(ck);
                r.s = std::to_string(r.i);
                m->setValue(mk, r, m->isSpecified(mk));
            }
        }
        // The default stanza is no machine, so it is kept out of the machine list and the central
        // manager count.
        if (m->isDefault()) continue;
        machines.push_back(m->name().str());
        // The value may be inherited: a default stanza that says primary makes each machine
        // without its own central_manager line a primary, and the second one fails.
        const ConfigValue* cmv = m->value("central_manager");
        if (cmv && cmv->i == MachineStanza::PRIMARY_CM) {
            if (!primary.empty())
                return fail(cmv->file.empty() ? m->file() : cmv->file,
                            cmv->line ? cmv->line : m->line(),
                            "machine " + quoted(m->name().str()) +
                                " is a second primary central manager (the first is " +
                                quoted(primary.front()) + "; mark others central_manager = alt)");
            primary.push_back(m->name().str());
        } else if (cmv && cmv->i == MachineStanza::ALTERNATE_CM) {
            alternates.push_back(m->name().str());
        }
    }
    for (ConfigStanza* m : ms) {
        // The default stanza is checked here as well. An adapter stanza called "default" is always
        // in the table, so the lookup alone would accept that name; it is refused explicitly.
        const ConfigValue* ad = m->value("adapter_stanzas");
        if (ad)
            for (const std::string& a : ad->list)
                if (!table->find(a, config_type::ADAPTER) || a == QW_DEFAULT_STANZA)
                    return fail(ad->file, ad->line,
                                "adapter_stanzas: there is no adapter stanza " + quoted(a));
        const ConfigValue* rg = m->value("region");
        // An empty region means none is set and needs no lookup.
        if (rg && !rg->s.empty() &&
            (!table->find(rg->s, config_type::REGION) || rg->s == QW_DEFAULT_STANZA))
            return fail(rg->file, rg->line, "region: there is no region stanza " + quoted(rg->s));
    }
    // The primary, if there is one, leads the list; the alternates follow in the order they were
    // met.
    std::vector<std::string> cms = primary;
    cms.insert(cms.end(), alternates.begin(), alternates.end());
    c->setMachines(machines, cms);

    // Clusters: at most one local and one main.
    std::vector<std::string> clusters;
    // An empty name means that no cluster has claimed the role yet.
    std::string local, main;
    for (ConfigStanza* s : table->written(config_type::CLUSTER)) {
        // buildCluster put the own record into the same table, so it is left out here together
        // with the default stanza.
        if (s == c || s->isDefault()) continue;
        clusters.push_back(s->name().str());
        // Handles the two flags alike, each with its own slot. If clusters c1 and c2 both have
        // local on, c1 fills the slot and c2 fails; one cluster may hold both roles.
        for (auto [kw, slot] : {std::make_pair("local", &local),
                                std::make_pair("main_scale_across_cluster", &main)}) {
            const ConfigValue* v = s->value(kw);
            if (!v || v->i == 0) continue;
            if (!slot->empty())
                return fail(v->file.empty() ? s->file() : v->file, v->line ? v->line : s->line(),
                            std::string(kw) + ": cluster " + quoted(s->name().str()) +
                                " and cluster " + quoted(*slot) + " cannot both be");
            *slot = s->name().str();
        }
    }
    c->setClusters(clusters, local, main);

    // The floating resources must read.
    if (const ConfigValue* fv = c->value("FLOATING_RESOURCES")) {
        std::vector<FloatingResource> floating;
        std::string reason;
        // Only tests the text: the parsed list is dropped and the value keeps its text form.
        if (!QwCluster::parseFloatingResources(fv->s, floating, &reason))
            return fail(fv->file, fv->line, "FLOATING_RESOURCES: " + reason);
    }

    // Classes: their rules must read.
    std::vector<ConfigStanza*> classes = table->written(config_type::CLASS);
    // A written default class is in the list already; a built-in one has to be added for its rules
    // to reach the cluster.
    if (defaults_[config_type::CLASS]->isBuiltin())
        classes.push_back(defaults_[config_type::CLASS]);
    for (ConfigStanza* cls : classes) {
        // Both values may be inherited from the default class. The parsed rules serve only as a
        // test: the cluster is handed the texts, with "" for a rule that has no value.
        const ConfigValue* pv = cls->value("preempt_class");
        const ConfigValue* sv = cls->value("start_class");
        std::string reason;
        PreemptClassRule pr;
        if (pv && !QwCluster::parsePreemptClass(pv->s, pr, &reason))
            return fail(pv->file, pv->line, "preempt_class: " + reason);
        StartClassRule sr;
        if (sv && !QwCluster::parseStartClass(sv->s, sr, &reason))
            return fail(sv->file, sv->line, "start_class: " + reason);
        c->setClassRules(cls->name().str(), pv ? pv->s : "", sv ? sv->s : "");
    }
    return true;
}

}  // namespace config_reader_detail

// Makes a relative name relative to the directory of base: "admin" with base "/etc/qw/config"
// gives "/etc/qw/admin". An absolute or empty name comes back unchanged.
std::string ConfigReader::resolve(const std::string& name, const std::string& base) {
    if (name.empty() || name[0] == '/') return name;
    size_t slash = base.rfind('/');
    // A base without a directory part leaves the name relative to the working directory.
    if (slash == std::string::npos) return name;
    return base.substr(0, slash + 1) + name;
}

bool ConfigReader::read(const std::string& configFile, QwConfig& target, ConfigError* error,
                        std::vector<ConfigDocument>* documents) {
    ConfigError local;
    Builder b(error ? error : &local);
    if (!b.run(configFile)) return false;
    // Copied only after success, so on failure the caller's vector keeps what it had.
    if (documents) *documents = b.documents();
    install(b, configFile, target, error);
    return true;
}

// Builds from documents that the caller has parsed or put together, without reading the files;
// install() still asks the file system for their status.
bool ConfigReader::readDocuments(std::vector<ConfigDocument> docs, const std::string& configFile,
                                 const std::string& adminFile, QwConfig& target,
                                 ConfigError* error) {
    ConfigError local;
    Builder b(error ? error : &local);
    if (!b.runDocuments(std::move(docs), configFile, adminFile)) return false;
    install(b, configFile, target, error);
    return true;
}

// b must have finished a successful run, since its cluster and table are used unchecked.
// Afterwards its table is gone, so b cannot be installed a second time.
void ConfigReader::install(Builder& b, const std::string& configFile, QwConfig& target,
                           ConfigError* error) {

    auto* description = new ConfigDescription;
    description->configFile = string(configFile);
    description->adminFile = string(b.adminFile);
    for (const std::string& f : b.files) {
        auto st = std::make_unique<ConfigFileStatus>();
        st->path = f;
        struct stat sb;
        // A file that cannot be examined keeps the initial values of its status and does not fail
        // the read.
        if (::stat(f.c_str(), &sb) == 0) {
            st->mtime = static_cast<int64_t>(sb.st_mtime);
            st->size = static_cast<int64_t>(sb.st_size);
        }
        description->files.push_back(std::move(st));
    }

    // Everything is right: hand it over, dropping what the object held.
    delete target.description_;
    target.description_ = description;
    if (target.cluster_) target.cluster_->rel_ref("ConfigReader::read");
    target.cluster_ = b.cluster->p;
    // The target needs a reference of its own, because the Builder gives its one back when it is
    // destroyed.
    target.cluster_->get_ref("ConfigReader::read");
    delete target.table_;
    // release() passes the ownership on; with get() the Builder would delete the table the target
    // now uses.
    target.table_ = b.table.release();
    target.expandable_ = b.expandable;
    target.nonExpandable_ = b.nonExpandable;
    target.files_.clear();
    for (const std::string& f : b.files) target.files_.insert(string(f));
    target.configFile_ = string(configFile);
    target.adminFile_ = string(b.adminFile);
    // Clears what an earlier failed read may have left in the caller's error object.
    if (error) *error = ConfigError();
}
