#include "commands/lib/control/Qwfs.h"

#include <cstdlib>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "api/ApiProcess.h"
#include "api/QwApi.h"
#include "api/QwFairShareInfo.h"
#include "api/QwGetOpt.h"
#include "api/QwQuery.h"
#include "commands/lib/frame/ArgumentLists.h"
#include "commands/lib/frame/CommandFrame.h"
#include "commands/lib/jobcontrol/ApiCommand.h"
#include "commands/lib/jobcontrol/JobControl.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "log/Log.h"

namespace {

// Usage status 2 returns instead of ending the command (the help goes on).
void usage(int status) {
    dprintfx(0x83, 1, 41, "Usage: %1$s", MyName);
    api_piece(42, " [");
    api_usage_choices();
    api_piece(51, " -s");
    api_piece(70, " savedir");
    api_piece(47, " |");
    api_piece(92, " -r");
    api_piece(71, " [savedfile]");
    api_piece(47, " |");
    api_piece(42, " [");
    api_piece(94, " -u");
    api_piece(106, " userlist");
    api_piece(43, " ]");
    api_piece(42, " [");
    api_piece(85, " -g");
    api_piece(107, " grouplist");
    api_piece(43, " ]");
    api_piece(43, " ]");
    api_newline();
    if (status != 2) command_exit(status);
}

[[noreturn]] void help() {
    usage(2);
    api_newline();
    api_help_head();
    // The same entry as api_help_options' -v, with the text this command has
    // always had where no catalogue is read.
    api_piece(119,
              " -v  Displays the name of the command, release number, service level,\n"
              "     service level date, and lowest level of the operating system to\n"
              "     run this release.");
    api_blank();
    struct {
        int option;
        const char* optionText;
        int word;
        const char* wordText;
        int text;
        const char* body;
    } blocks[] = {
        {51, " -s", 70, " savedir", 1,
         "     Saves a snapshot of the historic CPU data in the specified directory.\n"
         "     The central manager must be able to write to the savedir directory.\n"
         "     The directory does not need to be accessible on the node where the\n"
         "     command is issued."},
        {92, " -r", 71, " [savedfile]", 2,
         "     Resets fair share scheduling by either clearing all historic CPU data,\n"
         "     or restoring fair share scheduling to a state corresponding to a file\n"
         "     previously saved by the qwfs -s command. The savedfile file must be\n"
         "     readable by the central manager. A full path name should be specified\n"
         "     for the file. The file does not need to be accessible on the node where\n"
         "     the command is issued."},
        {94, " -u", 106, " userlist", 3,
         "     Is a blank-delimited list of users. Fair share allocation and\n"
         "     utilization information for these users will be displayed."},
        {85, " -g", 107, " grouplist", 4,
         "     Is a blank-delimited list of Quernwright groups. Fair share allocation\n"
         "     and utilization information for these groups will be displayed."},
    };
    for (const auto& b : blocks) {
        api_piece(b.option, b.optionText);
        api_piece(b.word, b.wordText);
        api_newline();
        dprintfx(0x83, 57, b.text, b.body);
        api_blank();
    }
    command_exit(0);
}

// The list of -u or -g; refused lists end the command.
char** readList(QwGetOpt& opts, bool users) {
    if (!opts.check_valid_optlist()) {
        if (users)
            dprintfx(0x83, 14, 318,
                     "%1$s: 7430-251 No userlist was specified. A userlist is required with the "
                     "-u option.\n",
                     MyName);
        else
            dprintfx(0x83, 43, 3,
                     "%1$s: 7430-848 No %2$s was specified. %3$s is required with the %4$s "
                     "option.\n",
                     MyName, "grouplist", "grouplist", "-g");
        usage(1);
    }
    char** cursor = opts.list();
    int count = 0;
    char** list = GetStrings2(&cursor, &count);
    if (!list || count <= 0) {
        free_word_list(list);
        if (users)
            print_user_list_error();
        else
            print_group_list_error();
        command_exit(1);
    }
    return list;
}

[[noreturn]] void request(int operation, const char* directory, const char* file) {
    QW_FAIRSHARE_PARAM r{operation, const_cast<char*>(directory), const_cast<char*>(file)};
    QwError* error = nullptr;
    const int rc = qw_fair_share(410, &error, &r);
    qw_error(&error, 1);
    delete error;
    if (rc != 0) {
        if (rc == -38 || rc == -42 || rc == -43)
            dprintfx(FRAME_ERROR, 1, 150, "%1$s: Check the %2$s log for more information.\n", MyName,
                     "central manager");
        command_exit(1);
    }
    if (operation == 0) api_request_sent();
    command_exit(0);
}

std::string timeText(int64_t when) {
    time_t t = static_cast<time_t>(when);
    struct tm local {};
    localtime_r(&t, &local);
    char buf[64];
    strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y", &local);
    return buf;
}

// The names of the rows printed, users and groups apart.
struct Listed {
    std::set<std::string> users, groups;
};

Listed printTable(Element* info) {
    Listed listed;
    int64_t now = 0;
    int total = 0, interval = 0, n = 0;
    char** names = nullptr;
    int *types = nullptr, *allocated = nullptr, *used = nullptr, *usedKs = nullptr;
    qw_get_data(info, 4900, &now);
    qw_get_data(info, 4901, &total);
    qw_get_data(info, 4902, &interval);
    qw_get_data(info, 4903, &n);
    if (n > 0) {
        qw_get_data(info, 4904, &names);
        qw_get_data(info, 4905, &types);
        qw_get_data(info, 4906, &allocated);
        qw_get_data(info, 4907, &used);
        qw_get_data(info, 4908, &usedKs);
    }
    dprintfx(3, "Current Time: %s\n", timeText(now).c_str());
    dprintfx(3, "FAIR_SHARE_TOTAL_SHARES = %d\n", total);
    dprintfx(3, "FAIR_SHARE_INTERVAL = %d hours\n", interval);
    QwCluster* local = ApiProcess::theConfig ? ApiProcess::theConfig->cluster() : nullptr;
    const bool kestrane = local && local->kestrane_support();
    if (kestrane) {
        dprintfx(3, "%s",
                 "\nName                 Type  Allocated Shares Used Shares KS Used Shares\n"
                 "-------------------- ----- ---------------- ----------- --------------\n");
    } else {
        dprintfx(3, "%s",
                 "\nName                 Type  Allocated Shares Used Shares\n"
                 "-------------------- ----- ---------------- -----------\n");
    }
    for (int i = 0; names && types && allocated && used && usedKs && i < n && names[i]; ++i) {
        const char* type = types[i] ? "group" : "user";
        (types[i] ? listed.groups : listed.users).insert(names[i]);
        if (kestrane)
            dprintfx(3, "%-20s %-5s %16d %11d %14d\n", names[i], type, allocated[i],
                     used[i], usedKs[i]);
        else
            dprintfx(3, "%-20s %-5s %16d %11d\n", names[i], type, allocated[i], used[i]);
    }
    free_strings(names);
    free(types);
    free(allocated);
    free(used);
    free(usedKs);
    return listed;
}

std::vector<std::string> words(char** list) {
    std::vector<std::string> out;
    for (char** w = list; w && *w; ++w) out.push_back(*w);
    return out;
}

// A name asked for that the central manager keeps nothing of: said, and
// the command fails.
bool reportUnknown(const std::vector<std::string>& asked, const std::set<std::string>& listed,
                   bool users) {
    bool all = true;
    for (const std::string& n : asked) {
        if (listed.count(n)) continue;
        all = false;
        if (users)
            dprintfx(0x83, 1, 185, "%1$s: 7430-625 The central manager keeps no user named %2$s.\n",
                     MyName, n.c_str());
        else
            dprintfx(0x83, 1, 186,
                     "%1$s: 7430-626 The central manager keeps no group named %2$s.\n", MyName,
                     n.c_str());
    }
    return all;
}

}  // namespace

