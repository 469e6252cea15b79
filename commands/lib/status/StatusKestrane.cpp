/*
 * Asks the central manager for the Kestrane machine and prints it in one of four listings.
 * ProcessKestraneResourceInfo sends the query, sorts out the failures and hands the KsMachine to
 * one Display function, picked by the request flag and then by the long flag. The listings share
 * the helpers at the top, which decide when a partition counts as assigned, draw the grid of base
 * partitions and print switches. The short listing goes through the shared dispRecs columns; the
 * others write labelled lines straight to dprintfx.
 */
#include "commands/lib/status/StatusKestrane.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "api/QwQuery.h"
#include "commands/lib/frame/CommandFrame.h"
#include "commands/lib/status/Status.h"
#include "commands/lib/status/StatusListing.h"
#include "log/Log.h"
#include "model/KsMachine.h"

namespace qwstatus {

namespace {

// This debug flag turns on the switch blocks of both the long listing and the partition listing.
constexpr uint64_t kWiresBit = uint64_t{1} << 61;
constexpr size_t kLineMax = 4096;

// Both a name and a nonzero state are needed. The name and state helpers below share this test, so
// a line reads "NONE" for both or for neither.
bool inPartition(const string& name, int state) {
    return !name.empty() && state != 0;
}

std::string partitionName(const string& name, int state) {
    return inPartition(name, state) ? name.str() : "NONE";
}

std::string partitionState(const string& name, int state) {
    return inPartition(name, state) ? partitionStateName(state) : "NONE";
}

std::string size3(int x, int y, int z) {
    return std::to_string(x) + "x" + std::to_string(y) + "x" + std::to_string(z);
}

// The state arrives as a plain int, and the cast tells enum_to_string which enumeration's names to
// use.
const char* bpStateName(int s) {
    return enum_to_string(static_cast<ks_bp_state_t>(s));
}

// The base partitions placed in the X by Y by Z grid by their location.
struct Grid {
    // The cells point at the machine's own base partitions and own nothing, so a Grid must not
    // outlive its KsMachine.
    int X, Y, Z;
    std::vector<KsBP*> cells;
    explicit Grid(KsMachine& m)
        : X(m.machineSize.x), Y(m.machineSize.y), Z(m.machineSize.z),
          cells(static_cast<size_t>(std::max(0, X * Y * Z)), nullptr) {
        for (KsBP* bp : m.BPs) {
            const Size3D& l = bp->rm_loc;
            // A base partition located outside the machine's size gets no cell. A cell that nobody
            // fills stays null and is drawn blank.
            if (l.x < 0 || l.y < 0 || l.z < 0 || l.x >= X || l.y >= Y || l.z >= Z) continue;
            // X runs fastest, then Y, then Z: in a 4x3x2 machine location (1,2,1) is cell 1 + 4 *
            // (2 + 3 * 1) = 21. Of two base partitions at one location the later replaces the
            // earlier. at() must use the same formula.
            cells[static_cast<size_t>(l.x + X * (l.y + Y * l.z))] = bp;
        }
    }
    // There is no range check here; the loops of drawing() and cellLine() keep the coordinates
    // inside the grid.
    KsBP* at(int x, int y, int z) const { return cells[static_cast<size_t>(x + X * (y + Y * z))]; }
};

// A drawing line of the X cells of width w, each text right-justified before
// its closing "|".
std::string cellLine(const Grid& g, int w, int y, int z, char edge,
                     std::string (*text)(const KsBP*)) {
    // Neighbouring cells share an edge, hence the single extra character. Two cells of width 13
    // give 27 characters with edges at 0, 13 and 26, which leaves 12 for each text.
    std::string line(static_cast<size_t>(g.X * w + 1), ' ');
    line[0] = edge;
    for (int x = 0; x < g.X; ++x) {
        const size_t close = static_cast<size_t>(w * (x + 1));
        line[close] = edge;
        const KsBP* bp = g.at(x, y, z);
        std::string t = bp ? text(bp) : "";
        // A longer text would run over the edge to its left, so it is cut to the room between the
        // edges.
        if (t.size() > static_cast<size_t>(w - 1)) t = t.substr(0, static_cast<size_t>(w - 1));
        // Replaces as many blanks as the text has characters, so the line keeps its length and the
        // text ends right before the edge.
        line.replace(close - t.size(), t.size(), t);
    }
    return line;
}

std::string cellId(const KsBP* bp) {
    return bp->id.str();
}
// An assigned partition takes precedence over the subdivided mark. cellPartition tests in the same
// order, so the two lines of a cell agree.
std::string cellState(const KsBP* bp) {
    if (inPartition(bp->currentPartitionId, bp->partitionState)) return partitionStateName(bp->partitionState);
    return bp->sdb ? "<sdb>" : "<none>";
}
std::string cellPartition(const KsBP* bp) {
    if (inPartition(bp->currentPartitionId, bp->partitionState)) return bp->currentPartitionId.str();
    return bp->sdb ? " * " : "<none>";
}

// The length formula is that of cellLine, which keeps borders and cells aligned; the corner
// character appears at the two ends only.
std::string border(const Grid& g, int w, char corner, char fill) {
    std::string line(static_cast<size_t>(g.X * w + 1), fill);
    line.front() = corner;
    line.back() = corner;
    return line;
}

void drawing(KsMachine& m) {
    Grid g(m);
    size_t longest = 0;
    for (KsBP* bp : m.BPs) {
        longest = std::max(longest, bp->id.str().size());
        if (inPartition(bp->currentPartitionId, bp->partitionState))
            longest = std::max(longest, bp->currentPartitionId.str().size());
    }
    // The widest id or partition name plus 3 leaves two blanks before it and one place for the
    // edge: 14 characters give a width of 17. Short names still get cells of 13.
    const int w = std::max(13, static_cast<int>(longest) + 3);
    // The three blanks match the "%2d " row number that is put before the state line of each cell.
    auto draw = [](const std::string& line) { dprintfx(0x83, "   %s\n", line.c_str()); };
    // Planes go from the highest Z down, and rows from the highest Y down, so Y = 0 is the bottom
    // row of each drawing.
    for (int z = g.Z - 1; z >= 0; --z) {
        const std::string title = "Z = " + std::to_string(z);
        dprintfx(0x83, "%s\n", title.c_str());
        dprintfx(0x83, "%s\n", std::string(title.size(), '=').c_str());
        draw(border(g, w, '+', '-'));
        for (int y = g.Y - 1; y >= 0; --y) {
            draw(cellLine(g, w, y, z, '|', cellId));
            dprintfx(0x83, "%2d %s\n", y, cellLine(g, w, y, z, '|', cellState).c_str());
            draw(cellLine(g, w, y, z, '|', cellPartition));
            // A border between two rows ends in "|" to continue the sides, and the one below Y = 0
            // closes the box with "+".
            draw(y > 0 ? border(g, w, '|', '-') : border(g, w, '+', '-'));
        }
        dprintfx(0x83, "\n");
    }
}

void connections(KsSwitch* s, bool indented) {
    // Only the unindented wording has a place for "NONE"; under a partition an empty list shows
    // just the heading.
    dprintfx(0x83, 15, 173, indented ? "    Switch Connections:\n" : "  Switch Connections: %s\n",
             s->portConnections.empty() ? "NONE" : "");
    for (KsPortConnection* c : s->portConnections)
        dprintfx(0x83, 15, 174,
                 "      FromPort=%1$s ToPort=%2$s PartitionState=%3$-5s Partition=%4$s\n",
                 portName(c->fromPort), portName(c->toPort),
                 partitionState(c->partitionId, c->partitionState).c_str(),
                 partitionName(c->partitionId, c->partitionState).c_str());
}

// The long listing prints this block flush left, and the partition listing indents it below the
// partition it belongs to.
void switchBlock(KsSwitch* s, bool indented) {
    const char* pad = indented ? "  " : "";
    dprintfx(0x83, 15, 169, indented ? "  Switch ID: %1$s\n" : "Switch ID: %1$s\n", s->id.c_str());
    dprintfx(0x83, 15, 170, indented ? "    Switch State: %1$s\n" : "  Switch State: %1$s\n",
             enum_to_string(static_cast<ks_switch_state_t>(s->state)));
    dprintfx(0x83, 15, 171, indented ? "    Base Partition: %1$s\n" : "  Base Partition: %1$s\n",
             s->bpId.c_str());
    dprintfx(0x83, 15, 172, indented ? "    Switch Dimension: %1$s\n" : "  Switch Dimension: %1$s\n",
             dimensionName(s->dimension));
    (void)pad;
    connections(s, indented);
}

}  // namespace

bool wireCompare(const KsWire* a, const KsWire* b) {
    const int byPartition = std::strcmp(a->currentPartitionId.c_str(), b->currentPartitionId.c_str());
    // The larger partition name goes first, so wires without a partition end up last: "P2", "P1",
    // "".
    if (byPartition != 0) return byPartition > 0;
    // Equal wires compare as false both ways, which std::sort requires of its order.
    return std::strcmp(a->id.c_str(), b->id.c_str()) < 0;
}

void FormatKsList(const std::vector<std::string>& list, const std::string& label) {
    std::string line = label + " ";
    // One more than the label's length, for the blank after it: "  Users:" has 8 characters, so
    // further lines start with 9 blanks.
    const std::string indent(label.size() + 1, ' ');
    bool named = false;  // a name is on the current line
    for (const std::string& name : list) {
        // The first name on a line is placed without this test. A name too long for the limit
        // therefore gets printed whole on a line that exceeds it, and no line is left with a label
        // or indent alone because of it.
        if (named && line.size() + name.size() > kLineMax) {
            dprintfx(0x83, "%s\n", line.c_str());
            line = indent;
            named = false;
        }
        line += name;
        named = true;
        // The separating blank is left out when the line is already full, so it can't push the
        // line past the limit.
        if (line.size() <= kLineMax - 1) line += " ";
    }
    // Prints the last line, or the label alone when the list is empty.
    dprintfx(0x83, "%s\n", line.c_str());
}

void DisplayKestraneShortFormat(KsMachine& m) {
    init_default_disp_recs();
    // The five columns are dispRecs 10 to 14, addressed from here as r[0] to r[4].
    DISPLAY_RECORD* r = &dispRecs[10];
    // Comes after the reset of the widths, which would undo it, and before the heading, which has
    // to be printed at the final width.
    if (W_option) resize_disp_rec(&r[0], m.machineId.c_str());
    std::string head;
    for (int i = 0; i < 5; ++i) head += (i ? " " : "") + heading(&r[i]);
    printLine(head);
    const Size3D& s = m.machineSize;
    const Size3D& b = m.bpSize;
    std::string row = column(&r[0], m.machineId.str(), 0);
    row += " " + column(&r[1], size3(s.x, s.y, s.z), 0);
    // Each dimension is multiplied on its own: a 2x1x1 machine of 8x8x8 base partitions shows as
    // 16x8x8.
    row += " " + column(&r[2], size3(s.x * b.x, s.y * b.y, s.z * b.z), 0);
    row += " " + column(&r[3], std::to_string(m.ksStepCount), 1);
    row += " " + column(&r[4], std::to_string(m.ksRunningStepCount), 1);
    printLine(row);
}

void DisplayKestraneLongFormat(KsMachine& m) {
    const Size3D& s = m.machineSize;
    const Size3D& b = m.bpSize;
    dprintfx(0x83, 15, 162, "\tTotal Kestrane Base Partitions  %1$d\n", s.x * s.y * s.z);
    // The count covers the whole machine: 2x1x1 base partitions of 8x8x8 nodes make 512 * 2 =
    // 1024.
    dprintfx(0x83, 15, 163, "\tTotal Kestrane Compute Nodes    %1$d\n",
             b.x * b.y * b.z * s.x * s.y * s.z);
    dprintfx(0x83, 15, 164, "\tMachine Size in Base Partitons   X=%1$d Y=%2$d Z=%3$d\n", s.x, s.y,
             s.z);
    dprintfx(0x83, 15, 165, "\tMachine Size in Compute Nodes    X=%1$d Y=%2$d Z=%3$d\n",
             s.x * b.x, s.y * b.y, s.z * b.z);
    dprintfx(0x83, "\n");
    dprintfx(0x83, 15, 166, "\t-- list of base partitions --\n");
    drawing(m);
    // Switches depend on the debug flag; the wires further down are listed without it.
    if (dprintf_flag_is_set(kWiresBit)) {
        dprintfx(0x83, 15, 167, "\t-- list of switches --\n");
        for (KsSwitch* sw : m.Switches) switchBlock(sw, false);
        dprintfx(0x83, "\n");
    }
    dprintfx(0x83, 15, 168, "\t-- list of wires --\n");
    // Sorting a copy of the pointers leaves the machine's own list in its order.
    std::vector<KsWire*> wires(m.Wires.begin(), m.Wires.end());
    if (wires.size() >= 2) std::sort(wires.begin(), wires.end(), wireCompare);
    for (KsWire* w : wires) {
        dprintfx(0x83, 15, 175, "Wire Id: %1$s\n", w->id.c_str());
        dprintfx(0x83, 15, 176, "  Wire State: %1$s\n",
                 enum_to_string(static_cast<ks_wire_state_t>(w->state)));
        dprintfx(0x83, 15, 177, "  FromComponent=%1$s FromPort=%2$s\n", w->fromComponentId.c_str(),
                 portName(w->fromPort));
        dprintfx(0x83, 15, 178, "  ToComponent=%1$s ToPort=%2$s\n", w->toComponentId.c_str(),
                 portName(w->toPort));
        dprintfx(0x83, 15, 179, "  PartitionState=%1$s Partition=%2$s\n",
                 partitionState(w->currentPartitionId, w->partitionState).c_str(),
                 partitionName(w->currentPartitionId, w->partitionState).c_str());
    }
}

void DisplayKestraneBasePartitions(KsMachine& m) {
    bool any = false;
    for (KsBP* bp : m.BPs) {
        // A base partition without enableRoute() is left out. If that leaves none, the message
        // after the loop is printed instead.
        if (!bp->enableRoute()) continue;
        any = true;
        dprintfx(0x83, 15, 186, "Base Partition Id: %1$s\n", bp->id.c_str());
        const std::string state = std::string(bpStateName(bp->state)) + (bp->drained ? " (drained) " : "");
        dprintfx(0x83, 15, 187, "  Base Partition State: %1$s\n", state.c_str());
        dprintfx(0x83, 15, 188, "  Location: (%1$d,%2$d,%3$d)\n", bp->rm_loc.x, bp->rm_loc.y,
                 bp->rm_loc.z);
        // A negative memory figure is shown as 0 mb.
        const int memory = std::max(0, bp->get_real_memory());
        dprintfx(0x83, 15, 208, "  C-node Memory: %1$s\n", (std::to_string(memory) + " mb").c_str());
        dprintfx(0x83, 15, 236, "  Number of IONodes: %1$d\n", bp->ioNodeTotal());
        dprintfx(0x83, 15, 189, "  Sub Divided Busy: %1$s\n", bp->sdb ? "True" : "False");
        // One of three forms follows: the partition that holds the whole base partition, else the
        // node cards if it is subdivided, else "NONE" for both name and state.
        if (inPartition(bp->currentPartitionId, bp->partitionState)) {
            dprintfx(0x83, 15, 179, "  PartitionState=%1$s Partition=%2$s\n",
                     partitionStateName(bp->partitionState), bp->currentPartitionId.c_str());
        } else if (bp->sdb) {
            dprintfx(0x83, 15, 190, "  Node Card List:\n");
            for (KsNodeCard* nc : bp->nodeCards) {
                const char* ncState = enum_to_string(static_cast<ks_node_card_state_t>(nc->state));
                const char* quarter = enum_to_string(static_cast<ks_quarter_t>(nc->quarter));
                // A subdivided node card has no single partition to show, so each of its I/O nodes
                // is listed with its own.
                if (nc->sdb) {
                    dprintfx(0x83, 15, 237,
                             "    NodeCardId=%1$-8s NodeCardState=%2$-5s Quarter=%3$-2s "
                             "SubDividedBusy=%4$s\n",
                             nc->id.c_str(), ncState, quarter, "True");
                    for (KsIONode* ion : nc->ioNodes)
                        dprintfx(0x83, 15, 238,
                                 "      IONodeId=%1$-8s IPAddress=%2$-15s PartitionState=%3$-5s "
                                 "Partition=%4$s\n",
                                 ion->id.c_str(), ion->ipAddress.c_str(),
                                 partitionState(ion->currentPartitionId, ion->currentPartitionState).c_str(),
                                 partitionName(ion->currentPartitionId, ion->currentPartitionState).c_str());
                } else {
                    dprintfx(0x83, 15, 191,
                             "    NodeCardId=%1$-8s NodeCardState=%2$-5s Quarter=%3$-2s "
                             "PartitionState=%4$-5s Partition=%5$s\n",
                             nc->id.c_str(), ncState, quarter,
                             partitionState(nc->currentPartitionId, nc->partitionState).c_str(),
                             partitionName(nc->currentPartitionId, nc->partitionState).c_str());
                }
            }
        } else {
            dprintfx(0x83, 15, 179, "  PartitionState=%1$s Partition=%2$s\n", "NONE", "NONE");
        }
        dprintfx(0x83, "\n");
    }
    if (!any)
        dprintfx(0x83, 15, 184, "%1$s: There is currently no base partition status to report.\n",
                 MyName);
}

void DisplayKestranePartitions(KsMachine& m) {
    if (m.Partitions.empty()) {
        dprintfx(0x83, 15, 185, "%1$s: There is currently no partition status to report.\n", MyName);
        return;
    }
    // FormatKsList takes std::string, so the model's strings are converted into a new list for
    // each call.
    auto names = [](const std::vector<string>& v) {
        std::vector<std::string> out;
        for (const string& s : v) out.push_back(s.str());
        return out;
    };
    for (KsPartition* p : m.Partitions) {
        dprintfx(0x83, 15, 192, "Partition Id: %1$s\n", p->name.c_str());
        dprintfx(0x83, 15, 246, "  Partition Type: %s\n",
                 enum_to_string(static_cast<ks_partition_type_t>(p->partitionType)));
        dprintfx(0x83, 15, 193, "  Partition State: %1$s\n", partitionStateName(p->state));
        dprintfx(0x83, 15, 194, "  Description: %1$s\n", p->description.c_str());
        dprintfx(0x83, 15, 195, "  Owner: %1$s\n", p->owner.c_str());
        FormatKsList(names(p->users), qw_catgets(15, 204, "  Users:"));
        dprintfx(0x83, 15, 196, "  Connection: %1$s\n", connectionName(p->connection));
        dprintfx(0x83, 15, 209, "  Size: %1$d\n", p->cnodeCount);
        dprintfx(0x83, 15, 210, "  Shape: %1$dx%2$dx%3$d\n", p->shape.x, p->shape.y, p->shape.z);
        dprintfx(0x83, 15, 236, "  Number of IONodes: %1$d\n", p->ioNodeCount);
        FormatKsList(names(p->ioNodeNames), qw_catgets(15, 242, "  IONodes / Base Partition:"));
        dprintfx(0x83, 15, 198, "  MloaderImage: %1$s\n", p->mloaderImage.c_str());
        dprintfx(0x83, 15, 240, "  CnLoadImage: %1$s\n", p->cnLoadImage.c_str());
        dprintfx(0x83, 15, 241, "  IoLoadImage: %1$s\n", p->ioLoadImage.c_str());
        dprintfx(0x83, 15, 202, "  Small Partitions: %1$s\n", p->small ? "True" : "False");
        FormatKsList(names(p->bpIds), qw_catgets(15, 203, "  Base Partition List:"));
        // A small partition lists its node cards. A larger one lists its switches, and that only
        // under the debug flag.
        if (p->small) {
            FormatKsList(names(p->nodeCardIds), qw_catgets(15, 206, "  Node Card List:"));
        } else if (dprintf_flag_is_set(kWiresBit)) {
            dprintfx(0x83, 15, 205, "  Switch List: \n");
            for (KsSwitch* s : p->switches) switchBlock(s, true);
            // The wire ids need kWiresBit to get here and are then written under a flag value of
            // their own, not the listing's 0x83.
            dprintfx(0x10000000001ULL, "wireCount = %d\n", static_cast<int>(p->wireIds.size()));
            for (const string& w : p->wireIds) dprintfx(0x10000000001ULL, "%s\n", w.c_str());
        }
        dprintfx(0x83, "\n");
    }
}

void ProcessKestraneResourceInfo(const std::vector<std::string>& names, int requestFlag,
                                 bool longFlag) {
    QwQueryKestrane query;
    std::vector<char*> list;
    // The request takes writable char pointers, so they point into these copies. The copies must
    // stay unchanged and in scope until setRequest has returned.
    std::vector<std::string> copies(names);
    for (std::string& n : copies) list.push_back(n.data());
    // The null marks the end of the names, as no count is passed with the list.
    list.push_back(nullptr);
    const int rc = query.setRequest(requestFlag, list.data(), nullptr, 0);
    if (rc < 0) {
        // The reason is printed only when Cmd_Debug is set, but the command ends with status 1 in
        // either case.
        if (Cmd_Debug) dprintfx(0x83, "QwQueryKestrane::setRequest() failed. error code = %d\n", rc);
        command_exit(1);
    }
    int count = 0, err = 0;
    Element* first = query.getObjs(QW_CM, nullptr, &count, &err);
    // The cast also gives null for an object of another type, which then takes the same path as no
    // object at all.
    auto* machine = dynamic_cast<KsMachine*>(first);
    if (!machine) {
        // The refusal is tested first because it is negative too and would otherwise be reported
        // as a receive error.
        if (err == -17) {
            dprintfx(0x83, 1, 158, "%1$s: 7430-716 You are not authorized to issue the %2$s command.\n",
                     MyName, MyName);
            set_rc(1);
        } else if (err < 0 && err != query_code::NOTHING) {
            dprintfx(0x83, 15, 112,
                     "%1$s: 7430-301 An error occurred while receiving data from the %2$s daemon on "
                     "host %3$s.\n",
                     MyName, "Quern_negotiator", activeCM.c_str());
            set_rc(1);
        } else {
            // Having nothing to report is no failure, so the exit status is left alone.
            dprintfx(0x83, 15, 5, "%1$s: There is currently no machine status to report.\n", MyName);
        }
        return;
    }
    // The long flag matters only when neither base partitions nor partitions were requested.
    if (requestFlag == QwQueryKestrane::BASE_PARTITIONS)
        DisplayKestraneBasePartitions(*machine);
    else if (requestFlag == QwQueryKestrane::PARTITIONS)
        DisplayKestranePartitions(*machine);
    else if (longFlag)
        DisplayKestraneLongFormat(*machine);
    else
        DisplayKestraneShortFormat(*machine);
}

}  // namespace qwstatus
