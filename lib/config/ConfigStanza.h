// A stanza of the configuration: a named record of one type (machine, class,
// user, ...) with a typed value for every keyword of its type. A value comes
// from the stanza itself, else from the type's "default" stanza, else from
// the keyword's built-in default. Stanzas are read-only once the
// configuration is built; lookups hand them out with a reference that the
// caller releases.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/ConfigContext.h"
#include "config/ConfigKeywords.h"
#include "config/ConfigTypes.h"
#include "config/ConfigValue.h"

class Expression;

class ConfigStanza : public ConfigContext {
  public:
    // A stanza of the type; made by the reader, which fills its values.
    static ConfigStanza* create(const string& name, int type);

    ConfigStanza(const string& name, int type);
    ~ConfigStanza() override;
    ConfigStanza(const ConfigStanza&) = delete;
    ConfigStanza& operator=(const ConfigStanza&) = delete;

    int stanzaType() const { return type_; }
    const char* typeName() const { return config_type_name(type_); }
    bool isDefault() const { return name_ == QW_DEFAULT_STANZA; }
    // A "default" stanza that no file wrote, made of the built-in defaults.
    bool isBuiltin() const { return builtin_; }
    // Where the stanza was written ("" and 0 for a built-in one).
    const std::string& file() const { return file_; }
    int line() const { return line_; }

    // Whether the keyword (any case) is one of this type's and has a value.
    bool has(std::string_view keyword) const { return value(keyword) != nullptr; }
    // Whether this stanza itself wrote the keyword.
    bool isSpecified(std::string_view keyword) const;
    // The keyword's value, or null when the type has no such keyword (or, for
    // an expression without a default, nothing was written).
    const ConfigValue* value(std::string_view keyword) const;

    // Typed access; the fallback answers for a keyword without a value.
    int getInt(std::string_view keyword, int fallback = 0) const;
    int64_t getInt64(std::string_view keyword, int64_t fallback = 0) const;
    double getReal(std::string_view keyword, double fallback = 0) const;
    bool getBool(std::string_view keyword, bool fallback = false) const;
    std::string getString(std::string_view keyword, const std::string& fallback = "") const;
    std::vector<std::string> getList(std::string_view keyword) const;
    std::vector<int64_t> getIntList(std::string_view keyword) const;
    uint64_t getFlags(std::string_view keyword) const;
    // The parsed expression, kept by the stanza; null when there is none.
    Expression* getExpr(std::string_view keyword) const;

    // The substanza of that name and type (class stanzas have user
    // substanzas, type 143, always with a "default" one), with a reference;
    // null when there is none.
    ConfigStanza* find_substanza(const char* name, int type);
    // The substanzas, without references.
    std::vector<ConfigStanza*> substanzas() const { return subs_; }

    // By keyword name (any case): a new element holding the value (integers
    // and truth values as 32-bit or 64-bit integers, reals, texts, lists as
    // arrays, an expression as its text); else the record's attributes.
    Element* fetch(const char* name) override;

    // Building, by the reader only.
    // The keywords the stanza itself holds no value for read the fallback's
    // values (the type's "default" stanza, a class's default user
    // substanza), which it keeps with a reference; set before any value.
    void inheritFrom(ConfigStanza* fallback);
    // Whether the stanza holds the keyword's value itself (not inherited).
    bool holds(std::string_view keyword) const { return values_.find(keyword) != values_.end(); }
    void setSource(const std::string& file, int line) {
        file_ = file;
        line_ = line;
    }
    void setBuiltin(bool b) { builtin_ = b; }
    void setValue(std::string_view keyword, ConfigValue v, bool specified);
    // Takes a reference on sub; a substanza of the same name and type is replaced.
    void addSubstanza(ConfigStanza* sub);

  protected:
    ConfigValue* mutableValue(std::string_view keyword);

  private:
    // Keywords compare in any case of the ASCII letters, with no copy made.
    struct KeywordLess {
        using is_transparent = void;
        bool operator()(std::string_view a, std::string_view b) const;
    };

    int type_;
    std::string file_;
    int line_ = 0;
    bool builtin_ = false;
    std::map<std::string, ConfigValue, KeywordLess> values_;  // by keyword in lower case
    std::set<std::string, KeywordLess> specified_;
    std::vector<ConfigStanza*> subs_;  // each with a reference
    ConfigStanza* inherited_ = nullptr;  // with a reference
};

// The typed stanzas: named reading of their keywords.

