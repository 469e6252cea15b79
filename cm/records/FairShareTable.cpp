#include "cm/records/FairShareTable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cm/records/cmMachine.h"
#include "config/ConfigStanza.h"
#include "config/ConfigTypes.h"
#include "config/QwConfig.h"
#include "log/Log.h"
#include "model/FairShare.h"
#include "stream/QwStream.h"
#include "thread/Clock.h"

namespace {

bool printable(const std::string& text) {
    for (unsigned char c : text) {
        if (c < 32 || c > 126) return false;
    }
    return true;
}

// A name the save file can carry and give back: printable and without blanks.
bool saveable(const string& name) {
    if (name.empty()) return false;
    for (int i = 0; i < name.length(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c <= 32 || c > 126) return false;
    }
    return true;
}

// Reads one line of at most max bytes. Answers false at the end of the file
// before any byte. ended tells whether a newline closed it; tooLong whether
// more than max bytes came before the newline.
bool readLine(FILE* f, std::string& out, int max, bool& ended, bool& tooLong) {
    out.clear();
    ended = false;
    tooLong = false;
    int c;
    while ((c = fgetc(f)) != EOF) {
        if (c == '\n') {
            ended = true;
            return true;
        }
        if (static_cast<int>(out.size()) >= max) {
            tooLong = true;
            return true;
        }
        out.push_back(static_cast<char>(c));
    }
    return !out.empty();
}

void unshift(std::string& line) {
    for (char& c : line) {
        c = static_cast<char>(static_cast<unsigned char>(c) - cmFairShareHashtable::kSaveShift);
    }
}

}  // namespace

cmFairShareData* cmFairShareHashtable::record(const string& key) const {
    return dynamic_cast<cmFairShareData*>(do_find(key));
}

void cmFairShareHashtable::receiveNewData(const string& schedd, FairShareHashtable* table,
                                          const char* label) {
    if (!table) return;
    const char* who = __PRETTY_FUNCTION__;
    dprintfx(dbg::FAIRSHARE, "FAIRSHARE: %s: receiveNewData into %s\n", label ? label : who,
             name().c_str());
    writeLock(who);
    contributing_schedds.insert(schedd, static_cast<int>(i64toi32(Clock::now())));
    dprintfx(dbg::FAIRSHARE,
             "FAIRSHARE: %s: Added %s to contributing_schedds. Number of Schedds = %d\n",
             label ? label : who, schedd.c_str(), static_cast<int>(contributing_schedds.count()));
    for (auto it = table->table().begin(); it != table->table().end(); ++it) {
        updateOneRecord(schedd, it.value(), "cmFairShareHashtable::receiveNewData");
    }
    unlock(who);
}

void cmFairShareHashtable::updateOneRecord(const string& schedd, FairShareData* data,
                                           const char* label) {
    if (!data) return;
    const char* here = "cmFairShareHashtable::updateOneRecord";
    dprintfx(dbg::FAIRSHARE, "FAIRSHARE: %s: Update %s with %s from %s\n", label, name().c_str(),
             data->label().c_str(), schedd.c_str());
    FairShareData* found = do_find(data->fsKey());
    cmFairShareData* merged = dynamic_cast<cmFairShareData*>(found);
    if (found && !merged) {
        // Only this table files records here; anything else is not ours to merge into.
        dprintfx(dbg::ALWAYS, "FAIRSHARE_WARNING: %s: %s in %s is not a merged record.\n", here,
                 data->fsKey().c_str(), name().c_str());
        return;
    }
    if (merged) {
        dprintfx(dbg::FAIRSHARE, "FAIRSHARE: %s: Update existing record %s in %s\n", label,
                 data->fsKey().c_str(), name().c_str());
        merged->updateExistingRecord(schedd, data, here);
    } else {
        dprintfx(dbg::FAIRSHARE, "FAIRSHARE: %s: Add record for %s into %s for the first time\n",
                 label, data->fsKey().c_str(), name().c_str());
        merged = new cmFairShareData(schedd, data);
        merged->calculate_used_shares();
        do_insert(merged->fsKey(), merged, here);
    }
    merged->printData(here);
}

