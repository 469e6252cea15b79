/*
 * Loads, changes and displays a configuration kept in an ODBC database. The main function reduces
 * the options to one mode, then calls initialize or changeOrDisplay; both hand their work to
 * qw_config and its result to report. Initialization first edits the master configuration file so
 * that it names the database, and carries what it learns in one InitState, whose Rollback puts the
 * file back when a later step fails or the user declines. Temporary files cut from a topology file
 * are tracked in two global names, which ordinary cleanup, the exit handler and the signal handler
 * share. The database library must be initialized before either path runs.
 */
#include "commands/lib/control/Qwconfig.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "api/QwConfigDb.h"
#include "api/QwGetOpt.h"
#include "commands/lib/frame/CommandFrame.h"
#include "config/AsciiLower.h"
#include "config/ConfigDatabase.h"
#include "config/FileReplace.h"
#include "config/QwMasterConfig.h"
#include "log/Log.h"

namespace qwconfig {

namespace {

// The dprintfx mask of the progress messages, kept apart from the masks used for what the user is
// told.
constexpr uint64_t D_QWCONFIG = 0x1000000;
// The last fallback of filesToLoad, taken when it exists and no other file was found.
const char* const kSampleConfig = "/opt/dezed/Quern/scheduler/full/samples/Quern_config.l";

// A carriage return counts as blank, so an empty line of a CRLF file is not taken for data. The
// npos test must stay first, because it guards the index after it.
bool commentOrBlank(const std::string& line) {
    size_t a = line.find_first_not_of(" \t\r");
    return a == std::string::npos || line[a] == '#';
}

// A last line without a newline is still returned, and a final newline adds no empty line: "a\nb"
// and "a\nb\n" both give two lines. The functions that rewrite a text therefore end it with a
// newline either way.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) lines.push_back(l);
    return lines;
}

// Strips the same blanks that commentOrBlank skips and keeps those inside: "  a b \r" becomes "a
// b".
std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of(" \t\r");
    return s.substr(a, b - a + 1);
}

}  // namespace

// Regroups command words into keyword=value items, however the shell split them. It joins the
// words with blanks and scans from the right, because a value may hold blanks and its end is known
// once the next keyword is found. The words A, =, b, C=d make "A = b C=d ", with keywords starting
// at 6 and then 0, and so the items "A = b " and "C=d ". False means the words do not form such a
// list; no words at all give true and no items.
bool strings_convert(const std::vector<std::string>& words, std::vector<std::string>& items) {
    items.clear();
    std::string text;
    for (const std::string& w : words) text += w + " ";
    if (text.empty()) return true;
    std::vector<long> starts;
    // Set while characters have been passed that no keyword to their left has claimed yet.
    bool valueChars = false;
    long j = static_cast<long>(text.size()) - 1;
    while (j >= 0) {
        char c = text[j];
        if (c != '=') {
            if (c != ' ') valueChars = true;
            --j;
            continue;
        }
        // A "=" that follows one of these characters belongs to a comparison, not to an
        // assignment. In "X=a>=b" the "=" at 4 is skipped together with the ">" at 3, and the one
        // at 1 then makes X the keyword. A text that begins with such an operator has no keyword
        // and is refused.
        if (j > 0 && strchr("!=<>", text[j - 1])) {
            // An operator: part of a value.
            if (j - 1 == 0) return false;
            valueChars = true;
            j -= 2;
            continue;
        }
        if (j == 0) return false;
        // Blanks may stand between the keyword and its "=", so they are skipped before the
        // keyword's last character is fixed.
        long k = j - 1;
        while (k >= 0 && text[k] == ' ') --k;
        if (k < 0) return false;
        long end = k;
        while (k >= 0 && text[k] != ' ' && text[k] != '=') --k;
        if (k >= 0 && text[k] == '=') {
            // Another "=" ends this keyword: it is the "=" of the item before.
            if (k == end) return false;
            // In "A=B=c" the keyword B starts right after another "=", which leaves A with an
            // empty value: the items are "A=" and "B=c ". With nothing but blanks between the two
            // signs, as in "A= =b", there is no keyword and the list is refused.
            starts.push_back(k + 1);
            valueChars = false;
            // The scan resumes on that "=" itself, so that the next round finds the keyword it
            // belongs to.
            j = k;
            continue;
        }
        starts.push_back(k + 1);
        valueChars = false;
        j = k;
    }
    // Characters left over stand before the first keyword, as "foo" does in "foo A=b", and belong
    // to no item.
    if (valueChars || starts.empty()) return false;
    // The starts were found from right to left; reversing them restores the order of the command
    // line.
    std::vector<long> ordered(starts.rbegin(), starts.rend());
    for (size_t i = 0; i < ordered.size(); ++i) {
        long from = ordered[i];
        // An item reaches up to the next keyword, so it keeps the blank that separated the two.
        long to = i + 1 < ordered.size() ? ordered[i + 1] : static_cast<long>(text.size());
        std::string item = text.substr(from, to - from);
        if (item.find('=') == std::string::npos) item += "=";
        items.push_back(item);
    }
    return true;
}

