/*
 * Turns a history record into one line of text and back, and appends such lines to a file. Writing
 * and reading mirror each other: format_history_record escapes each field and puts a tab before
 * it, and parse_history_record splits at the bare tabs, undoes the escapes and checks the numbers.
 * Both rely on the same field order, so a new or moved field has to change in both, together with
 * kFields. Nothing is kept between calls.
 */
#include "api/AccountingHistory.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Change this when the fields change, so that parse_history_record refuses lines of the other
// layout.
constexpr const char* kForm = "1";
// Counts the fields without the form's number; a split line has one part more, 19.
constexpr size_t kFields = 18;

// The backslash is doubled as well, since split could not otherwise tell a backslash followed by t
// in the text from an escaped tab.
std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// The fields of a line, unescaped; false for a stray escape.
bool split(const std::string& line, std::vector<std::string>* fields) {
    // Starting with one empty field means back() is valid from the first character on. An empty
    // line gives one empty field, and a tab at the end gives an empty last one.
    fields->assign(1, std::string());
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == '\t') {
            fields->emplace_back();
        } else if (c == '\\') {
            if (++i >= line.size()) return false;
            char e = line[i];
            if (e == '\\')
                fields->back() += '\\';
            else if (e == 't')
                fields->back() += '\t';
            else if (e == 'n')
                fields->back() += '\n';
            else
                return false;
        } else {
            fields->back() += c;
        }
    }
    return true;
}

// Accepts an optional minus and then digits only: an empty text, a lone "-", a plus or a space is
// refused, and *out is then left as it was.
bool number(const std::string& text, int64_t* out) {
    if (text.empty()) return false;
    size_t i = text[0] == '-' ? 1 : 0;
    if (i == text.size()) return false;
    int64_t v = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        const int64_t d = text[i] - '0';
        // Tested before the multiplication, because signed overflow is undefined. v * 10 + d fits
        // exactly when v is at most (INT64_MAX - d) / 10.
        if (v > (INT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    *out = text[0] == '-' ? -v : v;
    return true;
}

}  // namespace

std::string format_history_record(const HistoryRecord& r) {
    std::string hosts;
    for (const std::string& h : r.hosts) hosts += (hosts.empty() ? "" : ",") + h;
    const std::string fields[] = {r.job_id,
                                  r.step_id,
                                  r.job_name,
                                  r.owner,
                                  r.unix_group,
                                  r.group,
                                  r.class_name,
                                  r.account,
                                  std::to_string(r.queue_date),
                                  std::to_string(r.dispatch_time),
                                  std::to_string(r.completion_date),
                                  std::to_string(r.state),
                                  std::to_string(r.exit_code),
                                  hosts,
                                  std::to_string(r.step_user_us),
                                  std::to_string(r.step_system_us),
                                  std::to_string(r.starter_user_us),
                                  std::to_string(r.starter_system_us)};
    std::string line = kForm;
    for (const std::string& f : fields) line += "\t" + escaped(f);
    return line + "\n";
}

bool parse_history_record(const std::string& line, HistoryRecord* out) {
    std::vector<std::string> f;
    if (!split(line, &f) || f.size() != kFields + 1 || f[0] != kForm) return false;
    // Filled on the side and moved to *out at the very end, so a refused line leaves the caller's
    // record unchanged.
    HistoryRecord r;
    r.job_id = f[1];
    r.step_id = f[2];
    r.job_name = f[3];
    r.owner = f[4];
    r.unix_group = f[5];
    r.group = f[6];
    r.class_name = f[7];
    r.account = f[8];
    int64_t state = 0, code = 0;
    if (!number(f[9], &r.queue_date) || !number(f[10], &r.dispatch_time) ||
        !number(f[11], &r.completion_date) || !number(f[12], &state) || !number(f[13], &code) ||
        !number(f[15], &r.step_user_us) || !number(f[16], &r.step_system_us) ||
        !number(f[17], &r.starter_user_us) || !number(f[18], &r.starter_system_us))
        return false;
    // The two values are read as 64 bits and must fit an int before the casts below.
    if (state < INT32_MIN || state > INT32_MAX || code < INT32_MIN || code > INT32_MAX) return false;
    r.state = static_cast<int>(state);
    r.exit_code = static_cast<int>(code);
    // An empty field means no hosts, not one empty name. For "a,b" at goes 0, 2, 4: the last name
    // ends at the size, 3, and at = 4 ends the loop.
    for (size_t at = 0; !f[14].empty() && at <= f[14].size();) {
        size_t comma = f[14].find(',', at);
        if (comma == std::string::npos) comma = f[14].size();
        r.hosts.push_back(f[14].substr(at, comma - at));
        at = comma + 1;
    }
    *out = std::move(r);
    return true;
}

bool append_history_record(const std::string& path, const HistoryRecord& r, std::string* why) {
    const std::string line = format_history_record(r);
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (why) *why = path + ": " + strerror(errno);
        return false;
    }
    // One write of the whole line: records of several writers do not mix.
    ssize_t n = ::write(fd, line.data(), line.size());
    // Saved at once, since close may change errno before the message is made.
    const int err = errno;
    ::close(fd);
    if (n != static_cast<ssize_t>(line.size())) {
        if (why) *why = path + ": " + (n < 0 ? strerror(err) : "short write");
        return false;
    }
    return true;
}
