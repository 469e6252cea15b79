/*
 * Carries a job control command from its words to its exit status. jobcontrol_start answers the
 * help letters, JobSelection::take gathers users, hosts, job ids and the cluster option by option,
 * and jobcontrol_finish turns the request's result into messages and ends the command. WordArray
 * is the bridge between std::string and the null-ended char** lists that the parsing routines
 * take. Many routines end the process through command_exit, so code after them runs only when the
 * check passed.
 */
#include "commands/lib/jobcontrol/JobControl.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <string>

#include "api/ApiProcess.h"
#include "api/JobControlCommand.h"
#include "api/QwGetOpt.h"
#include "commands/lib/frame/ArgumentLists.h"
#include "commands/lib/frame/CommandFrame.h"
#include "commands/lib/jobcontrol/ApiCommand.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "log/Log.h"

WordArray::WordArray(char** words) {
    for (char** w = words; w && *w; ++w) words_.push_back(*w);
}

WordArray& WordArray::operator=(const WordArray& other) {
    // Only the words are copied. The pointers stay with other, so each array frees its own strdup
    // copies once.
    if (this != &other) assign(other.words_);
    return *this;
}

WordArray::~WordArray() {
    clearArray();
}

void WordArray::clearArray() {
    // The pointers come from strdup in array(), hence free. The words stay; only the char** form
    // is dropped.
    for (char* p : ptrs_) free(p);
    ptrs_.clear();
}

void WordArray::assign(const std::vector<std::string>& words) {
    clearArray();
    words_ = words;
}

void WordArray::add(const std::string& word) {
    // A pointer list made earlier would lack the new word, so it is dropped; whoever still holds a
    // result of array() must ask again.
    clearArray();
    words_.push_back(word);
}

char** WordArray::array() {
    // Each call rebuilds the copies and ends the previous result. The closing null is added even
    // with no words, so the caller gets a valid empty list. The array belongs to this object and
    // must not be freed by the caller.
    clearArray();
    for (const std::string& w : words_) ptrs_.push_back(strdup(w.c_str()));
    ptrs_.push_back(nullptr);
    return ptrs_.data();
}

bool JobIds::add(char* word) {
    char* one[] = {word, nullptr};
    char** cursor = one;
    PROC_ID* ids = nullptr;
    // The word is parsed alone just to check it. The parsed ids are thrown away and the word is
    // kept as typed, for split to parse again; a word that fails is not added.
    if (!GetProcs(&cursor, &ids)) return false;
    free(ids);
    words_.push_back(word);
    return true;
}

void JobIds::split(WordArray& steps, WordArray& jobs) {
    // Both results are emptied first, so an early return leaves no words from an earlier call in
    // them.
    steps = WordArray();
    jobs = WordArray();
    if (words_.empty()) return;
    WordArray all;
    // The cursor below walks pointers owned by all, which must therefore outlive the GetProcs
    // call.
    all.assign(words_);
    char** cursor = all.array();
    PROC_ID* ids = nullptr;
    if (!GetProcs(&cursor, &ids) || !ids) return;
    char** s = nullptr;
    char** j = nullptr;
    if (CreateSteplistJoblist(&s, &j, ids)) {
        // WordArray copies the words, which is why the lists can be freed below.
        steps = WordArray(s);
        jobs = WordArray(j);
    }
    free_word_list(s);
    free_word_list(j);
    free(ids);
}

void jobcontrol_usage_exit(void (*usage)(), int status) {
    usage();
    command_exit(status);
}

void jobcontrol_start(const char* name, int argc, char** argv, void (*usage)(),
                      void (*help)(), bool firstWordOnly) {
    frame_start(name, 0);
    if (NLS_CommandLineCheck(argc, argv, MyName)) frame_not_ascii(1);
    // Also guarantees that argv[1] exists for the test below.
    if (argc < 2) jobcontrol_usage_exit(usage, 1);
    char c = 0;
    if (firstWordOnly) {
        // strchr also finds the terminator of its text, so a lone "-" would match without the last
        // test. Only the second character counts: "-Hx" is taken as -H.
        if (argv[1][0] == '-' && strchr("?Hv", argv[1][1]) && argv[1][1]) c = argv[1][1];
    } else {
        c = frame_help_pass(argc, argv);
    }
    // With c still 0 no help was asked for, and jobcontrol_help returns so that the command goes
    // on.
    jobcontrol_help(c, usage, help);
}