class ClassStanza : public ConfigStanza {
  public:
    explicit ClassStanza(const string& name) : ConfigStanza(name, config_type::CLASS) {}
    int priority() const { return getInt("priority"); }
    int maxjobs() const { return getInt("maxjobs", -1); }
    int max_top_dogs() const { return getInt("max_top_dogs", 1); }
    int max_total_tasks() const { return getInt("max_total_tasks", -1); }
    bool master_node_requirement() const { return getBool("master_node_requirement"); }
    bool fast_path() const { return getBool("fast_path"); }
    std::string preempt_class() const { return getString("preempt_class"); }
    std::string start_class() const { return getString("start_class"); }
    std::vector<std::string> include_users() const { return getList("include_users"); }
    std::vector<std::string> exclude_users() const { return getList("exclude_users"); }
    std::vector<std::string> include_groups() const { return getList("include_groups"); }
    std::vector<std::string> exclude_groups() const { return getList("exclude_groups"); }
    std::vector<std::string> admin() const { return getList("admin"); }
    std::string class_comment() const { return getString("class_comment"); }
    // The most of each consumable resource a task (a node) of the class may
    // ask for, "NAME(AMOUNT) ..."; empty: no limits.
    std::string max_resources() const { return getString("max_resources"); }
    std::string max_node_resources() const { return getString("max_node_resources"); }
    // Steps of the class may be scheduled across clusters.
    bool allow_scale_across_jobs() const { return getBool("allow_scale_across_jobs"); }
};

// The limits of one user in one class.
class ClassUserStanza : public ConfigStanza {
  public:
    explicit ClassUserStanza(const string& name) : ConfigStanza(name, config_type::CLASS_USER) {}
    int maxidle() const { return getInt("maxidle", -1); }
    int maxqueued() const { return getInt("maxqueued", -1); }
    int maxjobs() const { return getInt("maxjobs", -1); }
    int max_total_tasks() const { return getInt("max_total_tasks", -1); }
};

// A user stanza (type 9) or a group stanza (type 5): the same limits.
class UserStanza : public ConfigStanza {
  public:
    UserStanza(const string& name, int type) : ConfigStanza(name, type) {}
    int priority() const { return getInt("priority"); }
    int maxjobs() const { return getInt("maxjobs", -1); }
    int maxqueued() const { return getInt("maxqueued", -1); }
    int maxidle() const { return getInt("maxidle", -1); }
    int max_total_tasks() const { return getInt("max_total_tasks", -1); }
    int max_reservations() const { return getInt("max_reservations", -1); }
    int max_reservation_duration() const { return getInt("max_reservation_duration", -1); }
    int64_t max_reservation_expiration() const {
        return getInt64("max_reservation_expiration", -1);
    }
    int fair_shares() const { return getInt("fair_shares"); }
};

class MachineStanza : public ConfigStanza {
  public:
    enum CentralManager { NOT_CM = 0, PRIMARY_CM = 1, ALTERNATE_CM = 2 };
    explicit MachineStanza(const string& name) : ConfigStanza(name, config_type::MACHINE) {}
    // The host to reach the machine's daemons at: the address keyword, else the name.
    std::string address() const;
    int central_manager() const { return getInt("central_manager"); }
    bool run_schedd() const { return getBool("run_schedd"); }
    bool run_startd() const { return getBool("run_startd", true); }
    bool submit_only() const { return getBool("submit_only"); }
    int max_jobs_scheduled() const { return getInt("max_jobs_scheduled", -1); }
    bool master_node_exclusive() const { return getBool("master_node_exclusive"); }
    std::string machine_mode() const { return getString("machine_mode", "general"); }
    Expression* start() const { return getExpr("start"); }
    std::vector<std::string> feature() const { return getList("feature"); }
    std::vector<int64_t> pool_list() const { return getIntList("pool_list"); }
    std::vector<std::string> adapter_stanzas() const { return getList("adapter_stanzas"); }
    std::string region() const { return getString("region"); }
    // The machine's own port when it gives one, else the cluster's (the
    // reader resolves this).
    int schedd_port() const { return getInt("schedd_port"); }
    int startd_port() const { return getInt("startd_port"); }
    int master_port() const { return getInt("master_port"); }
};

class AdapterStanza : public ConfigStanza {
  public:
    explicit AdapterStanza(const string& name) : ConfigStanza(name, config_type::ADAPTER) {}
    std::string interface_address() const { return getString("interface_address"); }
    std::string interface_name() const { return getString("interface_name"); }
    std::string network_type() const { return getString("network_type"); }
    int64_t network_id() const { return getInt64("network_id"); }
};

class RegionStanza : public ConfigStanza {
  public:
    explicit RegionStanza(const string& name) : ConfigStanza(name, config_type::REGION) {}
    std::vector<std::string> region_mgr_list() const { return getList("region_mgr_list"); }
};

// Another cluster of a multi-cluster setup (or, marked local, this one).
class ClusterStanza : public ConfigStanza {
  public:
    explicit ClusterStanza(const string& name) : ConfigStanza(name, config_type::CLUSTER) {}
    bool local() const { return getBool("local"); }
    bool main_scale_across_cluster() const { return getBool("main_scale_across_cluster"); }
    bool allow_scale_across_jobs() const { return getBool("allow_scale_across_jobs"); }
    std::vector<std::string> cm_hosts() const { return getList("cm_hosts"); }
    int cm_port() const { return getInt("cm_port"); }
    std::vector<std::string> inbound_hosts() const { return getList("inbound_hosts"); }
    std::vector<std::string> outbound_hosts() const { return getList("outbound_hosts"); }
    int inbound_schedd_port() const { return getInt("inbound_schedd_port"); }
};
