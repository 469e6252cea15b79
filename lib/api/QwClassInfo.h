// One class of the class query's answer, as the commands read it through
// qw_get_data: the central manager's slot counts (name 3700, free 3735,
// maximum 3736, constraint bits 3737: 1 free slots held by a starter limit,
// 2 maximum slots held by it, 4 free slots held at 0 by the class's running
// job limit) joined with what the class's stanza of the local configuration
// says (priority 3701, user and group lists 3702 to 3705, administrators
// 3706, maxjobs 3711, comment 3714, max_total_tasks 3739, preempt and start
// classes 3740, 3741, class users 3743 first / 3744 next). The
// configuration sets no resource requirements, limits, checkpoint
// directory, nice value or restart setting of a class: the resource chains
// and texts answer none, every limit pair is unlimited, the rest 0 or -1.
//
// A class user (QwClassUserInfo): name 5000, maxidle 5001, maxqueued 5002,
// maxjobs 5003, max_total_tasks 5004.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/String.h"
#include "util/Context.h"

class QwConfig;

class QwClassUserInfo : public Context {
  public:
    const char* type_name() const override { return "QwClassUserInfo"; }
    string name;
    int maxidle = -1;
    int maxqueued = -1;
    int maxjobs = -1;
    int max_total_tasks = -1;
    Element* fetch(QW_Specification spec) override;
    Element* fetch(const char* n) override { return Context::fetch(n); }
};

class QwClassInfo : public Context {
  public:
    // A class without a limit answers this for either value of a limit pair.
    static constexpr int64_t kUnlimited = INT64_MAX;

    QwClassInfo(const string& name, int maximum, int free, int constraints);
    ~QwClassInfo() override;
    const char* type_name() const override { return "QwClassInfo"; }

    // Takes the class's stanza from the configuration (its own, else the
    // "default" one); nothing without a configuration.
    void configure(QwConfig* config);

    const string& name() const { return name_; }
    int maximum() const { return maximum_; }
    int freeSlots() const { return free_; }
    int constraints() const { return constraints_; }

    Element* fetch(QW_Specification spec) override;
    Element* fetch(const char* n) override { return Context::fetch(n); }

  private:
    string name_;
    int maximum_;
    int free_;
    int constraints_;
    int priority_ = 0;
    int maxjobs_ = -1;
    int maxTotalTasks_ = -1;
    std::vector<string> excludeUsers_, includeUsers_, excludeGroups_, includeGroups_, admin_;
    string comment_;
    string preemptClass_;
    string startClass_;
    std::vector<std::unique_ptr<QwClassUserInfo>> users_;
    size_t userCursor_ = 0;
};
