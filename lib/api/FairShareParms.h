// The fair-share request of qwfs (FairShareOrder, 155, to the central
// manager): save the central manager's fair-share table into a directory of
// its machine, or clear it, or replace it by a saved file. Byte form:
// docs/wire.md, "Fair-share requests".
#pragma once

#include "api/CmdParms.h"
#include "base/String.h"

namespace api_type {
constexpr QW_Type FAIR_SHARE_PARMS = 236;
}  // namespace api_type

namespace fairshareparms_spec {
constexpr QW_Specification SAVE_DIRECTORY = 93601;
constexpr QW_Specification SAVE_FILE = 93602;
constexpr QW_Specification OPERATION = 93603;
}  // namespace fairshareparms_spec

class QwFairShareParms : public CmdParms {
  public:
    // The operations: 1 saves the table into the directory (the file a path
    // in it); 0 clears the table, or restores it from the file when one is
    // named. Any other value does nothing.
    static constexpr int RESET = 0;
    static constexpr int SAVE = 1;

    QwFairShareParms() = default;
    QW_Type sub_type() const override { return api_type::FAIR_SHARE_PARMS; }
    const char* type_name() const override { return "QwFairShareParms"; }

    const string& saveDirectory() const { return directory_; }
    void setSaveDirectory(const string& d) { directory_ = d; }
    const string& saveFile() const { return file_; }
    void setSaveFile(const string& f) { file_ = f; }
    int operation() const { return operation_; }
    void setOperation(int op) { operation_ = op; }

    int encode(QwStream& s) override;
    Element* fetch(QW_Specification spec) override;
    Element* fetch(const char* name) override { return CmdParms::fetch(name); }
    int do_insert(QW_Specification spec, Element* e) override;

  private:
    string directory_;
    string file_;
    int operation_ = RESET;
};