int qwfs_main(int argc, char** argv) {
    frame_start("qwfs", FRAME_NULL_PRINTER);
    if (NLS_CommandLineCheck(argc, argv, MyName)) frame_not_ascii(1);
    QwGetOpt opts(argc, argv, "?Hvs:r:u^g^");
    bool save = false, reset = false;
    std::string directory, file;
    char** users = nullptr;
    char** groups = nullptr;
    for (char letter = 0; opts.next(&letter) == 0;) {
        switch (letter) {
            case '?':
                usage(0);
                break;
            case 'H':
                help();
            case 'v':
                print_version_line(MyName);
                command_exit(0);
            case 's':
                if (users || groups || reset || !opts.value()) usage(1);
                save = true;
                directory = opts.value();
                break;
            case 'r':
                if (users || groups || save) usage(1);
                reset = true;
                if (opts.value()) file = opts.value();
                break;
            case 'u':
                if (save || reset) usage(1);
                free_word_list(users);
                users = readList(opts, true);
                break;
            case 'g':
                if (save || reset) usage(1);
                free_word_list(groups);
                groups = readList(opts, false);
                break;
            default:
                usage(1);
        }
    }
    ApiProcess::create(1);
    if (!ApiProcess::theConfig) {
        dprintfx(0x83, 1, 16, "%1$s: 7430-023 Could not obtain configuration data.\n", MyName);
        command_exit(1);
    }
    if (save) request(1, directory.c_str(), nullptr);
    if (reset) request(0, nullptr, file.empty() ? nullptr : file.c_str());

    QwQuery* query = qw_query(QW_QUERY_FAIR_SHARE);
    if (!query) InternalErrors();
    int rc = 0;
    if (users) rc = qw_set_request(query, QueryParms::BY_USERS, users, 0);
    if (groups) rc = qw_set_request(query, QueryParms::BY_GROUPS, groups, 0);
    if (!users && !groups) rc = qw_set_request(query, QueryParms::ALL, nullptr, 0);
    if (rc != 0) InternalErrors();
    int count = 0, code = 0;
    Element* info = qw_get_objs(query, QW_CM, nullptr, &count, &code);
    const std::vector<std::string> askedUsers = words(users), askedGroups = words(groups);
    free_word_list(users);
    free_word_list(groups);
    if (code != 0 && code != query_code::NOTHING) {
        switch (code) {
            case -40:
                dprintfx(0x83, 1, 148,
                         "%1$s: 7430-710 Support for fair share scheduling is not enabled.\n",
                         MyName);
                break;
            case -39:
                dprintfx(0x83, 1, 75,
                         "%1$s: The scheduler in use does not support this function. This "
                         "function is only available under the \"%2$s\" scheduler.\n",
                         MyName, "BACKFILL");
                break;
            case -41:
                dprintfx(0x83, 1, 18,
                         "%1$s: 7430-025 Only the Quernwright administrator is permitted to "
                         "issue this command.\n",
                         MyName);
                break;
            default:
                dprintfx(0x83, 1, 33, "%1$s: 7430-041 Failed to connect to Quernwright.\n",
                         MyName);
                break;
        }
        qw_deallocate(query);
        command_exit(1);
    }
    Listed listed;
    if (count == 1 && info) listed = printTable(info);
    qw_free_objs(query);
    qw_deallocate(query);
    const bool usersKnown = reportUnknown(askedUsers, listed.users, true);
    const bool groupsKnown = reportUnknown(askedGroups, listed.groups, false);
    command_exit(usersKnown && groupsKnown ? 0 : 1);
}
