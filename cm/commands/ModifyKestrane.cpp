// The Kestrane partition requests the modify command changes for an idle
// Kestrane step: its size, shape, named partition, connection, rotation,
// requirements, partition type and user list. A partition is asked for in
// one way only (by size, by shape or by name): setting one clears the others,
// so that the Kestrane placement sees exactly one.
#include <cstdlib>
#include <string>
#include <vector>

#include "cm/commands/ModifyJobInboundTransaction.h"
#include "cm/records/cmStep.h"
#include "log/Log.h"
#include "model/StepVars.h"

namespace {

const char* const kFn = "virtual void ModifyJobInboundTransaction::do_command()";
constexpr uint64_t kDispatch = 0x100000;
constexpr uint64_t kModify = 0x20000;
constexpr int kMesh = 0;
constexpr int kTorus = 1;
constexpr int kPreferTorus = 3;

// "XxYxZ" as three numbers; false unless it is exactly three whole numbers
// above 0.
bool parseShape(const string& text, Size3D& out) {
    const std::string t = text.c_str();
    std::vector<int> dims;
    size_t i = 0;
    while (i <= t.size()) {
        size_t x = t.find_first_of("xX", i);
        if (x == std::string::npos) x = t.size();
        const std::string part = t.substr(i, x - i);
        if (part.empty() || part.size() > 9 ||
            part.find_first_not_of("0123456789") != std::string::npos)
            return false;
        dims.push_back(std::atoi(part.c_str()));
        i = x + 1;
    }
    if (dims.size() != 3) return false;
    for (int d : dims)
        if (d <= 0) return false;
    out = Size3D{dims[0], dims[1], dims[2]};
    return true;
}

// What naming a partition had set goes back to the defaults of a request by
// size or shape.
void leaveNamedPartition(StepVars& v) {
    if (v.partition().empty()) return;
    v.setConnectivity(kMesh);
    v.setRotate(1);
    v.setKsRequirements(string());
}

}  // namespace

ModifyJobInboundTransaction::Outcome ModifyJobInboundTransaction::changeKestrane(cmStep* step) {
    using T = QwModifyParms;
    StepVars& v = step->stepVars();
    const char* const id = stepId_.c_str();
    const bool textual = modifyType == T::KS_SHAPE || modifyType == T::KS_PARTITION ||
                         modifyType == T::KS_REQUIREMENTS || modifyType == T::KS_USER_LIST;
    int number = 0;
    string text;
    if (textual ? !textValue(0, text) : !intValue(0, number)) return Outcome::REFUSED;
    switch (modifyType) {
        case T::KS_SIZE:
            if (number <= 0) {
                dprintfx(dbg::ALWAYS,
                         "%s: %d is not a valid value for KS_SIZE.  KS_SIZE value must be be "
                         "greater than zero.  Step %s KS_SIZE will not be changed. \n",
                         kFn, number, id);
                return refuse(KS_BAD_SIZE);
            }
            dprintfx(kDispatch, "Modify KS_SIZE to be %d\n", number);
            v.setKsNodeCount(number);
            v.setShape(Size3D{});
            leaveNamedPartition(v);
            v.setPartition(string());
            break;
        case T::KS_SHAPE: {
            dprintfx(kDispatch, "Modify KS_SHAPE to be %s\n", text.c_str());
            Size3D shape;
            if (!parseShape(text, shape)) {
                dprintfx(dbg::ALWAYS,
                         "%s: %s is not valid for KS_SHAPE.  SHAPE must be specified as XxYxZ "
                         "where X, Y and Z are integers greater than zero.  Step will not be "
                         "changed. \n",
                         kFn, text.c_str());
                return refuse(KS_BAD_SHAPE);
            }
            v.setShape(shape);
            v.setKsNodeCount(0);
            leaveNamedPartition(v);
            v.setPartition(string());
            break;
        }
        case T::KS_CONNECTION:
            if (number != kMesh && number != kTorus && number != kPreferTorus) {
                dprintfx(dbg::ALWAYS,
                         "%s: %d is not a valid value for KS_CONNECTION.  Valid values are %d "
                         "(TORUS), %d (MESH) and %d (PREFER_TORUS).  Step %s KS_CONNECTION will "
                         "not be changed. \n",
                         kFn, number, kTorus, kMesh, kPreferTorus, id);
                return refuse(KS_BAD_VALUE);
            }
            dprintfx(kModify, "Modify KS_CONNECTION to be %d\n", number);
            v.setConnectivity(number);
            break;
        case T::KS_PARTITION:
            if (text.empty()) {
                dprintfx(dbg::ALWAYS,
                         "%s: Requested Kestrane partition name cannot be set to an empty "
                         "string.  Step %s KS_PARTITION will not be changed. \n",
                         kFn, id);
                return refuse(KS_EMPTY_PARTITION);
            }
            dprintfx(kModify, "Modify KS_PARTITION to be %s\n", text.c_str());
            v.setPartition(text);
            v.setKsNodeCount(0);
            v.setShape(Size3D{});
            v.setConnectivity(kMesh);
            v.setRotate(1);
            v.setKsRequirements(string());
            break;
        case T::KS_ROTATE:
            dprintfx(kModify, "Modify KS_ROTATE to be %s\n", number ? "True" : "False");
            v.setRotate(number ? 1 : 0);
            break;
        case T::KS_REQUIREMENTS:
            // An empty expression would ask for nothing: refused with the
            // code of a value not valid, so that the reply's lists stay in step.
            if (text.empty()) {
                dprintfx(dbg::ALWAYS,
                         "%s: Kestrane requirements cannot be set to an empty string.  Step %s "
                         "KS_REQUIREMENTS will not be changed. \n",
                         kFn, id);
                return refuse(KS_BAD_VALUE);
            }
            dprintfx(kModify, "Modify KS_REQUIREMENTS to be %s\n", text.c_str());
            v.setKsRequirements(text);
            break;
        case T::KS_PARTITION_TYPE:
            if (number < 0 || number > 4) {
                dprintfx(dbg::ALWAYS,
                         "%s: %d is not a valid value for KS_PARTITION_TYPE.  Valid values are %d "
                         "(HPC), %d (HTC_SMP) ,%d (HTC_DUAL), %d (HTC_VN) and %d (HTC_LINUX_SMP).  "
                         "Step %s KS_PARTITION_TYPE will not be changed. \n",
                         kFn, number, 0, 1, 2, 3, 4, id);
                return refuse(KS_BAD_VALUE);
            }
            dprintfx(kModify, "Modify KS_PARTITION_TYPE to be %d\n", number);
            v.setKsPartitionType(number);
            break;
        case T::KS_USER_LIST: {
            const std::string words = text.c_str();
            if (words.find_first_not_of(" \t") == std::string::npos) {
                dprintfx(dbg::ALWAYS,
                         "%s: The Kestrane user list cannot be set to an empty string.  Step %s "
                         "KS_USER_LIST will not be changed. \n",
                         kFn, id);
                return refuse(KS_BAD_VALUE);
            }
            dprintfx(kModify, "Modify KS_USER_LIST to be %s\n", text.c_str());
            Vector<string>& users = v.ksUserList();
            users.clear();
            size_t i = 0;
            while ((i = words.find_first_not_of(" \t", i)) != std::string::npos) {
                const size_t end = words.find_first_of(" \t", i);
                users.insert(string(words.substr(i, end - i).c_str()));
                i = end;
            }
            break;
        }
        default:
            break;
    }
    return Outcome::CHANGED;
}