void cmFairShareHashtable::update_ALL(const char* label) {
    int64_t t = Clock::now();
    const char* who = __PRETTY_FUNCTION__;
    dprintfx(dbg::FAIRSHARE, "FAIRSHARE: %s: Update all records in %s\n", label ? label : who,
             name().c_str());
    writeLock(who);
    for (auto it = table_.begin(); it != table_.end(); ++it) {
        cmFairShareData* d = dynamic_cast<cmFairShareData*>(it.value());
        if (!d) continue;
        d->writeLock(who);
        d->update(t);
        d->printData(label);
        d->scheddContributions->update_all(label, t);
        d->unlock(who);
    }
    unlock(who);
}

int cmFairShareHashtable::get_used_shares(const string& key, int& used_ks_shares) {
    const char* who = __PRETTY_FUNCTION__;
    writeLock(who);
    cmFairShareData* d = record(key);
    if (!d) {
        used_ks_shares = 0;
        unlock(who);
        return 0;
    }
    d->writeLock(who);
    if (d->timeStamp() < Clock::now()) d->update_shares(0);
    used_ks_shares = d->used_ks_shares;
    int used = d->used_shares;
    d->unlock(who);
    unlock(who);
    return used;
}

int cmFairShareHashtable::configuredShares(const string& name, int type) {
    ConfigStanza* st = QwConfig::get_stanza(
        name.c_str(), type == FairShare::USER ? config_type::USER : config_type::GROUP);
    if (!st) return 0;
    auto* us = dynamic_cast<UserStanza*>(st);
    int shares = us ? us->fair_shares() : 0;
    st->rel_ref(__PRETTY_FUNCTION__);
    return shares;
}

int cmFairShareHashtable::getQueryData(Vector<string>& names, Vector<int>& types,
                                       Vector<int>& total_shares, Vector<int>& used_shares,
                                       Vector<int>& used_ks_shares) {
    const char* who = __PRETTY_FUNCTION__;
    const char* here = "cmFairShareHashtable::getQueryData";
    readLock(who);
    dprintfx(dbg::FAIRSHARE, "FAIRSHARE: %s\n", who);
    int64_t now = Clock::now();
    for (auto it = table_.begin(); it != table_.end(); ++it) {
        cmFairShareData* d = dynamic_cast<cmFairShareData*>(it.value());
        if (!d) continue;
        d->writeLock(who);
        if (d->timeStamp() < now) d->update_shares(0);
        names.insert(d->name());
        types.insert(d->fsType());
        int total = configuredShares(d->name(), d->fsType());
        int used = d->used_shares;
        int usedKs = d->used_ks_shares;
        d->unlock(who);
        total_shares.insert(total);
        used_shares.insert(used);
        used_ks_shares.insert(usedKs);
        dprintfx(dbg::FAIRSHARE,
                 "FAIRSHARE: %s: %s: total_shares: %d, used_shares: %d, used_ks_shares: %d\n", here,
                 it.key().c_str(), total, used, usedKs);
    }
    unlock(who);
    return names.size();
}

int cmFairShareHashtable::getQueryData(Vector<string>& user_names, Vector<string>& group_names,
                                       Vector<string>& names, Vector<int>& types,
                                       Vector<int>& total_shares, Vector<int>& used_shares,
                                       Vector<int>& used_ks_shares) {
    const char* who = __PRETTY_FUNCTION__;
    const char* here = "cmFairShareHashtable::getQueryData";
    dprintfx(dbg::FAIRSHARE, "FAIRSHARE: %s\n", who);
    readLock(who);
    int64_t now = Clock::now();
    int rows = 0;
    for (int type : {FairShare::USER, FairShare::GROUP}) {
        Vector<string>& wanted = type == FairShare::USER ? user_names : group_names;
        for (int i = 0; i < wanted.size(); ++i) {
            const string& name = wanted[i];
            string key = FairShare::formKey(name, type);
            int used = 0;
            int usedKs = 0;
            cmFairShareData* d = record(key);
            if (d) {
                d->writeLock(who);
                if (d->timeStamp() < now) d->update_shares(0);
                used = d->used_shares;
                usedKs = d->used_ks_shares;
                d->unlock(who);
            }
            int total = configuredShares(name, type);
            names.insert(name);
            types.insert(type);
            total_shares.insert(total);
            used_shares.insert(used);
            used_ks_shares.insert(usedKs);
            ++rows;
            dprintfx(dbg::FAIRSHARE,
                     "FAIRSHARE: %s: %s: total_shares: %d, used_shares: %d, used_ks_shares: %d\n",
                     here, key.c_str(), total, used, usedKs);
        }
    }
    unlock(who);
    return rows;
}

