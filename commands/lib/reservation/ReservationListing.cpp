#include "commands/lib/reservation/ReservationListing.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "commands/lib/frame/CommandFrame.h"
#include "commands/lib/frame/DisplayRecord.h"
#include "log/Log.h"
#include "model/Reservation.h"

const char* reservation_state_string(int state, bool longNames) {
    static const char* const names[] = {"WAITING", "SETUP", "ACTIVE", "ACTIVE_SHARED", "CANCEL",
                                        "COMPLETE"};
    static const char* const codes[] = {"W", "S", "A", "AS", "CA", "C"};
    if (state < 0 || state > 5) return longNames ? "UNDEFINED" : "U";
    return longNames ? names[state] : codes[state];
}

std::string trunc_reservation_id(const std::string& id, int width) {
    if (width <= 0 || static_cast<int>(id.size()) <= width) return id;
    // host.domain...rid.r[.oid]: the domain parts of the host go first.
    const size_t r = id.rfind(".r");
    size_t rid = r == std::string::npos ? std::string::npos : id.rfind('.', r - 1);
    const size_t dot = id.find('.');
    std::string out = id;
    if (rid != std::string::npos && dot < rid) out = id.substr(0, dot) + id.substr(rid);
    return static_cast<int>(out.size()) > width ? out.substr(0, width) : out;
}

namespace {

std::string localTime(int64_t t, const char* format) {
    char text[64] = {0};
    const time_t at = static_cast<time_t>(t);
    tm local{};
    localtime_r(&at, &local);
    if (format)
        snprintf(text, sizeof text, format, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                 local.tm_min);
    else
        strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &local);
    return text;
}

const Reservation& occurrenceOf(const Reservation& r) {
    const Reservation* o = r.firstOccurrence();
    return o ? *o : r;
}

std::string joined(const std::vector<string>& v, const char* sep) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) out += (i ? sep : "") + std::string(v[i].c_str());
    return out;
}

}  // namespace

void ReservationListing::request(const std::string& fullId) {
    auto at = std::lower_bound(pending_.begin(), pending_.end(), fullId);
    if (at == pending_.end() || *at != fullId) pending_.insert(at, fullId);
}

bool ReservationListing::inWindow(const Reservation& r, const Reservation& o) const {
    const bool recurring = r.reservation_type == Reservation::RECURRING;
    if (begin_ >= 0) {
        if (recurring && r.expiration != -1 && r.expiration <= begin_) return false;
        if (!recurring && o.start_time + r.duration <= begin_) return false;
    }
    return end_ < 0 || o.start_time < end_;
}

