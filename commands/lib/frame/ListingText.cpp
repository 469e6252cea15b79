/*
 * Turns fields of job records into the short texts that listings print, and prints the two
 * resource-usage blocks itself through dprintfx. The const char* results point into statics,
 * except where trunc_string hands back its own argument, so a second call to the same routine
 * changes what an earlier pointer shows. A long adapter list also passes through trunc_string and
 * overwrites that routine's buffer. FormatCpuList appends to the caller's string instead, and
 * VectorStringToChar3 allocates its result.
 */
#include "commands/lib/frame/ListingText.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "api/TextFormats.h"
#include "commands/lib/frame/CommandFrame.h"
#include "log/Log.h"
#include "model/AdapterReq.h"

const char* CreateTimeString(const int64_t* when, int form) {
    static char text[64];  // room for any year the clock can give
    time_t t = static_cast<time_t>(*when);
    struct tm local {};
    // localtime_r fills the struct given here rather than the one localtime shares. tm_mon counts
    // from 0 and tm_year from 1900, so a time in January 2024 holds 0 and 124 and needs the
    // additions below.
    localtime_r(&t, &local);
    if (form == 1) {
        snprintf(text, sizeof text, "%02d/%02d/%04d %02d:%02d", local.tm_mon + 1, local.tm_mday,
                 local.tm_year + 1900, local.tm_hour, local.tm_min);
    } else {
        snprintf(text, sizeof text, "%02d/%02d %02d:%02d", local.tm_mon + 1, local.tm_mday,
                 local.tm_hour, local.tm_min);
    }
    return text;
}

const char* trunc_string(const char* text, int limit) {
    static char copy[4096];
    if (!text) return text;
    // A negative limit asks for no cut: copying a negative count would run wild.
    if (limit < 0 || static_cast<long>(strlen(text)) < limit) return text;
    // The text has at least limit characters here, so n bytes can be read, and the cap of 4095
    // leaves one byte for the terminator. With limit 5, "abcd" was returned as itself above, while
    // "abcde" is copied whole; limit 0 gives an empty text.
    size_t n = limit > 4095 ? 4095 : static_cast<size_t>(limit);
    memcpy(copy, text, n);
    copy[n] = '\0';
    return copy;
}

namespace {
// One block's message numbers and default texts, by line.
struct UsageLines {
    // Places 0 to 2 are the user, system and total times, whose formats take a text and
    // microseconds; places 3 to 16 are counters, whose formats take one long long. displayUsage
    // depends on this order.
    int numbers[17];
    const char* texts[17];
};

const UsageLines kStarter = {
    {504, 505, 506, 455, 456, 457, 458, 459, 460, 461, 462, 463, 464, 465, 466, 467, 468},
    {"  Starter User Time: %1$s.%2$6.6d\n", "Starter System Time: %1$s.%2$6.6d\n",
     " Starter Total Time: %1$s.%2$6.6d\n", "     Starter maxrss: %1$lld\n",
     "      Starter ixrss: %1$lld\n", "      Starter idrss: %1$lld\n",
     "      Starter isrss: %1$lld\n", "     Starter minflt: %1$lld\n",
     "     Starter majflt: %1$lld\n", "      Starter nswap: %1$lld\n",
     "    Starter inblock: %1$lld\n", "    Starter oublock: %1$lld\n",
     "     Starter msgsnd: %1$lld\n", "     Starter msgrcv: %1$lld\n",
     "   Starter nsignals: %1$lld\n", "      Starter nvcsw: %1$lld\n",
     "     Starter nivcsw: %1$lld\n"}};

const UsageLines kStep = {
    {507, 508, 509, 469, 470, 471, 472, 473, 474, 475, 476, 477, 478, 479, 480, 481, 482},
    {"     Step User Time: %1$s.%2$6.6d\n", "   Step System Time: %1$s.%2$6.6d\n",
     "    Step Total Time: %1$s.%2$6.6d\n", "        Step maxrss: %1$lld\n",
     "         Step ixrss: %1$lld\n", "         Step idrss: %1$lld\n",
     "         Step isrss: %1$lld\n", "        Step minflt: %1$lld\n",
     "        Step majflt: %1$lld\n", "         Step nswap: %1$lld\n",
     "       Step inblock: %1$lld\n", "       Step oublock: %1$lld\n",
     "        Step msgsnd: %1$lld\n", "        Step msgrcv: %1$lld\n",
     "      Step nsignals: %1$lld\n", "         Step nvcsw: %1$lld\n",
     "        Step nivcsw: %1$lld\n"}};

void timeLine(const UsageLines& lines, int i, int64_t seconds, int micros) {
    string text = format_time(static_cast<double>(seconds));
    // The format pads the microseconds to six digits, so 5000 prints as 005000; unpadded, it would
    // read as a larger fraction of a second.
    dprintfx(0x83, 14, lines.numbers[i], lines.texts[i], text.c_str(), micros);
}

void displayUsage(const UsageLines& lines, const rusage64* u) {
    timeLine(lines, 0, u->utime_sec, static_cast<int>(u->utime_usec));
    timeLine(lines, 1, u->stime_sec, static_cast<int>(u->stime_usec));
    // The total on the low 32 bits of each field, a carry past a whole second.
    int32_t micros = static_cast<int32_t>(u->utime_usec) + static_cast<int32_t>(u->stime_usec);
    int32_t seconds = static_cast<int32_t>(u->utime_sec) + static_cast<int32_t>(u->stime_sec);
    // One carry is enough while each part is below a million: 700000 + 600000 gives 1300000, which
    // becomes 300000 and one more second.
    if (micros > 999999) {
        micros -= 1000000;
        seconds += 1;
    }
    timeLine(lines, 2, seconds, micros);
    // Value i is printed with number and text 3 + i, so this order must match the tables; a field
    // moved here would appear under another's label.
    const int64_t counters[14] = {u->maxrss, u->ixrss,  u->idrss,   u->isrss,    u->minflt,
                                  u->majflt, u->nswap,  u->inblock, u->oublock,  u->msgsnd,
                                  u->msgrcv, u->nsignals, u->nvcsw, u->nivcsw};
    for (int i = 0; i < 14; ++i) {
        dprintfx(0x83, 14, lines.numbers[3 + i], lines.texts[3 + i],
                 static_cast<long long>(counters[i]));
    }
}
}  // namespace

