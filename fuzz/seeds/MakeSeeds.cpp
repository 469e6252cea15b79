// Writes the seed corpus of the fuzz targets (fuzz/corpus/<target>/): what
// the simulated peers send (headers, JobNew payloads, startd reports,
// adapter and resource lists in both forms and every peer layout) and the
// byte examples of docs/wire.md. Run it again after a change of the byte
// forms: scripts/fuzz.sh seeds.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "model/Job.h"
#include "model/QwAdapter.h"
#include "model/QwMachine.h"
#include "model/QwMachineGroup.h"
#include "model/QwResource.h"
#include "model/Step.h"
#include "peers/SimJobs.h"
#include "peers/SimMachines.h"
#include "stream/QwStream.h"
#include "trans/ConversationHeader.h"
#include "util/ContextList.h"
#include "util/Element.h"

namespace {

// main sets this from its argument before the first seed is written; write() puts each target's
// directory beneath it.
std::string g_root;
// Counts the calls of write(), for the line main prints at the end.
int g_written = 0;

// The record bodies of framed bytes, one after the other (record marks
// taken out).
std::string unframe(const std::string& framed) {
    // A mark is four bytes, high byte first: the low 31 bits are the length of the fragment, the
    // top bit says that it is the record's last. That bit is dropped here, so fragments and
    // records run together without a border. For 80000004 00000001, len is 4 and the result is the
    // four bytes 00000001.
    std::string out;
    size_t at = 0;
    while (at + 4 <= framed.size()) {
        uint32_t mark = (static_cast<uint8_t>(framed[at]) << 24) |
                        (static_cast<uint8_t>(framed[at + 1]) << 16) |
                        (static_cast<uint8_t>(framed[at + 2]) << 8) |
                        static_cast<uint8_t>(framed[at + 3]);
        size_t len = mark & 0x7fffffffu;
        at += 4;
        // append stops at the end of framed when len reaches past it; at then lies beyond the size
        // and the loop ends. Fewer than four bytes left at the end are ignored.
        out.append(framed, at, len);
        at += len;
    }
    return out;
}

// Every record an encoding stream wrote, framed.
std::string encoded(const std::function<void(QwStream&)>& write) {
    // The stream lives in the inner block, so it is finished and destroyed before the bytes are
    // copied out of d. The buffer it leaves in d belongs to this function, which frees it after
    // the copy.
    datum d;
    {
        QwStream s(&d, XDR_ENCODE);
        write(s);
        s.endofrecord(1);
    }
    // std::string must not be built from a null pointer, so a null buffer is replaced by an empty
    // text.
    std::string bytes(d.data ? d.data : "", static_cast<size_t>(d.size));
    free(d.data);
    return bytes;
}

// Characters other than hex digits are skipped, so the examples can be grouped with spaces. Pairs
// are formed after that, across the gaps: "0000001d ffffffff" gives eight bytes. A single digit
// left over at the end is dropped.
std::string fromHex(const std::string& hex) {
    std::string out;
    std::string digits;
    for (char c : hex)
        if (isxdigit(static_cast<unsigned char>(c))) digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
    return out;
}

// The results of mkdir are not looked at, since on a second run both directories exist already. It
// makes one level at a time, so the root comes before the target's directory and the root's own
// parent must exist. A seed of the same name is replaced; seeds that are no longer made stay on
// the disk.
void write(const std::string& target, const std::string& name, const std::string& bytes) {
    std::string dir = g_root + "/" + target;
    mkdir(g_root.c_str(), 0755);
    mkdir(dir.c_str(), 0755);
    std::ofstream f(dir + "/" + name, std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ++g_written;
}

// A seed of a target that takes a selector byte before the record body.
void writeSelected(const std::string& target, const std::string& name, uint8_t selector,
                   const std::string& body) {
    write(target, name, std::string(1, static_cast<char>(selector)) + body);
}

std::vector<qwpeers::SimMachineSpec> machines() {
    // The lines differ in what they fill: the first two name one adapter and no resources, node07
    // three adapters and two resources, big two adapters and three resources. The adapter and
    // resource seeds made from them therefore come from lists of different lengths. The name that
    // starts a line also becomes part of the seeds' file names.
    const char* text =
        "node01 cpus=4 memory=8192 max_starters=4 classes=small:4 adapters=lo "
        "features=linux,x86_64\n"
        "node02 cpus=16 memory=65536 max_starters=8 classes=small:8,large:2 adapters=lo "
        "features=linux,x86_64,bigmem\n"
        "node07 cpus=8 memory=16384 classes=small:4:2:1,large:1 "
        "resources=ConsumableCpus:8,ConsumableMemory:16000:ALL "
        "adapters=eth0,sw0/switch/7/16,ib0/infiniband/3 features=gpu pools=1,2\n"
        "big cpus=64 memory=262144 large_page_size=2097152 large_page_count=64 load=3.5 "
        "state=Running running=3 heartbeat=2 classes=a:1,b:2,c:3 "
        "resources=r1:1,r2:2,r3:3 adapters=s1/switch/1/64,s2/switch/2/64\n";
    std::vector<qwpeers::SimMachineSpec> out;
    std::string error;
    if (!qwpeers::parseSimMachines(text, &out, &error)) {
        // The text is fixed, so a failure means that it no longer fits the parser. The run ends
        // here; the header and job seeds, made earlier by main, are already written.
        fprintf(stderr, "seed machines: %s\n", error.c_str());
        exit(1);
    }
    return out;
}

std::vector<std::vector<qwpeers::SimJob>> jobSets() {
    using qwpeers::SimJob;
    using qwpeers::SimNode;
    using qwpeers::SimStep;
    // Each inner vector becomes one JobNew payload, and its place in the outer one is the number
    // in the seed's name: 0 is a single plain job, 1 holds two jobs in one payload, 2 is a job
    // with a dispatch time and a host.
    std::vector<std::vector<SimJob>> sets;
    // The other three jobs are copies of this one, so a change here reaches them too, apart from
    // the fields they set again. Writing to steps[0] relies on a new SimJob starting with one
    // step.
    SimJob plain;
    plain.scheddHost = "node01";
    plain.owner = "alice";
    plain.steps[0].className = "small";
    plain.steps[0].group = "physics";
    plain.steps[0].wallHard = 600;
    sets.push_back({plain});

    SimJob multi = plain;
    multi.number = 5;
    multi.owner = "carol";
    // The step copied from plain is removed, so that the job has just the three steps made below.
    multi.steps.clear();
    for (int i = 0; i < 3; ++i) {
        SimStep st;
        st.name = "s" + std::to_string(i);
        st.className = "small";
        st.wallHard = 300;
        st.wallSoft = 200;
        // The steps form a chain: s1 gets "s0 == 0" and s2 gets "s1 == 0", while s0 depends on
        // nothing.
        if (i > 0) st.dependency = "s" + std::to_string(i - 1) + " == 0";
        st.nodes = {SimNode{1, 2, 4, 8, {{"ConsumableMemory", 512}}, {}}};
        multi.steps.push_back(st);
    }
    SimJob parallel = plain;
    parallel.number = 7;
    parallel.steps[0].jobType = 1;
    parallel.steps[0].taskGeometry = "{(0,1) (2)}";
    parallel.steps[0].varFlags = 16 | 0x20;
    parallel.steps[0].nodes = {SimNode{2, 2, 2, 4, {}, {}}, SimNode{1, 1, 1, 1, {}, {}}};
    sets.push_back({multi, parallel});

    SimJob running = plain;
    running.number = 9;
    running.steps[0].state = 4;
    running.steps[0].dispatchTime = 0x6553f100;
    running.steps[0].jobKey = 17;
    running.steps[0].nodes = {SimNode{1, 1, 1, 2, {{"ConsumableCpus", 2}}, {{"node02", 2}}}};
    sets.push_back({running});
    return sets;
}

void headers() {
    // docs/wire.md's example: transaction 3 from cm1 to node07.
    write("header", "wire-example",
          fromHex("80000020 000000d4 32000003 00000003 636d3100 00000006 6e6f6465 30370000 "
                  "00000000"));
    struct H {
        int number, lower, upper;
        const char* sender;
        const char* target;
        const char* credential;
    };
    // The number also names the seed file, so it must differ from row to row; a repeated one would
    // replace the earlier seed.
    const H hs[] = {{20, 0, 0, "node01", "", ""},
                    {7, 0, 0, "node01", "cm", ""},
                    {180, 0, 0, "remote.example", "", ""},
                    {206, 0, 0, "rm1", "cm", "credential-bytes"},
                    {25, 2, 0, "cm", "node05", ""}};
    for (const H& h : hs) {
        ConversationHeader c;
        c.routeFlag = QwStream::makeRouteFlag(h.number, h.lower, h.upper);
        c.sender = h.sender;
        c.target = h.target;
        c.credential = h.credential;
        // The record marks stay in here, unlike in the other encoded seeds: a header seed is the
        // framed bytes of a conversation, with no selector before them.
        std::string bytes = encoded([&](QwStream& s) { c.encode(s); });
        // The header and then the request record a conversation carries.
        bytes += fromHex("80000004 00000001");
        write("header", "sim-" + std::to_string(h.number), bytes);
    }
}

void jobs() {
    int n = 0;
    for (const auto& set : jobSets()) {
        // The marks come out because a seed of these targets is a selector byte followed by the
        // bare record body.
        std::string body = unframe(qwpeers::jobNewBytes(set));
        for (uint8_t sel : {0, 1, 2})
            writeSelected("job", "jobnew-" + std::to_string(n) + "-" + std::to_string(sel), sel,
                          body);
        writeSelected("elements", "jobnew-" + std::to_string(n), 0, body);
        // Each step alone, as the job-start order carries it.
        std::vector<qwpeers::SimJob> one = set;
        Job* job = qwpeers::buildJob(one[0]);
        int i = 0;
        for (Step* st = job->firstStep(); st; st = nullptr) {
            // The step is routed as an Element, through a reference to the base type, the
            // counterpart of the route_decode that StepFuzz reads it with.
            std::string step = unframe(encoded([&](QwStream& s) {
                Element* e = st;
                s.route(*e);
            }));
            // Selector 4 is the bit on which StepFuzz writes the step again after reading it, so
            // this seed reaches the encoding as well as the decoding.
            writeSelected("step", "step-" + std::to_string(n) + "-" + std::to_string(i++), 4,
                          step);
        }
        // The step encoded above belongs to the job, so the job is deleted only after the
        // encoding.
        delete job;
        ++n;
    }
    // The end marker alone (an empty payload) and a reservation exchange's.
    writeSelected("job", "empty", 0, fromHex("0000001d ffffffff"));
    writeSelected("elements", "end-marker", 0, fromHex("0000001d ffffffff"));
}

template <class List, class Rec>
void listSeeds(const std::string& target, const std::string& name, List& list) {
    (void)sizeof(Rec);
    // The index into this table, not the version, goes into the selector's low bits. For version
    // 150, v is 1: the tagged seed gets selector 1, the fast one 1 | 4 = 5, and the update one 1 |
    // 64 | 128 | 8 = 201.
    const int versions[] = {QW_PROTOCOL_VERSION, 150, 90};
    for (int v = 0; v < 3; ++v) {
        // The peer version is a setting outside the stream and decides the layout, so it must be
        // set before the two encodings below.
        qwfuzz::setPeerVersion(versions[v]);
        std::string tagged = unframe(encoded([&](QwStream& s) { list.route(s); }));
        // The same list in its other form: route gives the tagged one, routeFastPath the fast one.
        std::string fast = unframe(encoded([&](QwStream& s) { list.routeFastPath(s); }));
        writeSelected(target, name + "-tagged-v" + std::to_string(versions[v]),
                      static_cast<uint8_t>(v), tagged);
        writeSelected(target, name + "-fast-v" + std::to_string(versions[v]),
                      static_cast<uint8_t>(v | 4), fast);
        // Updates of what was read, and the encode after.
        writeSelected(target, name + "-tagged-update-v" + std::to_string(versions[v]),
                      static_cast<uint8_t>(v | 64 | 128 | 8), tagged);
    }
    // Puts the current version back; otherwise what is encoded after this call would take the
    // layout of version 90, the last in the table.
    qwfuzz::setPeerVersion(QW_PROTOCOL_VERSION);
}

void machinesAndLists() {
    int n = 0;
    ContextList<QwMachine> all;
    // The list must hold references of its own, because the loop gives up its reference to each
    // machine while the list is still to be encoded after the loop.
    all.setRefcount(true);
    for (const auto& spec : machines()) {
        QwMachine* m = qwpeers::makeSimMachine(spec);
        // Keeps the machine alive through the encodings below; rel_ref at the end of the loop body
        // gives this reference back.
        m->get_ref("seeds");
        // A startd report: group instance, then the machine record.
        QwMachineGroupInstance* mgi = QwMachineGroupInstance::fromMachine(*m);
        // Both records go into one stream, and the group instance must come first: MachineFuzz
        // reads it before the machine when selector bit 4 is set.
        std::string report = unframe(encoded([&](QwStream& s) {
            Element* e = mgi;
            s.route(*e);
            Element* me = m;
            s.route(*me);
        }));
        // The instance is needed only for the report, and this function owns it.
        delete mgi;
        // In MachineFuzz 0x80 chooses the held record instead of a list, and 4 says that a group
        // instance leads. 0x84 therefore fits the report, and 0x80 alone the bare machine record
        // below. Bit 64 is clear in both, so each is read once.
        writeSelected("machine", "report-" + spec.name, 0x84, report);
        writeSelected("machine", "record-" + spec.name, 0x80,
                      unframe(qwpeers::encodeSimMachine(spec)));
        // The end marker is added here because the machine's record does not bring one, as the job
        // payloads do.
        writeSelected("elements", "machine-" + spec.name, 0,
                      unframe(qwpeers::encodeSimMachine(spec)) + fromHex("0000001d ffffffff"));
        listSeeds<QwRecordList<QwAdapter>, QwAdapter>("adapter_list", spec.name, m->adapters());
        listSeeds<QwResourceList, QwResource>("resource_list", spec.name, m->resources());
        ContextList<QwMachine>::cursor_t cur = nullptr;
        all.insert_last(m, cur);
        // From here on the list's reference keeps the machine.
        m->rel_ref("seeds");
        ++n;
    }
    // Runs after the loop, so that the seeds hold all the machines in one list.
    listSeeds<ContextList<QwMachine>, QwMachine>("machine", "list", all);
}

void primitives() {
    // docs/wire.md's examples, each with the reads that take it.
    struct P {
        const char* name;
        // The numbers are the cases of readOne in PrimitivesFuzz; renumbering those cases changes
        // what these seeds read.
        std::vector<uint8_t> ops;
        const char* hex;
    };
    // In "limits" the first operation is 17 + 20 * 3 = 77. 77 % 20 is 17, the case that sets
    // limits, and the upper three bits carry the values: 77 & 0xe0 is 64 for strings and buffers,
    // (77 >> 5) * 4 is 8 for counts. The reads after it run under these limits.
    const P ps[] = {
        {"int", {0}, "fffffffe"},
        {"unsigned", {1}, "80000000"},
        {"hyper", {2}, "ffffffff fffffffe"},
        {"double", {5}, "3ff80000 00000000"},
        {"string", {7}, "00000003 61626300"},
        {"std-string", {8}, "00000000"},
        {"datum", {9}, "00000005 01020304 05000000"},
        {"bit-array", {10}, "00000028 00000001 00000002"},
        {"ints", {12}, "00000003 00000005 00000007 00000008 00000009"},
        {"empty-ints", {12}, "00000000 00000005"},
        {"strings", {13}, "00000002 00000003 00000002 6e310000 00000000"},
        {"mixed", {0, 7, 2, 10, 12},
         "00000001 00000002 6e310000 00000000 00000001 00000021 00000001 00000001 "
         "00000001 00000000 00000004"},
        {"limits", {17 + 20 * 3, 7, 12}, "00000040 41414141 00000009 00000000"},
    };
    for (const P& p : ps) {
        // PrimitivesFuzz takes the low four bits of this byte plus one as the number of
        // operations, so a count from 1 to 16 fits. "mixed" has five operations and starts with 4.
        std::string bytes(1, static_cast<char>(p.ops.size() - 1));
        for (uint8_t op : p.ops) bytes += static_cast<char>(op);
        // The record comes directly after the operations; the count in the first byte alone tells
        // where it starts.
        bytes += fromHex(p.hex);
        write("primitives", p.name, bytes);
    }
    // Elements from docs/wire.md.
    const char* elements[] = {
        "0000001d fffffffe",
        "0000003a ffffffff fffffffe",
        "0000001b 3ff80000 00000000",
        "00000037 00000003 61626300",
        "0000000e 0000001d 00000001 00000002 00000005 00000001 00000002",
        "0000000e 00000037 00000000 00000002 00000003 00000002 6e310000 00000000",
        "00000011 00000011 00000fa1",
        // An empty tagged list.
        ("00000011 00000011 0000138c 0000001d 00000000 0000138b 0000001d 00000000 0000138a "
         "0000001d 00000001 00001389 00000037 00000015 2e656e64 206f6620 636f6e74 65787420 "
         "6c697374 2e000000 00000fa1"),
        // The run class "small".
        ("00000011 000000bf 00006285 00000037 00000005 736d616c 6c000000 00006286 0000001d "
         "00000004 00006287 0000001d 00000000 00006288 0000001d 00000001 00000fa1"),
        // A job's head and end.
        "00000011 0000001e 00007531 00000037 00000003 732e3100 00000fa1 0000001d ffffffff",
    };
    // The names follow the order of the table, so new rows belong at its end: a row put in the
    // middle would shift the names after it.
    int i = 0;
    for (const char* e : elements)
        writeSelected("elements", "wire-" + std::to_string(i++), 0,
                      fromHex(e) + fromHex("0000001d ffffffff"));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
        // 2 marks a wrong call, apart from the 1 with which a failed machine text ends the
        // program.
        return 2;
    }
    g_root = argv[1];
    // Comes before the builders, which create and encode model objects.
    qwfuzz::setUp();
    headers();
    jobs();
    machinesAndLists();
    primitives();
    printf("%d seeds written under %s\n", g_written, g_root.c_str());
    return 0;
}