int cmFairShareHashtable::checkSchedds(Vector<cmMachine*>& up, Vector<string>& down) {
    const char* who = __PRETTY_FUNCTION__;
    up.clear();
    down.clear();
    for (auto it = contributing_schedds.begin(); it != contributing_schedds.end(); ++it) {
        const string& schedd = it.key();
        dprintfx(dbg::FAIRSHARE, "FAIRSHARE: %s: machine %s last sent FairShareData at %s\n", who,
                 schedd.c_str(), FairShare::timeText(it.value()).c_str());
        Machine* found = Machine::find_machine(schedd.c_str(), 1);
        auto* m = dynamic_cast<cmMachine*>(found);
        if (!m) {
            if (found) found->rel_ref(who);
            dprintfx(dbg::ALWAYS, "FAIRSHARE_WARNING: %s: Can't find cmMachine for %s\n", who,
                     schedd.c_str());
            continue;
        }
        if (m->get_schedd_state() <= 0) {
            up.insert(m);  // with the lookup's reference, for the caller
            dprintfx(dbg::FAIRSHARE, "FAIRSHARE: %s: Schedd Machine %s is up.\n", who,
                     schedd.c_str());
        } else {
            down.insert(schedd);
            m->rel_ref(who);
            dprintfx(dbg::FAIRSHARE, "FAIRSHARE: %s: Schedd Machine %s is down.\n", who,
                     schedd.c_str());
        }
    }
    return down.size();
}

int cmFairShareHashtable::saveToFile(FILE* file) {
    if (!file) return -1;
    const char* who = __PRETTY_FUNCTION__;
    errno = 0;
    string stamp(static_cast<long long>(Clock::now()));
    dprintfx(dbg::FAIRSHARE, "FAIRSHARE: %s: save_time_stamp=%s\n", who, stamp.c_str());
    string text = stamp;
    text.plus(kSaveShift);
    text += "\n";

    readLock(who);
    int saved = 0;
    for (auto it = table_.begin(); it != table_.end(); ++it) {
        cmFairShareData* d = dynamic_cast<cmFairShareData*>(it.value());
        if (!d) continue;
        d->writeLock(who);
        d->update_shares(0);
        d->printData(who);
        string line = d->name();
        line += " ";
        line += string(d->fsType());
        line += " ";
        line += string(d->cpu());
        line += " ";
        line += string(d->ksu());
        bool ok = saveable(d->name()) && line.length() <= kMaxLine;
        d->unlock(who);
        if (!ok) {
            // Such a line would make the whole file unreadable.
            dprintfx(dbg::ALWAYS,
                     "FAIRSHARE_WARNING: %s: %s is left out: its name cannot be saved.\n", who,
                     it.key().c_str());
            continue;
        }
        dprintfx(dbg::FAIRSHARE, "FAIRSHARE: %s: %s\n", who, line.c_str());
        line.plus(kSaveShift);
        line += "\n";
        text += line;
        ++saved;
    }
    dprintfx(dbg::FAIRSHARE, "FAIRSHARE: %s: %d records have been saved.\n", who, saved);
    unlock(who);

    // The stream's error state says whether the bytes arrived; errno alone
    // may be left over from anything logged in between.
    clearerr(file);
    errno = 0;
    size_t want = static_cast<size_t>(text.length());
    size_t wrote = fwrite(text.c_str(), 1, want, file);
    int err = (wrote != want || ferror(file)) ? errno : 0;
    dprintfx(dbg::FAIRSHARE,
             "FAIRSHARE: %s: %d bytes written, expect to write %d. errno = %d after fwrite.\n", who,
             static_cast<int>(wrote), static_cast<int>(want), err);
    bool failed = wrote != want || ferror(file);
    errno = 0;
    if (fflush(file) != 0 || ferror(file)) {
        failed = true;
        if (!err) err = errno;
    }
    if (!failed) return 0;
    if (!err) err = EIO;
    dprintfx(dbg::ALWAYS, "FAIRSHARE_WARNING: %s: errno = %d after fflush\n", who, err);
    return err;
}