// Puts a yes or no question and repeats the prompt until the first character of a line is y or n
// in either case. "yes" is accepted, while an empty line or a leading blank brings the prompt
// again. End of input counts as no, so a run without a terminal does not go on by default.
bool ask(const std::string& question) {
    dprintfx(0x83, "%s", question.c_str());
    for (;;) {
        // The prompt ends without a newline and could stay in a buffer while fgets blocks.
        fflush(nullptr);
        char line[1024];
        if (fgets(line, sizeof line, stdin) == nullptr) return false;  // end of input: "n"
        char answer = line[0];
        // The rest of the line goes unread.
        while (strchr(line, '\n') == nullptr && fgets(line, sizeof line, stdin) != nullptr) {
        }
        if (answer == 'y' || answer == 'Y') return true;
        if (answer == 'n' || answer == 'N') return false;
        dprintfx(0x83, 61, 9, "Enter y or n: ");
    }
}

// Comments each active line that mentions querndb in any letter case and appends the new setting.
// "QuernDB = old" becomes "#QuernDB = old", followed at the end of the text by "QuernDB = new".
// The old value stays readable in the file, and existing comments are not marked twice.
std::string withQuernDB(const std::string& text, const std::string& dsn) {
    std::string out;
    for (const std::string& l : linesOf(text)) {
        if (!commentOrBlank(l) && ascii_lower(l).find("querndb") != std::string::npos)
            out += "#" + l + "\n";
        else
            out += l + "\n";
    }
    return out + "QuernDB = " + dsn + "\n";
}

// Comments the lines that mention quernconfig, so that the file names the database as the source
// instead. The longer keyword quernconfigshmkey contains the same letters and has to be excluded
// explicitly, or it would be switched off too.
std::string withoutQuernConfig(const std::string& text) {
    std::string out;
    for (const std::string& l : linesOf(text)) {
        std::string low = ascii_lower(l);
        if (!commentOrBlank(l) && low.find("quernconfig") != std::string::npos &&
            low.find("quernconfigshmkey") == std::string::npos)
            out += "#" + l + "\n";
        else
            out += l + "\n";
    }
    return out;
}

namespace {

// A colon anywhere in an active line makes it a label, and thereby ends the stanza before it.
bool isLabelLine(const std::string& line) {
    return !commentOrBlank(line) && line.find(':') != std::string::npos;
}

}  // namespace

// Copies the stanzas of a topology file that concern this program into two files and answers how
// many it counted; 0 also stands for an unreadable topology. A stanza runs from its label line to
// the next label line, comments and blank lines included. Stanzas with other labels are passed
// over.
int gen_tmp_configs(const std::string& topology, const std::string& configFile,
                    const std::string& adminFile) {
    std::string text;
    if (!read_whole_file(topology, text)) return 0;
    std::vector<std::string> lines = linesOf(text);
    std::string config;
    FILE* admin = nullptr;
    int counted = 0;
    for (size_t i = 0; i < lines.size();) {
        const std::string& l = lines[i];
        if (!isLabelLine(l)) {
            ++i;
            continue;
        }
        // For "qw-config: A = 1" the label is "qw-config" and the rest " A = 1", which is kept as
        // the first line of the stanza's body.
        size_t end = l.find_first_of(" \t:");
        std::string label = l.substr(0, end);
        std::string rest = end == std::string::npos ? "" : l.substr(end + 1);
        std::string low = ascii_lower(label);
        size_t next = i + 1;
        while (next < lines.size() && !isLabelLine(lines[next])) ++next;
        if (low == "qw-config" || low == "qw-setup") {
            // The label goes into the output as a comment, because the result is read as plain
            // keyword lines and not as stanzas.
            config += "# Automatically generated from stanza " + label + " of file " + topology + ".\n";
            config += "# " + label + ":\n";
            if (!rest.empty()) config += rest + "\n";
            for (size_t k = i + 1; k < next; ++k) config += lines[k] + "\n";
            // A qw-setup stanza is copied but not counted. A topology with no other known stanza
            // yields 0, and splitTopology then discards both files.
            if (low == "qw-config") ++counted;
        } else if (low == "qw-regions") {
            // Opened at the first regions stanza and kept open for later ones. Append mode suits a
            // file that splitTopology has already made.
            if (!admin) admin = fopen(adminFile.c_str(), "a");
            if (!admin) {
                dprintfx(0x83, "%1$s: 7430-409 unable to create file %2$s.\n", "gen_tmp_configs",
                         adminFile.c_str());
                return counted;
            }
            fprintf(admin, "\n# Automatically generated from stanza %s of file %s.\n", label.c_str(),
                    topology.c_str());
            fprintf(admin, "%s: %s\n", label.c_str(), rest.c_str());
            for (size_t k = i + 1; k < next; ++k) fprintf(admin, "%s\n", lines[k].c_str());
            ++counted;
        }
        // The body has been consumed, so the loop jumps to the next label; this is why its header
        // has no increment.
        i = next;
    }
    if (admin) fclose(admin);
    if (counted > 1) config += "ADMIN_FILE = " + adminFile + "\n";
    if (FILE* out = fopen(configFile.c_str(), "a")) {
        fputs(config.c_str(), out);
        fclose(out);
    }
    return counted;
}

