// The include rules of the source tree. A layer of lib/ includes only itself
// and the layers below it; a room of cm/ includes only the library, itself and
// the rooms below it; a room of commands/lib/ likewise, with no exception, and
// the command programs include only the library and those rooms; none reaches
// into another program or the tests. The orders are those of lib/CMakeLists.txt,
// cm/CMakeLists.txt and commands/CMakeLists.txt. The includes of cm/ that still
// reach up are listed in cm/include-exceptions.txt, a list that may only
// shrink: an entry that is no longer needed fails as well.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, sep)) parts.push_back(part);
    return parts;
}

// Names lowest first; a name may use itself and every name before it.
class Order {
  public:
    Order(std::string what, std::vector<std::string> names)
        : what_(std::move(what)), names_(std::move(names)) {}
    int rank(const std::string& name) const {
        auto it = std::find(names_.begin(), names_.end(), name);
        return it == names_.end() ? -1 : static_cast<int>(it - names_.begin());
    }
    // "base, log" for log: what a name may use.
    std::string upTo(const std::string& name) const {
        std::string text;
        for (int i = 0; i <= rank(name); ++i) text += (i ? ", " : "") + names_[i];
        return text;
    }
    const std::string& what() const { return what_; }

  private:
    std::string what_;
    std::vector<std::string> names_;
};

const Order& layers() {
    static const Order order("lib/CMakeLists.txt", split(QW_LIB_LAYERS, ','));
    return order;
}

const Order& rooms() {
    static const Order order("cm/CMakeLists.txt", split(QW_CM_ROOMS, ','));
    return order;
}

const Order& commandRooms() {
    static const Order order("commands/CMakeLists.txt", split(QW_COMMAND_ROOMS, ','));
    return order;
}

enum class Verdict { Allowed, Upward, Forbidden };

struct Judgement {
    Verdict verdict;
    std::string why;
};

// commands/<program>.cpp or commands/lib/<room>/...: the command programs and
// their library, whose rooms include the library, themselves and the rooms
// below them.
Judgement judgeCommands(const std::vector<std::string>& from,
                        const std::vector<std::string>& to) {
    const bool program = from.size() == 2;
    if (!program && (from.size() < 4 || from[1] != "lib")) {
        return {Verdict::Forbidden, "a file of commands/ is a program or stands in a room of " +
                                        commandRooms().what()};
    }
    if (!program && commandRooms().rank(from[2]) < 0) {
        return {Verdict::Forbidden,
                "commands/lib/" + from[2] + " is no room of " + commandRooms().what()};
    }
    if (to.size() >= 2 && layers().rank(to[0]) >= 0) return {Verdict::Allowed, ""};
    if (to.size() < 4 || to[0] != "commands" || to[1] != "lib" ||
        commandRooms().rank(to[2]) < 0) {
        return {Verdict::Forbidden,
                "the commands include only the library and the rooms of commands/lib/, as "
                "\"commands/lib/<room>/File.h\""};
    }
    if (!program && commandRooms().rank(to[2]) > commandRooms().rank(from[2])) {
        return {Verdict::Upward,
                "the " + from[2] + " room may include only " + commandRooms().upTo(from[2])};
    }
    return {Verdict::Allowed, ""};
}

// What the rules say of file (a path from the source root) including target
// (the text between the quotes or brackets).
Judgement judge(const std::string& file, const std::string& target) {
    std::vector<std::string> from = split(file, '/');
    std::vector<std::string> to = split(target, '/');
    for (const std::string& part : to) {
        if (part == "." || part == "..") {
            return {Verdict::Forbidden,
                    "a header is named from the root of its tree, never relative"};
        }
    }
    if (from[0] == "commands") return judgeCommands(from, to);
    if (from.size() < 3) {
        return {Verdict::Forbidden, file + " stands in no " + (from[0] == "cm" ? "room" : "layer")};
    }
    const std::string& home = from[1];
    if (from[0] == "lib") {
        if (layers().rank(home) < 0) {
            return {Verdict::Forbidden, "lib/" + home + " is no layer of " + layers().what()};
        }
        if (to.size() < 2 || layers().rank(to[0]) < 0) {
            return {Verdict::Forbidden,
                    "the library includes only its own layers, as \"layer/File.h\""};
        }
        if (layers().rank(to[0]) > layers().rank(home)) {
            return {Verdict::Forbidden,
                    "the " + home + " layer may include only " + layers().upTo(home)};
        }
        return {Verdict::Allowed, ""};
    }
    // cm/<room>/...
    if (rooms().rank(home) < 0) {
        return {Verdict::Forbidden, "cm/" + home + " is no room of " + rooms().what()};
    }
    if (to.size() >= 2 && layers().rank(to[0]) >= 0) return {Verdict::Allowed, ""};
    if (to[0] != "cm") {
        return {Verdict::Forbidden,
                "the central manager includes only the library and its own rooms"};
    }
    if (to.size() < 3 || rooms().rank(to[1]) < 0) {
        return {Verdict::Forbidden, "a header of cm/ is included as \"cm/<room>/File.h\""};
    }
    if (rooms().rank(to[1]) > rooms().rank(home)) {
        return {Verdict::Upward, "the " + home + " room may include only " + rooms().upTo(home)};
    }
    return {Verdict::Allowed, ""};
}

