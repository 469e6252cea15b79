#include "commands/lib/frame/ArgumentLists.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "commands/lib/frame/CommandFrame.h"
#include "config/ConfigTypes.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "log/Log.h"
#include "model/QwMCluster.h"

namespace {

constexpr int kFirstRoom = 128;
constexpr int kGrowth = 32;

void noMemory() {
    dprintfx(0x83, 1, 9, "%1$s: 7430-010 Unable to allocate memory.\n", MyName);
}

bool isWord(const char* w) {
    return w && w[0] != '-';
}

// A null-terminated array being filled.
struct WordList {
    char** words = nullptr;
    int count = 0;
    int room = 0;

    bool start() {
        words = static_cast<char**>(calloc(kFirstRoom + 1, sizeof(char*)));
        room = kFirstRoom;
        if (!words) noMemory();
        return words != nullptr;
    }
    bool add(const char* text) {
        if (count == room) {
            auto* grown = static_cast<char**>(realloc(words, (room + kGrowth + 1) * sizeof(char*)));
            if (!grown) {
                noMemory();
                return false;
            }
            words = grown;
            for (int i = room + 1; i <= room + kGrowth; ++i) words[i] = nullptr;
            room += kGrowth;
        }
        char* copy = strdup(text);
        if (!copy) {
            noMemory();
            return false;
        }
        words[count++] = copy;
        words[count] = nullptr;
        return true;
    }
    char** take() {
        char** w = words;
        words = nullptr;
        return w;
    }
    ~WordList() { free_word_list(words); }
};

struct IdArray {
    PROC_ID* ids = nullptr;
    int count = 0;
    int room = 0;

    bool start() {
        ids = static_cast<PROC_ID*>(calloc(kFirstRoom + 1, sizeof(PROC_ID)));
        room = kFirstRoom;
        if (!ids) noMemory();
        return ids != nullptr;
    }
    bool add(const PROC_ID& id) {
        if (count == room) {
            auto* grown =
                static_cast<PROC_ID*>(realloc(ids, (room + kGrowth + 1) * sizeof(PROC_ID)));
            if (!grown) {
                noMemory();
                return false;
            }
            ids = grown;
            memset(ids + room + 1, 0, kGrowth * sizeof(PROC_ID));
            room += kGrowth;
        }
        ids[count++] = id;
        ids[count] = PROC_ID{0, 0, nullptr};
        return true;
    }
};

char** strings(char*** cursor, int* count, int canonical) {
    if (count) *count = 0;
    if (!cursor || !*cursor || !**cursor) return nullptr;
    WordList list;
    if (!list.start()) return nullptr;
    while (isWord(**cursor)) {
        if (canonical) {
            string host(**cursor);
            adjustHostName(host);
            if (!list.add(host.c_str())) return nullptr;
        } else if (!list.add(**cursor)) {
            return nullptr;
        }
        ++*cursor;
    }
    if (count) *count = list.count;
    return list.take();
}

void badId(const char* word) {
    dprintfx(0x83, 12, 8,
             "%1$s: 7430-232 The format of character string specified \"%2$s\" is not valid for "
             "a Quernwright job or job step.\n",
             MyName, word);
}

int procs(char*** cursor, PROC_ID** out, int* count, bool wordsOnly) {
    if (out) *out = nullptr;
    if (count) *count = 0;
    if (!cursor || !out) return 0;
    IdArray a;
    if (!a.start()) return 0;
    while (*cursor && **cursor && (!wordsOnly || isWord(**cursor))) {
        char* word = **cursor;
        if (wordsOnly) {
            if (char* at = strchr(word, '@')) *at = '\0';
        }
        PROC_ID* id = ConvertToProcId(word);
        if (!id) {
            badId(word);
            free(a.ids);
            return 0;
        }
        if (!a.add(*id)) {
            free(a.ids);
            return 0;
        }
        ++*cursor;
    }
    *out = a.ids;
    if (count) *count = a.count;
    return 1;
}

}  // namespace

void free_word_list(char** list) {
    if (!list) return;
    for (char** p = list; *p; ++p) free(*p);
    free(list);
}

char** GetStrings(char*** cursor) {
    return strings(cursor, nullptr, 0);
}

char** GetStrings2(char*** cursor, int* count) {
    return strings(cursor, count, 0);
}

char** GetHosts(char*** cursor, int canonical) {
    return strings(cursor, nullptr, canonical == 1);
}

char** GetHosts2(char*** cursor, int* count) {
    return strings(cursor, count, 1);
}

int GetProcs(char*** cursor, PROC_ID** out) {
    return procs(cursor, out, nullptr, false);
}

int GetProcs2(char*** cursor, PROC_ID** out, int* count) {
    return procs(cursor, out, count, true);
}

int CreateSteplistJoblist2(char*** steps, char*** jobs, PROC_ID* ids, int* step_count,
                           int* job_count) {
    if (step_count) *step_count = 0;
    if (job_count) *job_count = 0;
    if (steps) *steps = nullptr;
    if (jobs) *jobs = nullptr;
    if (!steps || !jobs || !ids || ids[0].job_number == 0) return 0;
    WordList s, j;
    if (!s.start() || !j.start()) return 0;
    for (PROC_ID* id = ids; id->job_number != 0; ++id) {
        if (id->job_number < 0 || !id->host || strlen(id->host) >= 256 || id->step_number < -1)
            continue;
        std::string text = std::string(id->host) + "." + std::to_string(id->job_number);
        bool ok = id->step_number >= 0
                      ? s.add((text + "." + std::to_string(id->step_number)).c_str())
                      : j.add(text.c_str());
        if (!ok) return 0;
    }
    if (step_count) *step_count = s.count;
    if (job_count) *job_count = j.count;
    *steps = s.take();
    *jobs = j.take();
    return 1;
}

int CreateSteplistJoblist(char*** steps, char*** jobs, PROC_ID* ids) {
    return CreateSteplistJoblist2(steps, jobs, ids, nullptr, nullptr);
}

void GetClusters(char*** cursor, QwCluster* local, SimpleVector<string>& clusters) {
    auto add = [&](const string& name) {
        if (name.empty() || clusters.find(name)) return;
        clusters.insert(name);
    };
    while (cursor && *cursor && isWord(**cursor)) {
        string word(**cursor);
        word.strip();
        ++*cursor;
        if (word == "any") {
            dprintfx(3,
                     "The reserved word \"%1$s\" is not a valid value for -X for this command.\n",
                     "any");
            command_exit(1);
        }
        if (word != "all") {
            add(word);
            continue;
        }
        if (!local || !local->multicluster()) continue;
        add(string(local->local_cluster()));
        for (const std::string& name : local->clusters()) {
            if (name == local->local_cluster()) continue;
            ConfigStanza* st = QwConfig::find_stanza(name.c_str(), config_type::CLUSTER);
            auto* c = dynamic_cast<ClusterStanza*>(st);
            if (c && !c->inbound_hosts().empty() && !c->outbound_hosts().empty()) add(string(name));
            if (st) st->rel_ref("GetClusters");
        }
    }
}

void RequireMultiCluster(QwCluster* local, int status) {
    QwMCluster* own = local ? QwMCluster::getMCluster() : nullptr;
    const bool multi = local && local->multicluster() && own;
    if (own) own->rel_ref(nullptr);
    if (multi) return;
    dprintfx(0x83, 15, 137, "%1$s: No multicluster environment found.\n", MyName);
    command_exit(status);
}