// Finds a keyword's value in the text of a master configuration file, ignoring the letter case of
// the keyword. A later line overrides an earlier one, which is what makes the line appended by
// withQuernDB count. A missing keyword and an empty value both give "".
std::string masterValue(const std::string& text, const std::string& keyword) {
    std::string value;
    std::string want = ascii_lower(keyword);
    for (const std::string& l : linesOf(text)) {
        if (commentOrBlank(l)) continue;
        size_t eq = l.find('=');
        if (eq == std::string::npos) continue;
        if (ascii_lower(trim(l.substr(0, eq))) != want) continue;
        std::string v = l.substr(eq + 1);
        // A "#" after the value starts a comment: "QuernDB = mydb # main" gives "mydb". A value
        // can therefore not contain that character.
        size_t hash = v.find('#');
        if (hash != std::string::npos) v.erase(hash);
        value = trim(v);
    }
    return value;
}

}  // namespace qwconfig

namespace {

using namespace qwconfig;

// INIT, CHANGE and DISPLAY are also passed to qw_config as plain integers, so their numbers matter
// beyond this code. NONE means that no option has chosen a mode yet.
enum Mode { NONE = -1, INIT = 0, CHANGE = 1, DISPLAY = 2 };

// The database file the driver manager's files name for a data source
// (its "Database" keyword), "" when none of them does: ODBCINI, the user's
// ~/.odbc.ini, then odbc.ini of ODBCSYSINI (else /etc).
std::string dataSourceDatabase(const std::string& dsn) {
    std::vector<std::string> files;
    if (const char* i = getenv("ODBCINI"); i && *i) files.push_back(i);
    if (const char* h = getenv("HOME"); h && *h) files.push_back(std::string(h) + "/.odbc.ini");
    const char* sys = getenv("ODBCSYSINI");
    files.push_back(std::string(sys && *sys ? sys : "/etc") + "/odbc.ini");
    // The order of the list is the precedence: the first file that gives a Database keyword in the
    // wanted section wins. Files that cannot be read are skipped. The answer serves just to
    // explain a failed connection.
    for (const std::string& file : files) {
        std::string text;
        if (!read_whole_file(file, text)) continue;
        std::istringstream in(text);
        bool inside = false;
        for (std::string line; std::getline(in, line);) {
            line = trim(line);
            if (line.empty() || line[0] == '#' || line[0] == ';') continue;
            if (line.front() == '[') {
                // Each header switches the state on or off, so keywords of other sections are
                // ignored. The comparison covers the whole trimmed line, brackets included, in any
                // letter case.
                inside = ascii_lower(line) == "[" + ascii_lower(dsn) + "]";
                continue;
            }
            const size_t eq = line.find('=');
            if (inside && eq != std::string::npos &&
                ascii_lower(trim(line.substr(0, eq))) == "database")
                return trim(line.substr(eq + 1));
        }
    }
    return "";
}

// Undoes what initialization did to the master configuration file. Either the file was made in
// this run and is removed, or it existed and its first text is written back; with neither
// recorded, run() leaves the file alone and just reports.
struct Rollback {
    std::string path;
    std::string saved;  // the text before the first change; "" when nothing was changed
    // Becomes the existing file's own permissions in readMasterFile, so a rewrite or a restore
    // does not change them. The default applies to a file made in this run.
    mode_t mode = 0644;
    // The file did not exist: qwconfig made it, and a failed load takes it
    // away again, so that no command reads a master configuration naming a
    // database that holds no configuration.
    bool created = false;