void jobcontrol_help(char letter, void (*usage)(), void (*help)()) {
    switch (letter) {
        case '?':
            // The cases have no break because command_exit does not return; if it did, -? would
            // run on into the help.
            jobcontrol_usage_exit(usage, 0);
        case 'H':
            help();
            command_exit(0);
        case 'v':
            print_version_line(MyName);
            command_exit(0);
        default:
            break;
    }
}

bool jobcontrol_cluster_ok(const char* value, void (*usage)()) {
    if (!value || !*value) {
        dprintfx(0x83, 5, 6, "%1$s: 7430-284 The cluster must be provided for -X for this command.\n",
                 MyName);
        usage();
        return false;
    }
    // The comparison is exact, so "ALL" is not treated as the reserved word. The message and usage
    // are printed here; ending the command is left to the caller.
    if (strcmp(value, "all") == 0 || strcmp(value, "any") == 0) {
        dprintfx(FRAME_ERROR, 1, 136,
                 "%1$s: The reserved word \"%2$s\" is not a valid value for -X for this command.\n",
                 MyName, value);
        usage();
        return false;
    }
    return true;
}

void print_no_configuration() {
    dprintfx(0x83, 1, 16, "%1$s: 7430-023 Could not obtain configuration data.\n", MyName);
}

void print_user_list_error() {
    dprintfx(0x83, 14, 323,
             "%1$s: 7430-263 Encountered one or more errors while processing the list "
             "of user names.\n",
             MyName);
}

void print_group_list_error() {
    dprintfx(0x83, 43, 4,
             "%1$s: 7430-849 Encountered one or more errors while processing the list "
             "of group names.\n",
             MyName);
}

void print_administrator_only() {
    dprintfx(0x83, 1, 18,
             "%1$s: 7430-025 Only the Quernwright administrator is permitted to issue this "
             "command.\n",
             MyName);
}

void print_owner_text() {
    dprintfx(FRAME_ERROR, 1, 38,
             "%1$s: You are not authorized to issue this command. Only the owner of the job or "
             "the Quernwright administrator may issue the %2$s command.\n",
             MyName, MyName);
}

namespace {
// Empty until jobcontrol_security_checks stores the group, so print_admin_group_text is useful
// only after that call. A later check can invalidate a pointer taken from jobcontrol_admin_group.
std::string g_adminGroup;
}  // namespace

const char* jobcontrol_admin_group() {
    return g_adminGroup.c_str();
}

bool jobcontrol_security_checks() {
    QwCluster* c = ApiProcess::theConfig ? ApiProcess::theConfig->cluster() : nullptr;
    if (!c) return false;
    // The keyword's value is compared without regard to case. False covers a missing configuration
    // or cluster as well as any other value; true means the mode is on and a group is named, not
    // that the user belongs to it.
    if (strcasecmp(c->getString("SEC_ENABLEMENT").c_str(), "VQNZSEC") != 0) return false;
    g_adminGroup = c->getString("SEC_ADMIN_GROUP");
    if (g_adminGroup.empty()) {
        dprintfx(0x83, 8, 34,
                 "%1$s: 7430-191 %2$s is enabled for this Quernwright cluster. The %3$s keyword "
                 "of the configuration file must be assigned a value.\n",
                 MyName, "VQNZSEC", "SEC_ADMIN_GROUP");
        command_exit(1);
    }
    return true;
}

void print_admin_group_text() {
    print_group_text(jobcontrol_admin_group());
}

void print_group_text(const char* group) {
    // A null group is printed as an empty text, since %s needs a valid pointer.
    dprintfx(0x83, 8, 35,
             "%1$s: 7430-193 %2$s is enabled for this Quernwright cluster. Only members of the "
             "%3$s group %4$s are permitted to issue this command.\n",
             MyName, "VQNZSEC", "UNIX", group ? group : "");
}