struct Include {
    std::string file;  // from the source root
    int line;
    std::string target;
};

bool isSource(const fs::path& p) {
    static const std::set<std::string> kinds = {".h", ".hpp", ".c", ".cc", ".cpp"};
    return kinds.count(p.extension().string()) > 0;
}

// Every #include of the sources under tree (a folder of the source root) that
// names a header of ours: quoted, or in brackets with a folder of the tree
// (a system header has none of those).
std::vector<Include> includesUnder(const std::string& tree, int* files) {
    static const std::regex quoted(R"re(^\s*#\s*include\s*"([^"]+)")re");
    static const std::regex bracketed(R"re(^\s*#\s*include\s*<([^>]+)>)re");
    const fs::path root(QW_SOURCE_DIR);
    std::vector<Include> found;
    *files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root / tree)) {
        if (!entry.is_regular_file() || !isSource(entry.path())) continue;
        ++*files;
        std::string rel = fs::relative(entry.path(), root).generic_string();
        std::ifstream in(entry.path());
        std::string text;
        for (int n = 1; std::getline(in, text); ++n) {
            std::smatch m;
            if (std::regex_search(text, m, quoted)) {
                found.push_back({rel, n, m[1]});
            } else if (std::regex_search(text, m, bracketed)) {
                std::vector<std::string> parts = split(m[1], '/');
                if (parts.size() > 1 && (parts[0] == "cm" || parts[0] == "commands" ||
                                         layers().rank(parts[0]) >= 0)) {
                    found.push_back({rel, n, m[1]});
                }
            }
        }
    }
    return found;
}

std::string where(const Include& inc) {
    return inc.file + ":" + std::to_string(inc.line) + " includes \"" + inc.target + "\"";
}

// The files of cm/ and lib/ must stand in a room or a layer; their folders
// must be rooms or layers.
std::vector<std::string> misplaced(const std::string& tree, const Order& order) {
    std::vector<std::string> faults;
    const fs::path root(QW_SOURCE_DIR);
    for (const auto& entry : fs::directory_iterator(root / tree)) {
        std::string name = entry.path().filename().string();
        if (entry.is_directory() && order.rank(name) < 0) {
            faults.push_back(tree + "/" + name + " is not in the order of " + order.what());
        } else if (entry.is_regular_file() && isSource(entry.path())) {
            faults.push_back(tree + "/" + name + " stands in no folder of " + order.what());
        }
    }
    return faults;
}

using Pair = std::pair<std::string, std::string>;  // file, included header

const char* const kExceptions = QW_SOURCE_DIR "/cm/include-exceptions.txt";

std::vector<Pair> readExceptions(std::vector<std::string>& faults) {
    std::vector<Pair> entries;
    std::ifstream in(kExceptions);
    if (!in) faults.push_back(std::string("cannot read ") + kExceptions);
    std::string text;
    for (int n = 1; std::getline(in, text); ++n) {
        text = text.substr(0, text.find('#'));
        std::istringstream words(text);
        std::string file, target, rest;
        if (!(words >> file)) continue;
        if (!(words >> target) || (words >> rest)) {
            faults.push_back("cm/include-exceptions.txt:" + std::to_string(n) +
                             ": a line is a file and the header it includes");
            continue;
        }
        entries.emplace_back(file, target);
    }
    return entries;
}