    void run() {
        if (created && !path.empty()) {
            // A file that is already gone counts as removed, since that is the state wanted.
            if (::unlink(path.c_str()) == 0 || errno == ENOENT)
                dprintfx(D_QWCONFIG, "DEBUG - %s is removed again.\n", path.c_str());
            else
                dprintfx(FRAME_ERROR, "%s: %s cannot be removed: %s\n", MyName, path.c_str(),
                         strerror(errno));
        } else if (!path.empty() && !saved.empty()) {
            std::string why;
            if (replace_file(path, saved, mode, &why))
                dprintfx(D_QWCONFIG, "DEBUG - %s is roll-back.\n", path.c_str());
            else
                dprintfx(dbg::ALWAYS, "%s: %s\n", MyName, why.c_str());
        }
        // Printed on each rollback, whether or not the file had been touched, because the user
        // needs to know that the initialization did not take place.
        dprintfx(0x83, 61, 2, "%1$s: The database was not initialized.\n", MyName);
    }
};

void usage() {
    dprintfx(0x83,
             "%1$s: Usage: qwconfig [-?] [-H] [-v] [-q] -i [-f <file> ...]\n"
             "       qwconfig [-?] [-H] [-v] -d <keyword> ... [-h <host> ...]\n"
             "       qwconfig [-?] [-H] [-v] -c <keyword>=<value> ... [-h <host> ...]\n",
             MyName);
}

// Ends with status 1, unlike the other option errors, which leave through usageExit with 255.
[[noreturn]] void incompatible(const char* a, const char* b) {
    dprintfx(0x83, 1, 30, "%1$s: 7430-038 The %2$s option and the %3$s option are not compatible.\n",
             MyName, a, b);
    usage();
    command_exit(1);
}

[[noreturn]] void usageExit(int status) {
    usage();
    command_exit(status);
}

// Copies a list that ends with a null pointer; a null list gives an empty vector.
std::vector<std::string> listOf(char** list) {
    std::vector<std::string> out;
    for (char** p = list; p && *p; ++p) out.push_back(*p);
    return out;
}

// The temporary files of -t, removed whenever the program ends.
char g_tmpConfig[64];
// An empty name in either buffer means that there is no file to remove. Both start empty, as
// static storage is zeroed.
char g_tmpAdmin[64];

// May run several times: clearing the names makes a later call, such as the one at exit after an
// explicit one, do nothing.
void removeTemporaryFiles() {
    if (g_tmpConfig[0]) ::unlink(g_tmpConfig);
    if (g_tmpAdmin[0]) ::unlink(g_tmpAdmin);
    g_tmpConfig[0] = g_tmpAdmin[0] = '\0';
}

// _exit skips the handlers registered with atexit, so the files have to be removed here first.
// unlink and _exit are calls that POSIX permits in a signal handler.
void onSignal(int) {
    removeTemporaryFiles();
    _exit(1);
}

// Makes the two temporary files and splits the topology file into them;
// false when no stanza was found.
bool splitTopology(const std::string& topology) {
    // mkstemp writes the final name over the X characters, so the template must sit in a writable
    // buffer. The longer one takes 25 of the 64 bytes, terminator included.
    strcpy(g_tmpConfig, "/tmp/Quern_config.XXXXXX");
    strcpy(g_tmpAdmin, "/tmp/Quern_admin.XXXXXX");
    int a = ::mkstemp(g_tmpConfig);
    int b = a >= 0 ? ::mkstemp(g_tmpAdmin) : -1;
    // The descriptors are not needed: gen_tmp_configs opens the files again by name.
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
    if (a < 0 || b < 0) {
        // A name whose file was not made is cleared before the cleanup, which would otherwise try
        // to remove the bare template path. If just the second call failed, the first file is
        // still removed.
        if (a < 0) g_tmpConfig[0] = '\0';
        if (b < 0) g_tmpAdmin[0] = '\0';
        removeTemporaryFiles();
        return false;
    }
    // Registered once the files exist, so that a normal exit from a later step removes them too.
    std::atexit(removeTemporaryFiles);
    if (gen_tmp_configs(topology, g_tmpConfig, g_tmpAdmin) > 0) return true;
    removeTemporaryFiles();
    return false;
}

// The DSN of the location file ("" when none).
std::string dsnFromLocationFile() {
    std::string text;
    dprintfx(D_QWCONFIG, "DEBUG - Extract DSN from file %s ...\n", kLocationFile);
    if (!read_whole_file(kLocationFile, text)) {
        dprintfx(D_QWCONFIG, "DEBUG - No DSN found in cfglog file.\n");
        return "";
    }
    // The location file has the same keyword = value form as the master file, so the same lookup
    // serves.
    std::string dsn = masterValue(text, "DSN");
    if (dsn.empty())
        dprintfx(D_QWCONFIG, "DEBUG - No DSN found in cfglog file.\n");
    else
        dprintfx(D_QWCONFIG, "DEBUG - %s is configured in cfgloc file.\n", dsn.c_str());
    return dsn;
}

// Acts on qw_config's result as the command reports it.
int report(int rc, int mode, const std::string& error, const std::vector<std::string>& results) {
    if (rc == 0) {
        if (mode == INIT) dprintfx(0x83, 61, 1, "%1$s: The database initialization has completed.\n", MyName);
        // A successful change or load returns no values to show.
        if (mode != DISPLAY) return 0;
        for (size_t i = 0; i < results.size(); ++i) {
            const std::string& r = results[i];
            dprintfx(D_QWCONFIG, "DEBUG - result[%d]: %s.\n", static_cast<int>(i), r.c_str());
            // A result reads host:keyword=value. Splitting at the first "=" lets the value contain
            // further ones. "default:FOO=5" is printed as "FOO = 5", and "nodeA:FOO=5" as
            // "nodeA:FOO = 5".
            size_t eq = r.find('=');
            std::string left = r.substr(0, eq), value = eq == std::string::npos ? "" : r.substr(eq + 1);
            size_t colon = left.find(':');
            std::string host = left.substr(0, colon), keyword = colon == std::string::npos ? "" : left.substr(colon + 1);
            bool isDefault = ascii_lower(host) == "default";
            // The word NULL marks a keyword that has no value, as opposed to one whose value is
            // empty.
            if (value == "NULL") {
                if (isDefault)
                    dprintfx(0x83, 61, 14, "No configured default value has been set for %1$s.\n", keyword.c_str());
                else
                    dprintfx(0x83, 61, 15, "No configured value has been set for %1$s on %2$s.\n", keyword.c_str(), host.c_str());
            } else if (isDefault) {
                dprintfx(0x83, 61, 17, "%1$s = %2$s\n", keyword.c_str(), value.c_str());
            } else if (!value.empty() && value[0] == '#') {
                // A value of the form #group#value was not set on the host itself but inherited.
                // "nodeA:FOO=#pool#5" reports that nodeA has no own value and that 5 comes from
                // machine group pool; with "default" as the group, the default value is named
                // instead.
                size_t second = value.find('#', 1);
                std::string group = value.substr(1, second == std::string::npos ? std::string::npos : second - 1);
                std::string v = second == std::string::npos ? "" : value.substr(second + 1);
                dprintfx(0x83, 61, 15, "No configured value has been set for %1$s on %2$s.\n", keyword.c_str(), host.c_str());
                if (group == "default")
                    dprintfx(0x83, 61, 18, "The configured default value: %1$s is used.\n", v.c_str());
                else
                    dprintfx(0x83, 61, 20, "The configured value from machine group %1$s %2$s is used.\n", group.c_str(), v.c_str());
            } else {
                dprintfx(0x83, 61, 16, "%1$s:%2$s = %3$s\n", host.c_str(), keyword.c_str(), value.c_str());
            }
        }
        return 0;
    }
    // The text from qw_config comes first and the message for the kind of failure follows. The
    // code is returned unchanged, so it also becomes the command's status.
    dprintfx(0x83, "%s: %s\n", MyName, error.c_str());
    switch (rc) {
        case qwconfig_rc::NO_QUERNDB:
            dprintfx(0x83, 59, 17, "%1$s: 7452-017 A value for the keyword QuernDB is not specified in the master configuration file.\n", MyName);
            break;
        case qwconfig_rc::NO_ODBC:
            dprintfx(0x83, "%1$s: 7488-999 Failed to open %2$s. Check that the ODBC library package is installed and retry.\n", MyName, "libodbc.so");
            break;
        case qwconfig_rc::DB_FAILED:
        case qwconfig_rc::NO_DATA:
            dprintfx(0x83, 61, 3, "%1$s: A database operation was not successful.\n", MyName);
            break;
        case qwconfig_rc::CONFIG_ERRORS:
            dprintfx(0x83, 59, 13, "%1$s: 7452-013 Configuration errors were found when checking the configuration data.\n", MyName);
            break;
        default:
            dprintfx(D_QWCONFIG, "Ret %d from qw_config.\n", rc);
    }
    return rc;
}

// What the initialization knows of the master configuration file, and how
// to put it back when the load fails.
struct InitState {
    // text follows the file as it is rewritten, while configValue keeps the QuernConfig setting
    // read at the start. filesToLoad still needs that value after its line has been commented out.
    std::string dsn, path, text, configValue;
    bool exists = false;
    Rollback back;
};

// Reads the master configuration file: -1 to go on, else the status.
int readMasterFile(InitState& st) {
    st.dsn = dsnFromLocationFile();
    st.path = quern_cfg_path();
    // Set before anything can fail, so that a rollback from any later step knows its file.
    st.back.path = st.path;
    struct stat sb;
    st.exists = ::stat(st.path.c_str(), &sb) == 0;
    // A missing file is a normal start, as nameTheDatabase can make one. Any other stat error
    // stops the run, since the file may exist with contents that must not be overwritten.
    if (!st.exists && errno != ENOENT) {
        dprintfx(0x83, "%1$s: 7430-030 Cannot stat file %2$s.\n", MyName, st.path.c_str());
        return 1;
    }
    dprintfx(D_QWCONFIG, "DEBUG - The Quernwright master configuration file %s.\n", st.exists ? "exists" : "does not exist");
    // The mask keeps the permission bits and drops the file type that st_mode also holds.
    if (st.exists) st.back.mode = sb.st_mode & 07777;
    if (st.exists && !read_whole_file(st.path, st.text)) {
        dprintfx(0x83, "%1$s: 7430-030 Cannot stat file %2$s.\n", MyName, st.path.c_str());
        return 1;
    }
    st.configValue = st.exists ? masterValue(st.text, "QuernConfig") : "";
    return -1;
}

// Names the database in the master configuration file: it is made, or its
// QuernDB set and its QuernConfig commented. -1 to go on, else the status.
int nameTheDatabase(InitState& st) {
    auto rewrite = [&](const std::string& next) {
        // Saves the text before the first rewrite and not again, so two rewrites in a row still
        // roll back to the original. An empty original is saved as one newline, because an empty
        // saved text means that nothing was changed.
        if (st.back.saved.empty()) st.back.saved = st.text.empty() ? std::string("\n") : st.text;
        std::string why;
        if (!replace_file(st.path, next, st.back.mode, &why)) {
            dprintfx(0x83, "%1$s: 7430-409 unable to create file %2$s.\n", MyName, st.path.c_str());
            return false;
        }
        // The next rewrite builds on this text. Without the update, commenting QuernConfig would
        // write the old QuernDB line back.
        st.text = next;
        return true;
    };
    auto commentConfig = [&] {
        // Without a QuernConfig value there is nothing to comment, and the file is not rewritten
        // for it.
        if (st.configValue.empty()) return true;
        if (!rewrite(withoutQuernConfig(st.text))) return false;
        dprintfx(D_QWCONFIG, "DEBUG - configure QuernConfig = %s is commented in %s.\n", st.configValue.c_str(), st.path.c_str());
        return true;
    };
    // A data source name from the location file takes precedence. Without one the master file must
    // already name a database; with one, that file is created or brought into line with it.
    if (st.dsn.empty()) {
        std::string db = st.exists ? masterValue(st.text, "QuernDB") : "";
        // The word none, in any letter case, counts as no database. Nothing has been written at
        // this point, so no rollback is needed.
        if (db.empty() || ascii_lower(db) == "none") {
            dprintfx(D_QWCONFIG, "DEBUG - QuernDB is not configured or configured to none.\n");
            dprintfx(0x83, 59, 11, "%1$s: 7452-011 No Data Source Name (DSN) was provided to identify the database which will contain Quernwright database tables.\n", MyName);
            return 1;
        }
        dprintfx(D_QWCONFIG, "DEBUG - QuernDB is configured.\n");
        st.dsn = db;
        if (!commentConfig()) {
            st.back.run();
            return 1;
        }
    } else if (!st.exists) {
        dprintfx(D_QWCONFIG, "DEBUG - Creating /etc/Quern.cfg ...\n");
        std::string why;
        if (!replace_file(st.path, "QuernUserid = quern\nQuernGroupid = quern\nQuernDB = " + st.dsn + "\n", 0644, &why)) {
            dprintfx(0x83, "%1$s: 7430-409 unable to create file %2$s.\n", MyName, st.path.c_str());
            return 1;
        }
        // Set after the file has been written, so that a failed creation does not lead to the
        // removal of a file this run did not make.
        st.back.created = true;
        dprintfx(D_QWCONFIG, "DEBUG - /etc/Quern.cfg is created.\n");
    } else {
        dprintfx(D_QWCONFIG, "DEBUG - extract configure value of QuernDB from %s ...\n", st.path.c_str());
        std::string db = masterValue(st.text, "QuernDB");
        // Names that differ just in letter case count as equal, and the line is left as it stands.
        if (db.empty() || ascii_lower(db) != ascii_lower(st.dsn)) {
            if (db.empty())
                dprintfx(D_QWCONFIG, "DEBUG - QuernDB is not configured, and will be configured to %s in %s.\n", st.dsn.c_str(), st.path.c_str());
            else
                dprintfx(D_QWCONFIG, "DEBUG - QuernDB is configured to %s, and will be changed to %s.\n", db.c_str(), st.dsn.c_str());
            // A failure here may follow no change at all, or in commentConfig below a completed
            // first rewrite. The rollback handles both by looking at what was saved.
            if (!rewrite(withQuernDB(st.text, st.dsn))) {
                st.back.run();
                return 1;
            }
        } else {
            dprintfx(D_QWCONFIG, "DEBUG - QuernDB is configured to %s, and match with the configuration in %s.\n", db.c_str(), st.path.c_str());
        }
        if (!commentConfig()) {
            st.back.run();
            return 1;
        }
    }
    return -1;
}

// Connects to the database and, unless quiet, asks before replacing the
// configuration it holds: -1 to go on, else the status.
int openTheDatabase(InitState& st, bool quiet) {
    // The connection is local: it serves to test the data source and to look for existing data,
    // and goes out of scope before initialize calls qw_config.
    DBConnection db;
    std::string why;
    if (!db.open(st.dsn, &why)) {
        dprintfx(D_QWCONFIG, "DEBUG - %s\n", why.c_str());
        dprintfx(0x83, 59, 1, "%1$s: 7452-001 Cannot connect to the database defined by the DSN stanza %2$s.\n", MyName, st.dsn.c_str());
        // What the driver said: a database file whose directory does
        // not exist, a server that does not answer, a name the driver
        // manager's files do not define.
        if (!why.empty()) dprintfx(FRAME_ERROR, "%s: the data source %s: %s\n", MyName, st.dsn.c_str(), why.c_str());
        // A database file in a directory that does not exist (SQLite
        // makes the file, not its directory): the directory is named.
        const std::string file = dataSourceDatabase(st.dsn);
        const size_t slash = file.rfind('/');
        struct stat dir;
        // A name without a slash, or a file directly under the root, has no directory worth
        // checking. For "/var/q/quern.db" the directory tested and named is "/var/q".
        if (slash != std::string::npos && slash > 0 &&
            ::stat(file.substr(0, slash).c_str(), &dir) != 0)
            dprintfx(FRAME_ERROR,
                     "%s: the directory %s of the database file %s does not exist; make it "
                     "(mkdir -p %s) and run qwconfig -i again.\n",
                     MyName, file.substr(0, slash).c_str(), file.c_str(),
                     file.substr(0, slash).c_str());
        st.back.run();
        return 255;
    }
    ConfigDatabase cdb(db);
    // An empty database needs no consent, as nothing is replaced. Otherwise the user is asked, or
    // with -q merely told.
    if (!cdb.hasConfiguration()) {
        dprintfx(0x83, 61, 4, "Quernwright tables are being created in the %1$s database.\n", st.dsn.c_str());
    } else if (!quiet) {
        char q[1024];
        snprintf(q, sizeof q, qw_catgets(61, 5, "The database specified, %1$s, already contains Quernwright configuration data.\nDo you want to replace the Quernwright configuration data? (y/n): "), st.dsn.c_str());
        if (!ask(q)) {
            // Declining ends with status 0, yet the master file was already changed by
            // nameTheDatabase and has to be put back.
            st.back.run();
            return 0;
        }
    } else {
        dprintfx(0x83, 61, 6, "The database specified, %1$s, already contains Quernwright configuration data.\nAll configuration data in the Quernwright tables is replaced.\n", st.dsn.c_str());
    }
    return -1;
}

// The files to load: those named, else QuernConfig's, the daemons' user's
// Quern_config or the sample; the topology's temporary file after them.
// `shown` names them as the user gave them.
void filesToLoad(const InitState& st, const std::vector<std::string>& files,
                 const std::string& topology, std::vector<std::string>* load,
                 std::vector<std::string>* shown) {
    *load = files;
    // Each fallback applies just while the list is still empty, so the order of these tests is the
    // order of preference and named files suppress them all.
    if (load->empty() && !st.configValue.empty()) load->push_back(st.configValue);
    if (load->empty()) {
        // getpwnam_r stores the strings that pw points to in this buffer, so it has to live as
        // long as pw_dir is used.
        std::vector<char> buf(16384);
        passwd pw{};
        passwd* found = nullptr;
        // An unknown user is no error for getpwnam_r: it returns 0 and leaves found null, so both
        // have to be tested.
        if (getpwnam_r("quern", &pw, buf.data(), buf.size(), &found) == 0 && found) {
            std::string home = std::string(found->pw_dir) + "/Quern_config";
            if (::access(home.c_str(), F_OK) == 0) load->push_back(home);
        }
    }
    if (load->empty() && ::access(kSampleConfig, F_OK) == 0) load->push_back(kSampleConfig);
    *shown = *load;
    // The topology comes on top of the other files, fallbacks included. One without a counted
    // stanza adds nothing to either list.
    if (!topology.empty() && splitTopology(topology)) {
        load->push_back(g_tmpConfig);
        // The two lists part here: qw_config needs the temporary file, while the user should see
        // the name given with -t.
        shown->push_back(topology);
    }
}

// Runs the steps of -i in their fixed order. Each helper answers -1 to go on or a final status of
// 0 or more; 0 also stops the run, as when the user declines. A helper that fails has done its own
// rollback, so the early returns here add none.
int initialize(bool quiet, const std::vector<std::string>& files, const std::string& topology) {
    // Both the effective user and the effective group must be root, checked before any file is
    // read or written.
    if (::geteuid() != 0 || ::getegid() != 0) {
        dprintfx(0x83, 32, 31, "%1$s: 7446-615 The %2$s command must be run as root.\n", MyName, "-i");
        return 255;
    }
    InitState st;
    if (const int rc = readMasterFile(st); rc >= 0) return rc;
    if (const int rc = nameTheDatabase(st); rc >= 0) return rc;
    if (const int rc = openTheDatabase(st, quiet); rc >= 0) return rc;

    std::vector<std::string> load, shown;
    filesToLoad(st, files, topology, &load, &shown);
    if (load.empty()) {
        dprintfx(0x83, 59, 12, "%1$s: 7452-012 No configuration files are found for initializing the database.\n", MyName);
        // Nothing was loaded: the master configuration file is put back and
        // the command fails.
        st.back.run();
        return 1;
    }
    std::string names;
    for (const std::string& f : shown) names += f + "\n";
    if (!quiet) {
        // snprintf cuts a very long list of names to fit the buffer; this shortens the question,
        // not the list that is loaded.
        char q[8192];
        snprintf(q, sizeof q, qw_catgets(61, 7, "Initializing configuration data in the Quernwright tables from the following file or files:\n%1$s\nContinue? (y/n): "), names.c_str());
        if (!ask(q)) {
            st.back.run();
            removeTemporaryFiles();
            return 0;
        }
    } else {
        dprintfx(0x83, 61, 8, "Initializing configuration data in the Quernwright tables from the following file or files:\n%1$s\n", names.c_str());
    }
    std::vector<std::string> results;
    std::string error;
    int rc = qw_config(410, INIT, load, &results, {"default"}, &error);
    // Reported before the rollback, so that the cause stands above the message that the database
    // was not initialized.
    report(rc, INIT, error, results);
    if (rc == 0) {
        ::chmod(st.path.c_str(), st.back.mode);
    } else {
        st.back.run();
    }
    // Removed right after the load, which was their last use; the exit handler then finds the
    // names empty.
    removeTemporaryFiles();
    return rc;
}

// Serves -c and -d alike, since just the mode and the form of the items differ: keyword=value for
// a change, bare keywords for a display. hosts is taken by value because a default may be added to
// it.
int changeOrDisplay(Mode mode, const std::vector<std::string>& items, std::vector<std::string> hosts) {
    std::string path = get_quern_cfg();
    if (path.empty()) {
        dprintfx(0x83, 26, 115, "%1$s: 7446-355 Error processing configuration file. %2$s\n", MyName, "Quern.cfg");
        return 255;
    }
    std::string text;
    // The result is not tested: with an unreadable file the text stays empty and the run ends at
    // the missing QuernDB below.
    read_whole_file(path, text);
    std::string db = masterValue(text, "QuernDB");
    if (db.empty() || ascii_lower(db) == "none") {
        dprintfx(0x83, 59, 17, "%1$s: 7452-017 A value for the keyword QuernDB is not specified in the master configuration file.\n", MyName);
        return 255;
    }
    // Without -h the request concerns the default value, which report recognizes by this same
    // word.
    if (hosts.empty()) hosts.push_back("default");
    std::vector<std::string> results;
    std::string error;
    int rc = qw_config(410, mode, items, &results, hosts, &error);
    return report(rc, mode, error, results);
}

}  // namespace