void jobcontrol_finish(int result, bool quiet, const JobControlTexts& texts,
                       const std::string& selection, const std::string& why) {
    // Result 1 is the success and the only way to status 0. quiet silences the sent, not-sent and
    // general refused messages, while the specific ones below are printed regardless. sent and
    // notSent are called without a test, so a command must supply both; unchanged and refused may
    // be left empty.
    if (result == 1) {
        if (!quiet) texts.sent();
        command_exit(0);
    }
    switch (result) {
        case jobcontrol_result::NO_SUCH_STEP:
            dprintfx(0x83, 1, 170,
                     "%1$s: 7430-600 The central manager has no job step that matches %2$s.\n",
                     MyName, selection.empty() ? "the request" : selection.c_str());
            command_exit(1);
        case jobcontrol_result::NOT_PERMITTED:
            print_owner_text();
            command_exit(1);
        case jobcontrol_result::NOTHING_TO_CHANGE:
            // Without an unchanged text this result falls through to the general refusal at the
            // end.
            if (texts.unchanged) {
                texts.unchanged();
                command_exit(1);
            }
            break;
        default:
            break;
    }
    if (result == -1 && texts.refused) texts.refused();
    // The reason comes before the general line and ignores quiet: a quiet command that could not
    // send prints just this line, then ends with status 1.
    if (result == jobcontrol_result::NOT_SENT && !why.empty())
        dprintfx(FRAME_ERROR, 1, 176, "%1$s: %2$s.\n", MyName, why.c_str());
    // The central manager answered: the request was sent, and refused.
    if (!quiet) result == jobcontrol_result::NOT_SENT ? texts.notSent() : api_request_refused();
    command_exit(1);
}

namespace {
WordArray optionWords(QwGetOpt& opt, bool hostsCanonical, bool asHosts) {
    char** cursor = opt.list();
    // hostsCanonical matters only for hosts; plain strings ignore it. The words are copied into
    // out before the list is freed.
    char** list = asHosts ? GetHosts(&cursor, hostsCanonical ? 1 : 0) : GetStrings(&cursor);
    WordArray out(list);
    free_word_list(list);
    return out;
}
}  // namespace

std::string JobSelection::describe() const {
    auto join = [](const std::vector<std::string>& words) {
        std::string out;
        for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
        return out;
    };
    // Job ids win over the other choices. Otherwise users u1 and u2 with host h1 give "-u u1 u2 -h
    // h1", and no selection gives an empty text, for which jobcontrol_finish prints "the request".
    if (!ids.empty()) return join(ids.words());
    std::string out;
    if (!users.absent()) out = "-u " + join(users.words());
    // The hosts as typed are preferred, so that a message shows the user's own words; the
    // canonical ones stand in when only takeHosts was called.
    const WordArray& typed = rawHosts.absent() ? hosts : rawHosts;
    if (!typed.absent()) out += (out.empty() ? "-h " : " -h ") + join(typed.words());
    return out;
}

void JobSelection::takeHosts(QwGetOpt& opt) {
    hosts = optionWords(opt, true, true);
    // Set so that a job id met afterwards is refused in take.
    selection = true;
}

bool JobSelection::take(char letter, QwGetOpt& opt, void (*usage)()) {
    switch (letter) {
        case 'u':
            users = optionWords(opt, false, false);
            selection = true;
            return true;
        case 'h':
            takeHosts(opt);
            // The same option is read a second time without canonical names, for describe to show;
            // hosts keeps the canonical form.
            rawHosts = optionWords(opt, false, true);
            return true;
        case 'X':
            cluster = opt.value();
            if (!jobcontrol_cluster_ok(cluster, usage)) command_exit(1);
            return true;
        case '@':
            if (selection) {
                dprintfx(0x83, 1, 13,
                         "%1$s: 7430-019 Job ids must not be specified when host or user names "
                         "are also specified.\n",
                         MyName);
                command_exit(1);
            }
            if (!ids.add(opt.value())) command_exit(1);
            return true;
        default:
            // Tells the command that the letter is not a shared one and is its own to handle.
            return false;
    }
}

void jobcontrol_no_selection(void (*usage)()) {
    dprintfx(0x83, 5, 4, "%1$s: 7430-282 A userlist, hostlist or joblist must be specified.\n",
             MyName);
    jobcontrol_usage_exit(usage, 1);
}

void jobcontrol_favor_checks(QwJobControlCommand& cmd) {
    // Tested first because jobcontrol_security_checks also answers false without a configuration,
    // and the user would then get the administrator message instead.
    if (!ApiProcess::theConfig) {
        print_no_configuration();
        command_exit(1);
    }
    // The order matters: the security check runs first and may store the group or end the command.
    // The administrator test is made only when that check returns false.
    if (!jobcontrol_security_checks() && !user_is_qw_administrator(ApiProcess::theApiProcess)) {
        print_administrator_only();
        command_exit(1);
    }
    cmd.verifyConfig();
}