std::vector<ReservationListing::Shown> ReservationListing::shown(const Reservation& r) {
    std::vector<Shown> out;
    const Reservation& o = occurrenceOf(r);
    if (!inWindow(r, o)) return out;
    const bool recurring = r.reservation_type == Reservation::RECURRING;
    const std::string base = cut_occurrence_id(r.id()).first.c_str();
    // The requested occurrences of this reservation (-1: none named).
    std::vector<int> asked;
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (cut_occurrence_id(string(it->c_str())).first.c_str() == base) {
            asked.push_back(cut_occurrence_id(string(it->c_str())).second);
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
    if (asked.empty()) asked.push_back(-1);
    const int current = o.occurrence_id;
    for (int n : asked) {
        Shown s;
        s.object = &r;
        s.id = trunc_reservation_id(r.id().c_str(), wide_ ? 0 : 24);
        if (recurring && n >= 0) s.id += "." + std::to_string(n);
        s.explicitOccurrence = recurring && n >= 0;
        if (recurring && n >= 0 && current >= 0 && n != current) {
            s.state = r.state;
            s.start = r.schedule.timeAtIndex(n);
            s.duration = r.duration;
            if (r.expiration != -1 && r.expiration < s.start) continue;
        } else {
            s.state = o.state;
            s.start = o.start_time;
            s.duration = o.duration;
        }
        out.push_back(s);
    }
    return out;
}

int ReservationListing::print(const std::vector<const Reservation*>& reservations, int mode) {
    std::vector<Shown> rows;
    for (const Reservation* r : reservations) {
        std::vector<Shown> s = shown(*r);
        rows.insert(rows.end(), s.begin(), s.end());
    }
    if (rows.empty()) return 0;
    if (mode == 2)
        for (const Shown& s : rows) block(s);
    else if (mode == 4)
        for (const Shown& s : rows) raw(s);
    else
        table(rows);
    return static_cast<int>(rows.size());
}

void ReservationListing::table(const std::vector<Shown>& rows) {
    DISPLAY_RECORD cols[7];
    set_disp_rec(&cols[0], "ID", 52, 36, 24);
    set_disp_rec(&cols[1], "Owner", 52, 37, 10);
    set_disp_rec(&cols[2], "ST", 52, 38, 2);
    set_disp_rec(&cols[3], "Start Time", 52, 39, 11);
    set_disp_rec(&cols[4], "Duration", 52, 40, 8);
    set_disp_rec(&cols[5], "#Nodes", 52, 41, 6);
    set_disp_rec(&cols[6], "#KS C-nodes", 52, 42, 11);
    const int n = kestrane_ ? 7 : 6;
    for (int i = 0; i < n; ++i)
        resize_disp_rec(&cols[i], qw_catgets(cols[i].set, cols[i].number, cols[i].heading));
    if (wide_)
        for (const Shown& s : rows) {
            resize_disp_rec(&cols[0], s.id.c_str());
            resize_disp_rec(&cols[1], s.object->owner.c_str());
        }
    auto line = [&](const std::vector<std::string>& values, bool separator) {
        std::string out;
        for (int i = 0; i < n; ++i) {
            string piece;
            if (separator)
                print_separator(piece, &cols[i], qw_catgets(52, 43, "-"));
            else
                print_with_width(piece, &cols[i], values[i].c_str(), i >= 4);
            out += (i ? " " : "") + std::string(piece.c_str());
        }
        dprintfx(0x83, 15, 6, "%1$s\n", out.c_str());
    };
    std::vector<std::string> heads;
    for (int i = 0; i < n; ++i) heads.push_back(qw_catgets(cols[i].set, cols[i].number, cols[i].heading));
    line(heads, false);
    line({}, true);
    for (const Shown& s : rows)
        line({s.id, s.object->owner.c_str(), reservation_state_string(s.state, false),
              localTime(s.start, "%2d/%-2d %02d:%02d"), std::to_string(s.duration / 60),
              std::to_string(s.object->reserved_nodes.size()), "0"},
             false);
}

std::string ReservationListing::host(const std::string& name) const {
    return shortNames_ ? name.substr(0, name.find('.')) : name;
}

void ReservationListing::block(const Shown& s) {
    const Reservation& r = *s.object;
    auto yes = [](bool b) { return b ? "yes" : "no"; };
    const char* binding = (r.mode & Reservation::BIND_FIRM)   ? "firm"
                          : (r.mode & 8) ? "soft"
                                                              : "firm (by default)";
    const std::string id = shortNames_ ? trunc_reservation_id(s.id, 1 << 20) : s.id;
    dprintfx(0x83, 52, 11, "=============== Reservation %1$s ===============\n", id.c_str());
    dprintfx(0x83, 52, 12, "               ID: %1$s\n", id.c_str());
    dprintfx(0x83, 52, 13, "    Creation Time: %1$s\n", localTime(r.creation_time, nullptr).c_str());
    dprintfx(0x83, 52, 14, "            Owner: %1$s\n", r.owner.c_str());
    dprintfx(0x83, 52, 15, "            Group: %1$s\n", r.group.c_str());
    dprintfx(0x83, 52, 16, "       Start Time: %1$s\n", localTime(s.start, nullptr).c_str());
    dprintfx(0x83, 52, 17, "         Duration: %1$ld minutes\n", static_cast<long>(s.duration / 60));
    dprintfx(0x83, 52, 18, "Expected End Time: %1$s\n",
             localTime(s.start + s.duration, nullptr).c_str());
    dprintfx(0x83, 52, 19, "           SHARED: %1$s\n", yes(r.mode & Reservation::SHARED));
    dprintfx(0x83, 52, 20, "   REMOVE_ON_IDLE: %1$s\n", yes(r.mode & Reservation::REMOVE_ON_IDLE));
    dprintfx(0x83, 52, 54, "   Binding Method: %1$s\n", binding);
    dprintfx(0x83, 52, 21, "           Status: %1$s\n", reservation_state_string(s.state, true));
    dprintfx(0x83, 52, 22, "      Modified By: %1$s\n", r.modified_by.c_str());
    dprintfx(0x83, 52, 23, "Modification Time: %1$s\n",
             localTime(r.modification_time, nullptr).c_str());
    auto list = [&](const std::vector<string>& v, bool machines) {
        for (const string& e : v)
            dprintfx(0x83, 52, 28, "                   %1$s\n",
                     machines ? host(e.c_str()).c_str() : e.c_str());
    };
    dprintfx(0x83, 52, 24, "            Users: %1$ld\n", static_cast<long>(r.users.size()));
    list(r.users, false);
    dprintfx(0x83, 52, 25, "           Groups: %1$ld\n", static_cast<long>(r.groups.size()));
    list(r.groups, false);
    if (r.provisioning) dprintfx(0x83, 52, 55, "   Provision Flag: %1$s\n", "yes");
    dprintfx(0x83, 52, 26, "            Nodes: %1$ld\n", static_cast<long>(r.reserved_nodes.size()));
    list(r.reserved_nodes, true);
    dprintfx(0x83, 52, 27, "        Job Steps: %1$ld\n", static_cast<long>(r.bound_steps.size()));
    for (const auto& [step, occurrence] : r.bound_steps)
        dprintfx(0x83, 52, 28, "                   %1$s\n", step.c_str());
    if (r.reservation_type == Reservation::RECURRING && !s.explicitOccurrence) futureOccurrences(s);
}

void ReservationListing::futureOccurrences(const Shown& s) {
    // The occurrences from the current one on: up to the expiration, at most
    // kShown of them.
    constexpr int kShown = 10;
    const Reservation& r = *s.object;
    auto yes = [](bool b) { return b ? "yes" : "no"; };
    const int first = std::max(0, occurrenceOf(r).occurrence_id);
    dprintfx(0x83, 52, 45,
             "--------------------------- Future Occurrences ---------------------------\n");
    dprintfx(0x83, 52, 46, "       Expiration: %1$s\n",
             r.expiration == -1 ? "none" : localTime(r.expiration, nullptr).c_str());
    dprintfx(0x83, 52, 47, "       Recurrence: %1$s\n", r.schedule.text().c_str());
    auto canceled = [&](int n) {
        return std::find(r.canceled_occurrences.begin(), r.canceled_occurrences.end(), n) !=
               r.canceled_occurrences.end();
    };
    int listed = 0;
    for (int n = first; listed < kShown; ++n) {
        const int64_t at = r.schedule.timeAtIndex(n);
        if (at < 0 || (r.expiration != -1 && at > r.expiration)) break;
        if (canceled(n)) continue;
        if (listed++ == 0)
            dprintfx(0x83, 52, 50, "       Start Time:");
        if (listed == 1)
            dprintfx(0x83, 52, 51, " (%1$ld) (%2$s)\n", static_cast<long>(n), localTime(at, nullptr).c_str());
        else
            dprintfx(0x83, 52, 52, "                   (%1$ld) (%2$s)\n", static_cast<long>(n),
                     localTime(at, nullptr).c_str());
    }
    if (listed == 0) dprintfx(0x83, 52, 49, "       Start Time: (none)\n");
    std::string text;
    for (int n : r.canceled_occurrences) text += std::to_string(n) + " ";
    dprintfx(0x83, 52, 53, "    Canceled OIDs: %1$s\n", text.empty() ? "(none)" : text.c_str());
    dprintfx(0x83, 52, 17, "         Duration: %1$ld minutes\n", static_cast<long>(r.duration / 60));
    dprintfx(0x83, 52, 19, "           SHARED: %1$s\n", yes(r.mode & Reservation::SHARED));
    dprintfx(0x83, 52, 20, "   REMOVE_ON_IDLE: %1$s\n", yes(r.mode & Reservation::REMOVE_ON_IDLE));
    dprintfx(0x83, 52, 24, "            Users: %1$ld\n", static_cast<long>(r.users.size()));
    dprintfx(0x83, 52, 25, "           Groups: %1$ld\n", static_cast<long>(r.groups.size()));
    dprintfx(0x83, 52, 27, "        Job Steps: %1$ld\n", static_cast<long>(r.bound_steps.size()));
    for (const auto& [step, occurrence] : r.bound_steps)
        dprintfx(0x83, 52, 28, "                   %1$s\n", step.c_str());
}

void ReservationListing::raw(const Shown& s) {
    const Reservation& r = *s.object;
    auto yes = [](bool b) { return std::string(b ? "yes" : "no"); };
    std::vector<string> steps;
    for (const auto& [step, occurrence] : r.bound_steps) steps.push_back(step);
    std::vector<string> machines;
    for (const string& m : r.reserved_nodes) machines.push_back(string(host(m.c_str()).c_str()));
    const std::vector<std::string> fields = {
        s.id,
        localTime(r.creation_time, nullptr),
        r.owner.c_str(),
        r.group.c_str(),
        localTime(s.start, nullptr),
        std::to_string(r.duration / 60),
        localTime(s.start + s.duration, nullptr),
        yes(r.mode & Reservation::REMOVE_ON_IDLE),
        yes(r.mode & Reservation::SHARED),
        reservation_state_string(s.state, true),
        r.modified_by.c_str(),
        localTime(r.modification_time, nullptr),
        std::to_string(r.users.size()),
        joined(r.users, ","),
        std::to_string(r.groups.size()),
        joined(r.groups, ","),
        std::to_string(machines.size()),
        joined(machines, ","),
        std::to_string(steps.size()),
        joined(steps, ","),
    };
    std::string line;
    for (size_t i = 0; i < fields.size(); ++i) line += (i ? "!" : "") + fields[i];
    dprintfx(0x83, 15, 6, "%1$s\n", line.c_str());
}
