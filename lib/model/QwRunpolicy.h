// A machine's run policy: the starter limits, the START expression, the
// machine mode, the task maxima and the class entries (QwRunclass) that say
// how many starters each class may use there. The startd reports it; the
// machine stanza gives the START expression and the machine mode before the
// first report.
//
// Travels as a record of sub-type 190 (docs/wire.md, "Machines"). Its class
// list is always reported whole: a received list replaces the one held.
#pragma once

#include "base/String.h"
#include "model/QwRecordList.h"
#include "model/QwRunclass.h"
#include "util/Context.h"

class Expression;

constexpr QW_Type QW_RUNPOLICY = 190;

constexpr QW_Specification QW_SPEC_RUNPOLICY_MAX_STARTERS = 25201;
constexpr QW_Specification QW_SPEC_RUNPOLICY_MAX_DSTG_STARTERS = 25202;
constexpr QW_Specification QW_SPEC_RUNPOLICY_START = 25203;
constexpr QW_Specification QW_SPEC_RUNPOLICY_MACHINE_MODE = 25204;
constexpr QW_Specification QW_SPEC_RUNPOLICY_MAX_TASKS = 25205;
constexpr QW_Specification QW_SPEC_RUNPOLICY_DSTG_MAX_TASKS = 25206;
constexpr QW_Specification QW_SPEC_RUNPOLICY_CLASSES = 25207;

class QwRunpolicy : public Context {
  public:
    QwRunpolicy();
    ~QwRunpolicy() override;
    QwRunpolicy(const QwRunpolicy&) = delete;
    QwRunpolicy& operator=(const QwRunpolicy&) = delete;

    QW_Type sub_type() const override { return QW_RUNPOLICY; }
    const char* type_name() const override { return "QwRunpolicy"; }

    int max_starters() const { return max_starters_; }
    int max_dstg_starters() const { return max_dstg_starters_; }
    void set_max_starters(int n) { max_starters_ = n; }
    void set_max_dstg_starters(int n) { max_dstg_starters_ = n; }
    // Negative: no limit.
    int max_tasks_per_machine() const { return max_tasks_; }
    int dstg_max_tasks_per_machine() const { return dstg_max_tasks_; }
    void set_max_tasks_per_machine(int n) { max_tasks_ = n; }
    void set_dstg_max_tasks_per_machine(int n) { dstg_max_tasks_ = n; }
    // "general", "exclusive", "batch", "interactive", ...
    const string& machine_mode() const { return machine_mode_; }
    void set_machine_mode(const string& mode) { machine_mode_ = mode; }
    bool exclusive() const { return machine_mode_ == "exclusive"; }

    // The START expression, parsed; null when there is none or its text does
    // not parse. The policy keeps it.
    Expression* start_expr() const { return start_; }
    const string& start_text() const { return start_text_; }
    // Parses text as the START expression (an empty text removes it);
    // answers 1, or 0 when it does not parse (no expression then).
    int set_start(const string& text);

    QwRecordList<QwRunclass>& classes() { return classes_; }
    // The class entry of that name, or null.
    QwRunclass* find_class(const char* name) const;

    int encode(QwStream& s) override;
    int decode(QW_Specification spec, QwStream& s) override;
    Element* fetch(QW_Specification spec) override;
    int do_insert(QW_Specification spec, Element* e) override;

  private:
    int max_starters_ = 0;
    int max_dstg_starters_ = 0;
    int max_tasks_ = -1;
    int dstg_max_tasks_ = -1;
    string machine_mode_;
    string start_text_;
    Expression* start_ = nullptr;
    QwRecordList<QwRunclass> classes_;
};