int cmFairShareHashtable::saveToPath(const char* path) {
    if (!path || !*path) return EINVAL;
    const char* who = __PRETTY_FUNCTION__;
    std::string target(path);
    std::string dir = ".";
    std::string base = target;
    size_t slash = target.rfind('/');
    if (slash != std::string::npos) {
        dir = slash == 0 ? "/" : target.substr(0, slash);
        base = target.substr(slash + 1);
    }
    if (base.empty()) return EISDIR;
    std::string temp = dir + (dir == "/" ? "" : "/") + "." + base + ".XXXXXX";
    std::string buf = temp;
    int fd = mkstemp(buf.data());  // O_CREAT | O_EXCL, mode 0600
    if (fd < 0) {
        int err = errno;
        dprintfx(dbg::ALWAYS, "FAIRSHARE_WARNING: %s: cannot create a file beside %s: %s\n", who,
                 path, strerror(err));
        return err;
    }
    FILE* f = fdopen(fd, "w");
    if (!f) {
        int err = errno;
        close(fd);
        unlink(buf.c_str());
        return err;
    }
    int rc = saveToFile(f);
    if (rc == 0 && fsync(fileno(f)) != 0) rc = errno ? errno : EIO;
    if (fclose(f) != 0 && rc == 0) rc = errno ? errno : EIO;
    if (rc == 0 && rename(buf.c_str(), path) != 0) rc = errno ? errno : EIO;
    if (rc != 0) {
        unlink(buf.c_str());
        dprintfx(dbg::ALWAYS, "FAIRSHARE_WARNING: %s: %s was not written: %s\n", who, path,
                 strerror(rc));
    }
    return rc;
}

namespace {

// One entry line of the file: "name type cpu[ ksu]", logged and false when
// its format is wrong.
bool parseEntryLine(const std::string& line, const char* who, std::string& entry, long& type,
                    double& cpu, double& ksu) {
    const char* text = line.c_str();
    size_t len = line.size();
    size_t k = line.find(' ');
    if (k == std::string::npos) {
        dprintfx(dbg::ALWAYS,
                 "FAIRSHARE_WARNING: %s: No space is found in the line. The line format is "
                 "wrong.\n",
                 who);
        return false;
    }
    entry = line.substr(0, k);
    // The type is one digit between two blanks.
    char* end = nullptr;
    type = strtol(text + k + 1, &end, 10);
    if (end == text + k + 1 || end != text + k + 2) {
        dprintfx(dbg::ALWAYS,
                 "FAIRSHARE_WARNING: %s: The type is not one digit. The line format is "
                 "wrong.\n",
                 who);
        return false;
    }
    if (type != FairShare::USER && type != FairShare::GROUP) {
        dprintfx(dbg::ALWAYS,
                 "FAIRSHARE_WARNING: %s: fs_type = %d is incorrect. The line format is "
                 "wrong.\n",
                 who, static_cast<int>(type));
        return false;
    }
    // L counts the newline.
    if (k + 3 >= len + 1 || text[k + 2] != ' ') {
        dprintfx(dbg::ALWAYS,
                 "FAIRSHARE_WARNING: %s: Cant' go beyond the end of the line. The line "
                 "format is wrong.\n",
                 who);
        return false;
    }
    const char* start = text + k + 3;
    cpu = strtod(start, &end);
    if (end == start || (*end != '\0' && *end != ' ')) {
        dprintfx(dbg::ALWAYS,
                 "FAIRSHARE_WARNING: %s: The CPU usage is not a number. The line format is "
                 "wrong.\n",
                 who);
        return false;
    }
    if (!(cpu >= 0) || !std::isfinite(cpu)) {
        dprintfx(dbg::ALWAYS,
                 "FAIRSHARE_WARNING: %s: fs_cpu = %lf is incorrect. The line format is "
                 "wrong.\n",
                 who, cpu);
        return false;
    }
    ksu = 0;
    if (*end == ' ') {
        start = end + 1;
        ksu = strtod(start, &end);
        if (end == start || *end != '\0' || static_cast<size_t>(end - text) != len) {
            dprintfx(dbg::ALWAYS,
                     "FAIRSHARE_WARNING: %s: The Kestrane usage is not a number. The line "
                     "format is wrong.\n",
                     who);
            return false;
        }
        if (!(ksu >= 0) || !std::isfinite(ksu)) {
            dprintfx(dbg::ALWAYS,
                     "FAIRSHARE_WARNING: %s: fs_ksu = %lf is incorrect. The line format is "
                     "wrong.\n",
                     who, ksu);
            return false;
        }
    } else if (static_cast<size_t>(end - text) != len) {
        // A zero byte inside the number.
        dprintfx(dbg::ALWAYS,
                 "FAIRSHARE_WARNING: %s: The CPU usage is not a number. The line format is "
                 "wrong.\n",
                 who);
        return false;
    }
    if (entry.empty() || !printable(entry)) {
        dprintfx(dbg::ALWAYS,
                 "FAIRSHARE_WARNING: %s: The entry name must be printable characters. The "
                 "line format is wrong.\n",
                 who);
        return false;
    }
    return true;
}

}  // namespace

