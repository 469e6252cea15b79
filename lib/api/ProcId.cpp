#include "api/ProcId.h"

#include <netdb.h>

#include <climits>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "api/ApiProcess.h"

namespace {

bool allDigits(const std::string& s) {
    if (s.empty() || s.size() > 10) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool toNumber(const std::string& s, int* out) {
    long v = strtol(s.c_str(), nullptr, 10);
    if (v > INT_MAX) return false;
    *out = static_cast<int>(v);
    return true;
}

// Host texts handed out stay valid for the life of the process.
const char* keep(const std::string& host) {
    static std::deque<std::string>* hosts = new std::deque<std::string>;
    hosts->push_back(host);
    return hosts->back().c_str();
}

}  // namespace

PROC_ID* ConvertToProcId(char* word) {
    static PROC_ID id;
    if (!word || !*word) return nullptr;
    std::vector<std::string> parts;
    std::string w(word);
    size_t start = 0;
    for (;;) {
        size_t dot = w.find('.', start);
        parts.push_back(
            w.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    for (const std::string& p : parts)
        if (p.empty()) return nullptr;
    size_t digits = 0;
    while (digits < parts.size() && allDigits(parts[parts.size() - 1 - digits])) ++digits;
    if (digits == 0) return nullptr;
    // Two trailing numbers are job and step; with only one number it is the job.
    size_t numbers = digits >= 2 ? 2 : 1;
    // A host made of numbers only is an address of four: "127.0.0.2.1" is
    // job 1 of 127.0.0.2, "127.0.0.2.1.0" its step 0. Shorter ones keep all
    // but the last two.
    if (digits == parts.size() && digits > 2) numbers = digits == 5 ? 1 : 2;
    int job = 0, step = -1;
    if (!toNumber(parts[parts.size() - numbers], &job)) return nullptr;
    if (numbers == 2 && !toNumber(parts[parts.size() - 1], &step)) return nullptr;
    if (job <= 0) return nullptr;
    std::string host;
    for (size_t i = 0; i + numbers < parts.size(); ++i) {
        if (!host.empty()) host += '.';
        host += parts[i];
    }
    if (host.empty()) host = ApiProcess::create(0)->machineName();
    id.job_number = job;
    id.step_number = step;
    id.host = const_cast<char*>(keep(host));
    return &id;
}

int adjustHostName(string& name) {
    if (name.empty()) return 0;
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    addrinfo* res = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &res) == 0 && res) {
        if (res->ai_canonname && *res->ai_canonname) name = res->ai_canonname;
        freeaddrinfo(res);
    }
    return 0;
}

int nls_verify_string(const char* /*program*/, const char* word) {
    if (!word) return 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(word); *p; ++p)
        if (*p >= 0x80) return 1;
    return 0;
}