int qwconfig_main(int argc, char** argv) {
    frame_start("qwconfig", FRAME_NULL_PRINTER);
    if (NLS_CommandLineCheck(argc, argv, MyName)) frame_not_ascii(255);
    // Help and version requests are answered before the options are parsed, so they work without a
    // mode.
    switch (frame_help_pass(argc, argv)) {
        case 'H':
            usage();
            command_exit(0);
        case 'v':
            print_version_line(MyName);
            command_exit(0);
        case '?':
            usage();
            command_exit(1);
        default:
            break;
    }
    Mode mode = NONE;
    bool quiet = false;
    int counted = 0;
    bool haveT = false, haveF = false, haveH = false;
    std::vector<std::string> files, hosts, words;
    std::string topology;
    QwGetOpt opts(argc, argv, "qit:f^h^d^c^");
    char c = 0;
    while (opts.next(&c) == 0) {
        // -q merely modifies a run, so it does not count: "qwconfig -q" alone still ends in the
        // usage text.
        if (c != 'q') ++counted;
        switch (c) {
            case 'q':
                quiet = true;
                break;
            case 'i':
                // The three modes exclude each other, and each case tests for the other two, so a
                // conflict is found in whichever order the options come. Repeating the same mode
                // is accepted.
                if (mode == CHANGE) incompatible("-i", "-c");
                if (mode == DISPLAY) incompatible("-i", "-d");
                mode = INIT;
                break;
            case 'c':
                if (mode == DISPLAY) incompatible("-d", "-c");
                if (mode == INIT) incompatible("-i", "-c");
                if (!opts.check_valid_optlist()) usageExit(255);
                mode = CHANGE;
                // A second -c replaces the words of the first, whereas -f and -h below add to what
                // was given before.
                words = listOf(opts.list());
                break;
            case 'd':
                if (mode == CHANGE) incompatible("-d", "-c");
                if (mode == INIT) incompatible("-i", "-d");
                if (!opts.check_valid_optlist()) usageExit(255);
                mode = DISPLAY;
                words = listOf(opts.list());
                break;
            case 'f':
                if (!opts.check_valid_optlist()) usageExit(255);
                haveF = true;
                for (const std::string& f : listOf(opts.list())) files.push_back(f);
                break;
            case 'h':
                if (!opts.check_valid_optlist()) usageExit(255);
                haveH = true;
                for (const std::string& h : listOf(opts.list())) hosts.push_back(h);
                break;
            case 't':
                if (!opts.value()) usageExit(255);
                haveT = true;
                topology = opts.value();
                break;
            default:
                usageExit(255);
        }
    }
    // Checked after the loop, since -f, -t or -h may stand before the option that sets the mode.
    // -f and -t need -i, and -h needs -c or -d.
    if (counted == 0 || ((haveT || haveF) && mode != INIT) || (haveH && mode != CHANGE && mode != DISPLAY))
        usageExit(255);
    // Keywords to display are used as typed; for a change the conversion replaces this copy.
    std::vector<std::string> items = words;
    if (mode == CHANGE && !strings_convert(words, items)) usageExit(255);
    // The topology counts as one file, as it is loaded through one temporary file: three -f files
    // and a -t make four.
    if (files.size() + (haveT ? 1 : 0) > kMaxLoadFiles) {
        dprintfx(0x83, "%s: %d configuration files are given; at most %d are loaded at once.\n", MyName,
                 static_cast<int>(files.size() + (haveT ? 1 : 0)), static_cast<int>(kMaxLoadFiles));
        command_exit(255);
    }
    std::string why;
    if (!DBLibrary::init(&why)) {
        dprintfx(0x83, "%1$s: 7488-999 Failed to open %2$s. Check that the ODBC library package is installed and retry.\n", MyName, "libodbc.so");
        command_exit(255);
    }
    // Installed before initialize can make temporary files. A signal that comes earlier finds both
    // names empty and just ends the program.
    signal(SIGTERM, onSignal);
    signal(SIGINT, onSignal);
    signal(SIGQUIT, onSignal);
    int rc = mode == INIT ? initialize(quiet, files, topology) : changeOrDisplay(mode, items, hosts);
    // Released after the mode's work has returned, when the connection opened in openTheDatabase
    // is already gone.
    DBLibrary::release();
    command_exit(rc);
}