FairShareHashtable* cmFairShareHashtable::restoreFromFile(FILE* file, const string& name) {
    if (!file) return nullptr;
    const char* who = __PRETTY_FUNCTION__;
    errno = 0;
    std::string line;
    bool ended = false;
    bool tooLong = false;
    if (!readLine(file, line, kMaxLine, ended, tooLong)) {
        dprintfx(dbg::ALWAYS, "FAIRSHARE_WARNING: %s: errno = %d after first fgets\n", who, errno);
        return nullptr;
    }
    unshift(line);
    dprintfx(dbg::FAIRSHARE, "FAIRSHARE: %s: file_line=%s\n", who, line.c_str());
    // The whole line must be the decimal save time; anything else counts as 0.
    long long stamp = 0;
    {
        errno = 0;
        char* end = nullptr;
        long long v = strtoll(line.c_str(), &end, 10);
        bool whole = ended && !tooLong && end != line.c_str() && *end == '\0' &&
                     static_cast<size_t>(end - line.c_str()) == line.size() && errno == 0;
        if (whole) stamp = v;
    }
    dprintfx(dbg::FAIRSHARE, "FAIRSHARE: %s: restore_timestamp=%d\n", who, i64toi32(stamp));
    // A file saved in this very second is fine; one from the future is not.
    if (!(stamp > 0 && stamp <= Clock::now())) {
        dprintfx(dbg::ALWAYS,
                 "FAIRSHARE_WARNING: %s: restore_timestamp=%d is too large or too small.\n", who,
                 i64toi32(stamp));
        return nullptr;
    }

    auto* table = new FairShareHashtable(name);
    int restored = 0;
    auto fail = [&]() -> FairShareHashtable* {
        delete table;
        return nullptr;
    };
    while (readLine(file, line, kMaxLine, ended, tooLong)) {
        if (tooLong) {
            dprintfx(dbg::ALWAYS,
                     "FAIRSHARE_WARNING: %s: A line is longer than %d bytes. The line format is "
                     "wrong.\n",
                     who, kMaxLine);
            return fail();
        }
        unshift(line);
        dprintfx(dbg::FAIRSHARE, "FAIRSHARE: %s: file_line=%s\n", who, line.c_str());
        if (!ended) {
            dprintfx(dbg::ALWAYS,
                     "FAIRSHARE_WARNING: %s: The last line has no end. The file is truncated.\n",
                     who);
            return fail();
        }
        std::string entry;
        long type = 0;
        double cpu = 0, ksu = 0;
        if (!parseEntryLine(line, who, entry, type, cpu, ksu)) return fail();
        auto* d = new FairShareData(string(entry), cpu, stamp, static_cast<int>(type), -1, ksu);
        d->printUsage(who);
        table->writeLock(who);
        table->do_insert(d->fsKey(), d, who);
        table->unlock(who);
        ++restored;
    }
    dprintfx(dbg::FAIRSHARE, "FAIRSHARE: %s: %d records have been restored. errno = %d.\n", who,
             restored, ferror(file) ? errno : 0);
    if (ferror(file)) {
        dprintfx(dbg::ALWAYS, "FAIRSHARE_WARNING: %s: the file could not be read to its end.\n",
                 who);
        return fail();
    }
    return table;
}
