/*
 * Prints the long block of one class as a fixed sequence of labelled lines. Small helpers read a
 * value by its specification number and turn it into text, and line() sends it out under a message
 * number with a fallback format. Lists, resources and limits share one helper each, and the
 * per-user limits are walked last, just before the restart line. Values that cannot be read come
 * out as empty text, 0 or False, so a missing item does not stop the block.
 */
#include <strings.h>

#include <cstdlib>
#include <string>

#include "api/ApiProcess.h"
#include "api/QwApi.h"
#include "api/TextFormats.h"
#include "commands/lib/frame/CommandFrame.h"
#include "commands/lib/status/Class.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "log/Log.h"

namespace qwclass {

namespace {

// A text of the class ("" when it has none).
std::string text(Element* c, int spec) {
    // Takes over the text that qw_get_data hands out, copies it and frees it, so callers have
    // nothing to release.
    char* t = nullptr;
    if (qw_get_data(c, spec, &t) != 0 || !t) return "";
    std::string out = t;
    free(t);
    return out;
}

std::string joined(Element* c, int spec) {
    char** list = nullptr;
    if (qw_get_data(c, spec, &list) != 0) list = nullptr;
    // strings_to_string answers from a buffer that its next call overwrites, so the result is
    // copied into out before the list is freed. A failed read gives an empty text.
    std::string out = strings_to_string(list);
    free_strings(list);
    return out;
}

int number(Element* c, int spec) {
    int v = 0;
    qw_get_data(c, spec, &v);
    return v;
}

int64_t number64(Element* c, int spec) {
    int64_t v = 0;
    qw_get_data(c, spec, &v);
    return v;
}

// A value that cannot be read counts as 0 and so shows as "False".
std::string truth(Element* c, int spec) {
    return number(c, spec) ? "True" : "False";
}

// "name(amount) " of each resource of the chain first / next.
std::string resources(Element* c, int first, int next) {
    std::string out;
    Element* r = nullptr;
    // first fetches the head of the chain and next each later resource. r is set back to null at
    // the end of each turn, so a call that succeeds without delivering an element ends the loop.
    for (int spec = first; qw_get_data(c, spec, &r) == 0 && r; spec = next) {
        std::string name = text(r, 3000);
        int64_t amount = number64(r, 3002);
        std::string shown;
        // These three names, in any case, are amounts of memory and are formatted as bytes; other
        // amounts are plain numbers, so 4 of a resource named gpu gives "gpu(4) ".
        if (strcasecmp(name.c_str(), "ConsumableMemory") == 0 ||
            strcasecmp(name.c_str(), "ConsumableVirtualMemory") == 0 ||
            strcasecmp(name.c_str(), "ConsumableLargePageMemory") == 0) {
            string bytes;
            shown = AbbreviatedByteFormat3(bytes, amount).str();
        } else {
            shown = std::to_string(amount);
        }
        out += name + "(" + shown + ") ";
        r = nullptr;
    }
    return out;
}

// form selects the unit: time, bytes or plain count. It is given the hard limit first and the soft
// limit second, and the specification numbers must be passed in that order.
std::string limits(Element* c, int hardSpec, int softSpec, string& (*form)(string&, int64_t, int64_t)) {
    string out;
    return form(out, number64(c, hardSpec), number64(c, softSpec)).str();
}

// The value is passed as text, so format must take it as %1$s; callers convert numbers first. The
// number selects the catalogue's wording and has to belong to the same label as the fallback.
void line(int number, const char* format, const std::string& value) {
    dprintfx(0x83, 7, number, format, value.c_str());
}

// True only when a configuration is loaded and its cluster names a main cluster; otherwise the
// Allow_Scale_Across line is left out.
bool scaleAcrossConfigured() {
    QwCluster* c = ApiProcess::theConfig ? ApiProcess::theConfig->cluster() : nullptr;
    return c && !c->main_cluster().empty();
}

}  // namespace

// Lines appear in the order of the calls, not of their message numbers. The fallback labels are
// padded so that they end in the same column, which a new line should keep to.
void DisplayClassLong(Element* c) {
    const std::string name = text(c, 3700);
    line(12, "=============== Class %1$s ===============\n", name);
    line(5, "                    Name: %1$s\n", name);
    dprintfx(0x83, 7, 6, "                Priority: %1$d\n", number(c, 3701));
    line(7, "           Exclude_Users: %1$s\n", joined(c, 3702));
    line(8, "           Include_Users: %1$s\n", joined(c, 3703));
    line(13, "          Exclude_Groups: %1$s\n", joined(c, 3704));
    line(14, "          Include_Groups: %1$s\n", joined(c, 3705));
    line(82, "              Exclude_Ks: %1$s\n", joined(c, 3759));
    line(83, "              Include_Ks: %1$s\n", joined(c, 3760));
    line(10, "                   Admin: %1$s\n", joined(c, 3706));
    if (scaleAcrossConfigured()) line(84, "      Allow_Scale_Across: %1$s\n", truth(c, 3761));
    line(88, "                Max_node: %1$s\n", std::to_string(number(c, 3767)));
    line(19, "                 Maxjobs: %1$s\n", std::to_string(number(c, 3711)));
    line(35, "    Resource_requirement: %1$s\n", resources(c, 3712, 3713));
    line(76, "       Node Resource Req: %1$s\n", resources(c, 3747, 3748));
    line(85, "           Max Resources: %1$s\n", resources(c, 3762, 3763));
    line(86, "      Max Node Resources: %1$s\n", resources(c, 3764, 3765));
    // RemoveQuotes may answer a pointer into its argument. The temporary from text() lives until
    // the end of the whole statement, so it is still valid when line() prints it.
    line(20, "           Class_comment: %1$s\n", RemoveQuotes(text(c, 3714).c_str()));
    line(36, "          Class_ckpt_dir: %1$s\n", text(c, 3715));
    line(53, "              Ckpt_limit: %1$s\n", limits(c, 3716, 3717, FormatTimeLimits));
    line(45, "        Wall_clock_limit: %1$s\n", limits(c, 3718, 3719, FormatTimeLimits));
    line(63, "Default_wall_clock_limit: %1$s\n", limits(c, 3745, 3746, FormatTimeLimits));
    line(46, "           Job_cpu_limit: %1$s\n", limits(c, 3720, 3721, FormatTimeLimits));
    line(47, "               Cpu_limit: %1$s\n", limits(c, 3722, 3723, FormatTimeLimits));
    line(48, "              Data_limit: %1$s\n", limits(c, 3724, 3725, FormatByteLimits));
    line(77, "                As_limit: %1$s\n", limits(c, 3749, 3750, FormatByteLimits));
    line(78, "             Nproc_limit: %1$s\n", limits(c, 3751, 3752, FormatUnitLimits));
    line(79, "           Memlock_limit: %1$s\n", limits(c, 3753, 3754, FormatByteLimits));
    line(80, "             Locks_limit: %1$s\n", limits(c, 3755, 3756, FormatUnitLimits));
    line(81, "            Nofile_limit: %1$s\n", limits(c, 3757, 3758, FormatUnitLimits));
    line(49, "              Core_limit: %1$s\n", limits(c, 3726, 3727, FormatByteLimits));
    line(50, "              File_limit: %1$s\n", limits(c, 3728, 3729, FormatByteLimits));
    line(51, "             Stack_limit: %1$s\n", limits(c, 3730, 3731, FormatByteLimits));
    line(52, "               Rss_limit: %1$s\n", limits(c, 3732, 3733, FormatByteLimits));
    line(29, "                    Nice: %1$s\n", std::to_string(number(c, 3734)));
    // The slot counts are printed as they are: a count of -1 shows as -1 and 10000 in full, where
    // the table shows 0 and, without -W, "9999+".
    line(30, "              Free_slots: %1$s\n", std::to_string(number(c, 3735)));
    line(31, "           Maximum_slots: %1$s\n", std::to_string(number(c, 3736)));
    line(39, "         Max_total_tasks: %1$s\n", std::to_string(number(c, 3739)));
    line(61, "     Max_proto_instances: %1$s\n", std::to_string(number(c, 3742)));
    line(87, "     Stripe_min_networks: %1$s\n", truth(c, 3766));
    line(89, "       Provision_job: %1$s\n", truth(c, 3768));
    line(40, "           Preempt_class: %1$s\n", text(c, 3740));
    line(41, "             Start_class: %1$s\n", text(c, 3741));
    Element* user = nullptr;
    // The same kind of walk as in resources: 3743 gives the first user and 3744 each later one,
    // with user reset to null between the calls. A user without a name is passed over, but the
    // walk goes on.
    for (int spec = 3743; qw_get_data(c, spec, &user) == 0 && user; spec = 3744) {
        std::string userName = text(user, 5000);
        if (!userName.empty()) {
            // 24 is the width of the longest label, Default_wall_clock_limit, so the colon after
            // the user's name falls under those of the lines above. The padded text is a new one,
            // freed after printing.
            char* padded = pad_class_user_name(userName.c_str(), 24);
            dprintfx(0x83, 7, 62,
                     "%1$s: maxidle(%2$d) maxqueued(%3$d) maxjobs(%4$d) max_total_tasks(%5$d)\n",
                     padded, number(user, 5001), number(user, 5002), number(user, 5003),
                     number(user, 5004));
            free(padded);
        }
        user = nullptr;
    }
    // Its own number: 39 is Max_total_tasks's, whose label a catalogue would print here.
    line(90, "         Restart: %1$s\n", text(c, 3769));
}

}  // namespace qwclass