void display_rusage_starter(const rusage64* usage) {
    displayUsage(kStarter, usage);
}

void display_rusage_step(const rusage64* usage) {
    displayUsage(kStep, usage);
}

void FormatCpuList(QWQ_TASK_CPU** cpus, int count, string& out) {
    if (!cpus) return;
    for (int i = 0; i < count; ++i) {
        if (!cpus[i]) continue;
        // The comma comes before the first entry too, so with CPU texts 4 and 5 FormatTaskInstance
        // ends in ":,4,5".
        out += ",";
        out += cpus[i]->cpu;
    }
}

const char* FormatAdapterReqList(QWQ_ADAPTER_REQ** reqs, int count) {
    static char temp_buffer[1024];
    temp_buffer[0] = '\0';
    if (count < 1 || !reqs) return temp_buffer;
    std::string text;
    bool first = true;
    for (int i = 0; i < count; ++i) {
        if (!reqs[i]) continue;
        if (!first) text += ",";
        // Cleared before library_req is looked at, so a requirement without one still takes a
        // place: "a", none and "b" give "a,,b". A null entry takes no place.
        first = false;
        if (reqs[i]->library_req) {
            string one;
            reqs[i]->library_req->format(one);
            text += one.c_str();
        }
    }
    if (text.size() < 1019) {
        memcpy(temp_buffer, text.c_str(), text.size() + 1);
    } else {
        memcpy(temp_buffer, trunc_string(text.c_str(), 1019), 1019);
        // The 1019 characters and these 5 bytes, terminator included, fill the 1024 of temp_buffer
        // exactly; a change to one size needs the others changed too.
        memcpy(temp_buffer + 1019, "...)", 5);
    }
    return temp_buffer;
}

const char* FormatTaskInstance(QWQ_TASK_INST* instance) {
    static string text;
    text.clear();
    if (!instance) return text.c_str();
    const char* name = instance->machine ? instance->machine->name : nullptr;
    if (!name || !*name) {
        text = "null";
    } else {
        std::string host = string(name).trim_domain().str();
        // A host of 49 characters or more becomes its first 47 and "-", 48 in all.
        if (host.size() > 48) host = host.substr(0, 47) + "-";
        text = host.c_str();
    }
    text += ":";
    text += string(instance->number);
    text += ":";
    if (instance->cpus) FormatCpuList(instance->cpus, instance->cpu_count, text);
    return text.c_str();
}

char* VectorStringToChar3(Vector<string>* list) {
    if (!list) return nullptr;
    std::string joined;
    for (int i = 0; i < list->size(); ++i) {
        if (i > 0) joined += " ";
        joined += (*list)[i].c_str();
    }
    // strdup allocates with malloc, so the caller releases the text with free. An empty list gives
    // an allocated empty text, not null.
    char* copy = strdup(joined.c_str());
    if (!copy) OutOfMemory();
    return copy;
}