TEST(IncludeRules, JudgesEachKindOfInclude) {
    struct Case {
        const char* file;
        const char* target;
        Verdict verdict;
    } cases[] = {
        {"lib/base/String.cpp", "base/String.h", Verdict::Allowed},
        {"lib/model/QwMachine.h", "trans/Machine.h", Verdict::Allowed},
        {"lib/trans/Machine.cpp", "model/Job.h", Verdict::Forbidden},
        {"lib/util/Element.cpp", "String.h", Verdict::Forbidden},
        {"lib/util/Element.cpp", "../base/String.h", Verdict::Forbidden},
        {"lib/model/Job.cpp", "cm/records/cmJob.h", Verdict::Forbidden},
        {"lib/nowhere/X.cpp", "base/String.h", Verdict::Forbidden},
        {"lib/Loose.h", "base/String.h", Verdict::Forbidden},
        {"cm/records/cmStep.cpp", "model/Step.h", Verdict::Allowed},
        {"cm/records/cmStep.cpp", "cm/records/cmJob.h", Verdict::Allowed},
        {"cm/sched/Hard.cpp", "cm/records/cmStep.h", Verdict::Allowed},
        {"cm/records/cmMachine.cpp", "cm/sched/Scheduler.h", Verdict::Upward},
        {"cm/records/cmStep.cpp", "cm/cmJob.h", Verdict::Forbidden},
        {"cm/records/cmStep.cpp", "cm/nowhere/X.h", Verdict::Forbidden},
        {"cm/records/cmStep.cpp", "peers/SimSchedd.h", Verdict::Forbidden},
        {"cm/Loose.cpp", "log/Log.h", Verdict::Forbidden},
        {"cm/commands/QueryJobs.cpp", "commands/lib/frame/StepStatus.h", Verdict::Forbidden},
        {"lib/api/QwApi.cpp", "commands/lib/frame/CommandFrame.h", Verdict::Forbidden},
        {"commands/lib/queue/Queue.cpp", "commands/lib/queue/QueueLong.h", Verdict::Allowed},
        {"commands/lib/queue/Queue.cpp", "commands/lib/frame/CommandFrame.h", Verdict::Allowed},
        {"commands/lib/queue/Queue.cpp", "api/QwQuery.h", Verdict::Allowed},
        {"commands/lib/frame/StepStatus.cpp", "commands/lib/queue/Queue.h", Verdict::Upward},
        {"commands/lib/jobcontrol/JobControl.cpp", "commands/lib/control/Qwfs.h",
         Verdict::Upward},
        {"commands/lib/queue/Queue.cpp", "QueueLong.h", Verdict::Forbidden},
        {"commands/lib/queue/Queue.cpp", "commands/lib/QueueLong.h", Verdict::Forbidden},
        {"commands/lib/queue/Queue.cpp", "commands/lib/nowhere/X.h", Verdict::Forbidden},
        {"commands/lib/queue/Queue.cpp", "cm/records/cmStep.h", Verdict::Forbidden},
        {"commands/lib/queue/Queue.cpp", "peers/SimSchedd.h", Verdict::Forbidden},
        {"commands/lib/Loose.cpp", "api/QwApi.h", Verdict::Forbidden},
        {"commands/lib/nowhere/X.cpp", "api/QwApi.h", Verdict::Forbidden},
        {"commands/qwq.cpp", "commands/lib/queue/Queue.h", Verdict::Allowed},
        {"commands/qwq.cpp", "cm/daemon/cm.h", Verdict::Forbidden},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(judge(c.file, c.target).verdict, c.verdict) << c.file << " -> " << c.target;
    }
}

TEST(IncludeRules, LibraryLayersIncludeOnlyLowerLayers) {
    std::vector<std::string> faults = misplaced("lib", layers());
    int files = 0;
    for (const Include& inc : includesUnder("lib", &files)) {
        Judgement j = judge(inc.file, inc.target);
        if (j.verdict != Verdict::Allowed) faults.push_back(where(inc) + ": " + j.why);
    }
    EXPECT_GT(files, 0);
    for (const std::string& f : faults) ADD_FAILURE() << f;
}

// A lower room never includes a higher one, except where the list says so;
// every entry of the list is an include that still reaches up.
TEST(IncludeRules, CentralManagerRoomsIncludeOnlyLowerRooms) {
    std::vector<std::string> faults = misplaced("cm", rooms());
    std::vector<Pair> listed = readExceptions(faults);
    std::set<Pair> allowed(listed.begin(), listed.end());
    if (allowed.size() != listed.size())
        faults.push_back("cm/include-exceptions.txt lists a line twice");

    std::set<Pair> upward;
    int files = 0;
    for (const Include& inc : includesUnder("cm", &files)) {
        Judgement j = judge(inc.file, inc.target);
        if (j.verdict == Verdict::Forbidden) {
            faults.push_back(where(inc) + ": " + j.why);
        } else if (j.verdict == Verdict::Upward) {
            upward.insert({inc.file, inc.target});
            if (!allowed.count({inc.file, inc.target})) {
                faults.push_back(where(inc) + ": " + j.why);
            }
        }
    }
    EXPECT_GT(files, 0);
    for (const Pair& p : allowed) {
        if (!upward.count(p)) {
            faults.push_back("cm/include-exceptions.txt: " + p.first + " " + p.second +
                             " names no include that reaches up: remove the line");
        }
    }
    for (const std::string& f : faults) ADD_FAILURE() << f;
}

// The command programs and every room of commands/lib/ include only what the
// order allows: no upward include, and no list of exceptions.
TEST(IncludeRules, CommandRoomsIncludeOnlyLowerRooms) {
    std::vector<std::string> faults = misplaced("commands/lib", commandRooms());
    int files = 0;
    for (const Include& inc : includesUnder("commands", &files)) {
        Judgement j = judge(inc.file, inc.target);
        if (j.verdict != Verdict::Allowed) faults.push_back(where(inc) + ": " + j.why);
    }
    EXPECT_GT(files, 0);
    for (const std::string& f : faults) ADD_FAILURE() << f;
}

}  // namespace
