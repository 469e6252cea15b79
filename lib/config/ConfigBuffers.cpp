/*
 * Turns parsed configuration documents into byte buffers of name and record pairs, and turns such
 * buffers back into documents. The same route calls run in both directions, the stream's mode
 * deciding whether a field is written or read, so their order is the buffer format. Building
 * filters the stanzas by kind and sends each with its document index and its position there. A
 * Decoder collects the records from several reads, and finish() uses those two numbers to restore
 * the file order, so it belongs after the last read.
 */
#include "config/ConfigBuffers.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <utility>

#include "config/ConfigTypes.h"
#include "log/Log.h"
#include "util/Element.h"
#include "util/ElementValue.h"

namespace config_buffer {

namespace {

// Decoding accepts one or two documents: file counts outside that range are refused, and the
// Decoder clamps its own count to it.
constexpr int kMaxDocs = 2;
// A stanza's substanzas hold no substanzas of their own.
constexpr int kMaxBlockDepth = 2;

const char* kindName(int kind) {
    switch (kind) {
        case GLOBALS: return "global";
        case MCLUSTERS: return "QwMCluster";
        case MACHINE_GROUPS: return "QwMachineGroup";
        default: return config_type_name(kind);
    }
}

// The fields are read back in the order they were written, so a change here changes both
// directions at once.
int routeLine(QwStream& s, ConfigLine& l) {
    return s.route(l.keyword) && s.route(l.value) && s.route(l.file) && s.route(l.line);
}

// Takes the block by non-const reference because decoding fills it in. The top stanza is routed at
// depth 1 and its substanzas at depth 2.
int routeBlock(QwStream& s, ConfigBlock& b, int depth) {
    if (!(s.route(b.name) && s.route(b.kind) && s.route(b.kindLine) && s.route(b.file) &&
          s.route(b.line)))
        return 0;
    int lines = static_cast<int>(b.lines.size());
    if (!s.routeCount(lines)) return 0;
    // When decoding, the count has just arrived, so the vector is sized first and the loop then
    // fills each line in place. When encoding, the vector stays as it is.
    if (s.decoding()) b.lines.assign(lines, ConfigLine());
    for (ConfigLine& l : b.lines)
        if (!routeLine(s, l)) return 0;
    int subs = static_cast<int>(b.subs.size());
    // At depth 2 the limit passed is 0, which ends the recursion whatever the bytes being decoded
    // claim.
    if (!s.routeCount(subs, depth < kMaxBlockDepth ? s.maxCount() : 0)) return 0;
    if (s.decoding()) b.subs.assign(subs, ConfigBlock());
    for (ConfigBlock& sub : b.subs)
        if (!routeBlock(s, sub, depth + 1)) return 0;
    return 1;
}

// Returns false in every case, so a caller can store the message and fail in one statement. A null
// why drops the message.
bool fail(std::string* why, std::string text) {
    if (why) *why = std::move(text);
    return false;
}

// Owns a decoded element until it goes out of scope.
struct ElementHold {
    // Stays null until a decode stores an element here, and the destructor then has nothing to
    // discard.
    Element* e = nullptr;
    ~ElementHold() {
        if (e) Element::discard(e);
    }
};

}  // namespace

const std::vector<int>& kinds() {
    static const std::vector<int> k = {CLASSES, USERS,    GROUPS,   MCLUSTERS, MACHINE_GROUPS,
                                       CLUSTERS, MACHINES, ADAPTERS, REGIONS,   GLOBALS};
    return k;
}

Buffer::~Buffer() {
    reset();
}

// The source is left with an empty datum, so the bytes have one owner and are freed once.
Buffer::Buffer(Buffer&& other) noexcept : d_(other.d_) {
    other.d_ = datum();
}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
    // Without this test, moving a buffer onto itself would free its own bytes and leave it empty.
    if (this != &other) {
        reset();
        d_ = other.d_;
        other.d_ = datum();
    }
    return *this;
}

void Buffer::reset() {
    free(d_.data);
    d_ = datum();
}

namespace {

// Writes the pairs of the kinds (a stanza kind, or GLOBALS) into s, then the
// end marker; prefix (when given) writes what comes before the pairs.
bool writePairs(QwStream& s, const std::vector<ConfigDocument>& docs, const std::vector<int>& kinds,
                std::string& reason) {
    bool ok = true;
    // Writes one pair: the name as a string element, then whatever body routes. The reason tells
    // whether the key or the object failed.
    auto pair = [&](int kind, const std::string& name, auto&& body) {
        std::unique_ptr<Element> key(Element::allocate_string(name.c_str()));
        if (!s.route(*key)) {
            reason = std::string("Error routing ") + kindName(kind) + " key, " + name +
                     ", into buffer.";
            return false;
        }
        if (!body()) {
            reason = std::string("Error routing ") + kindName(kind) + " object, " + name +
                     ", into buffer.";
            return false;
        }
        return true;
    };
    for (int kind : kinds) {
        if (kind == GLOBALS) {
            for (int doc = 0; ok && doc < static_cast<int>(docs.size()); ++doc)
                for (const ConfigLine& line : docs[doc].globals) {
                    // Routing takes non-const references while the documents are const, so a copy
                    // is routed.
                    ConfigLine l = line;
                    // The result is assigned to ok inside the test: break leaves only this loop,
                    // and ok stops the outer ones.
                    if (!(ok = pair(kind, l.keyword, [&] { return s.route(doc) && routeLine(s, l); })))
                        break;
                }
            continue;
        }
        // "default" first, then the others in file order.
        for (int pass = 0; ok && pass < 2; ++pass)
            for (int doc = 0; ok && doc < static_cast<int>(docs.size()); ++doc) {
                int seq = 0;
                for (const ConfigBlock& block : docs[doc].stanzas) {
                    // The position counts every stanza of the document, including those skipped
                    // below. With machine A, class B, machine C, the machine buffer carries 0 and
                    // 2 and the class buffer 1, which lets finish() interleave them again.
                    int here = seq++;
                    if (config_type_from_name(block.kind) != kind) continue;
                    // Pass 0 keeps only the stanzas named default, pass 1 only the others.
                    if ((block.name == QW_DEFAULT_STANZA) != (pass == 0)) continue;
                    ConfigBlock b = block;
                    if (!(ok = pair(kind, b.name, [&] {
                              return s.route(doc) && s.route(here) && routeBlock(s, b, 1);
                          })))
                        break;
                }
            }
    }
    if (ok) {
        // The reader stops at the first element that is not a string, so an integer cannot be
        // mistaken for a stanza name.
        std::unique_ptr<Element> end(Element::allocate_int(-1));
        ok = s.route(*end) && s.endofrecord(TRUE);
        if (!ok && reason.empty()) reason = "Error routing the end of the buffer.";
    }
    return ok;
}

// Encodes into out what write puts on a memory stream of the transaction.
template <typename Write>
bool encodeBuffer(int transaction, Buffer& out, std::string* why, Write&& write) {
    out.reset();
    datum d;
    std::string reason;
    bool ok;
    {
        // The inner scope destroys the stream before d is freed or handed over, so no live stream
        // still refers to it.
        QwStream s(&d, XDR_ENCODE);
        // For transaction 79, which is 0x4f, the flag is 0xda00004f. Decoding sets the flag of the
        // raw transaction.
        s.setRouteFlag(routeFlag(transaction));
        ok = write(s, reason);
    }
    if (!ok) {
        // The bytes have not reached out yet, so a failed encoding must free them here.
        free(d.data);
        return fail(why, reason);
    }
    // Ownership passes to out, which was reset at the start and so holds no older bytes that this
    // would leak.
    out.data() = d;
    return true;
}

}  // namespace

bool build(const std::vector<ConfigDocument>& docs, int kind, int transaction, Buffer& out,
           std::string* why) {
    return encodeBuffer(transaction, out, why, [&](QwStream& s, std::string& reason) {
        return writePairs(s, docs, {kind}, reason);
    });
}

// A kind's position here is also its index among the raw buffers, 0 to 5, for buildRaw and
// decodeRaw alike. Both sides must agree on the order.
const std::vector<int>& rawStanzaKinds() {
    static const std::vector<int> k = {CLASSES, USERS, GROUPS, MCLUSTERS, MACHINE_GROUPS, CLUSTERS};
    return k;
}

// These kinds share one buffer. The list selects what is written there and also which kinds are
// accepted when it is read.
const std::vector<int>& rawOtherKinds() {
    static const std::vector<int> k = {MACHINES, ADAPTERS, REGIONS};
    return k;
}

bool buildRaw(const std::vector<ConfigDocument>& docs, const std::vector<std::string>& files,
              std::vector<Buffer>& out, std::string* why) {
    out.clear();
    // All slots exist as empty buffers from here on, so each can be filled by its index. On a
    // failure the whole vector is cleared and no partial set remains.
    out.resize(RAW_BUFFERS);
    const std::vector<int>& stanzas = rawStanzaKinds();
    for (size_t i = 0; i < stanzas.size(); ++i)
        if (!build(docs, stanzas[i], RAW_TRANSACTION, out[i], why)) {
            out.clear();
            return false;
        }
    dprintfx(0x80000, "Write globalNonExpandableConfigStrings.\n");
    bool ok = encodeBuffer(RAW_TRANSACTION, out[RAW_GLOBALS], why, [&](QwStream& s, std::string& reason) {
        // The count goes ahead of the names because the reader needs it to know where the names
        // end and the pairs begin.
        int n = static_cast<int>(files.size());
        if (!s.route(n)) {
            reason = "Error routing globalNonExpandableConfigStrings into buffer.";
            return false;
        }
        for (const std::string& f : files) {
            std::string name = f;
            if (!s.route(name)) {
                reason = "Error routing globalNonExpandableConfigStrings into buffer.";
                return false;
            }
        }
        return writePairs(s, docs, {GLOBALS}, reason);
    });
    dprintfx(0x80000, "Write globalExpandableConfigStrings.\n");
    ok = ok && encodeBuffer(RAW_TRANSACTION, out[RAW_MACHINES], why, [&](QwStream& s, std::string& reason) {
        if (writePairs(s, docs, rawOtherKinds(), reason)) return true;
        // Replaces the more detailed reason from writePairs with one message for the whole buffer.
        reason = "Error routing globalExpandableConfigStrings into buffer.";
        return false;
    });
    if (!ok) out.clear();
    return ok;
}

bool decodeRaw(const std::vector<datum>& buffers, std::vector<ConfigDocument>& docs,
               std::vector<std::string>& files, std::string* why) {
    if (buffers.size() != RAW_BUFFERS)
        return fail(why, "received " + std::to_string(buffers.size()) + " raw buffers, expected " +
                             std::to_string(RAW_BUFFERS));
    // The documents' names come first in the non-expandable strings.
    files.clear();
    {
        // This buffer is read twice: here for the file names, whose count sizes the Decoder, and
        // later by readRaw for the global lines.
        const datum& g = buffers[RAW_GLOBALS];
        if (!g.data || g.size <= 0) return fail(why, "Cannot route ConfigStringContainer.");
        // The stream gets a datum of its own, so the caller's stays untouched; the bytes are
        // shared, not copied.
        datum d;
        d.data = g.data;
        d.size = g.size;
        QwStream s(&d, XDR_DECODE);
        s.setRouteFlag(routeFlag(RAW_TRANSACTION));
        int n = 0;
        if (!s.route(n) || n < 1 || n > kMaxDocs) return fail(why, "Cannot route ConfigStringContainer.");
        for (int i = 0; i < n; ++i) {
            std::string name;
            if (!s.route(name)) return fail(why, "Cannot route ConfigStringContainer.");
            files.push_back(name);
        }
    }
    Decoder decoder(static_cast<int>(files.size()));
    // Clusters, machine groups, multi-clusters, classes, users, groups, then
    // the two string buffers.
    static const int order[] = {5, 4, 3, 0, 1, 2};
    // For example, 5 comes first and selects CLUSTERS. The order decides which failure is reported
    // first and how namesRead() is ordered, but not the resulting documents, since finish() sorts
    // the stanzas.
    for (int i : order) {
        const datum& b = buffers[static_cast<size_t>(i)];
        if (!decoder.read(rawStanzaKinds()[static_cast<size_t>(i)], b.data, b.size, why)) return false;
    }
    dprintfx(0x80000, "Read ConfigStringContainer.\n");
    if (!decoder.readRaw(RAW_GLOBALS, buffers[RAW_GLOBALS].data, buffers[RAW_GLOBALS].size, why) ||
        !decoder.readRaw(RAW_MACHINES, buffers[RAW_MACHINES].data, buffers[RAW_MACHINES].size, why))
        return fail(why, "Cannot route ConfigStringContainer.");
    // The caller's docs are replaced only once every buffer has been read, whereas files may
    // already have changed when a read fails.
    docs = decoder.finish();
    return true;
}

Decoder::Decoder(int docCount) : docs_(std::clamp(docCount, 1, kMaxDocs)) {}

bool Decoder::read(int kind, const char* bytes, int size, std::string* why) {
    if (bytes == nullptr || size <= 0)
        return fail(why, std::string("Cannot route ") + kindName(kind) + " name");
    datum d;
    d.data = const_cast<char*>(bytes);
    d.size = size;
    QwStream s(&d, XDR_DECODE);
    s.setRouteFlag(routeFlag(RAW_TRANSACTION));
    return readPairs(s, {kind}, why);
}

bool Decoder::readRaw(int index, const char* bytes, int size, std::string* why) {
    if (bytes == nullptr || size <= 0) return fail(why, "Cannot route ConfigStringContainer.");
    datum d;
    d.data = const_cast<char*>(bytes);
    d.size = size;
    QwStream s(&d, XDR_DECODE);
    s.setRouteFlag(routeFlag(RAW_TRANSACTION));
    if (index == RAW_GLOBALS) {
        int n = 0;
        if (!s.route(n) || n < 1 || n > kMaxDocs) return fail(why, "Cannot route ConfigStringContainer.");
        // The names are read and dropped, only to bring the stream to the first pair.
        for (int i = 0; i < n; ++i) {
            std::string name;
            if (!s.route(name)) return fail(why, "Cannot route ConfigStringContainer.");
        }
        return readPairs(s, {GLOBALS}, why);
    }
    return readPairs(s, rawOtherKinds(), why);
}

bool Decoder::readPairs(QwStream& s, const std::vector<int>& kinds, std::string* why) {
    // The first kind names the whole list in messages and selects the record form: GLOBALS means
    // single lines, anything else means stanzas.
    const int first = kinds.front();
    for (;;) {
        ElementHold key;
        if (!Element::route_decode(s, key.e) || key.e == nullptr)
            return fail(why, std::string("Cannot route ") + kindName(first) + " name");
        if (key.e->type() != QW_STRING) return true;  // the end marker
        std::string name = static_cast<StringElement*>(key.e)->value().c_str();
        // Recorded before the rest of the pair is checked, so after a failed read the last name
        // may belong to the pair that failed.
        names_.push_back(name);
        int doc = 0;
        // The index comes from the buffer and is used to subscript docs_, so it must lie within
        // the document count.
        if (!s.route(doc) || doc < 0 || doc >= static_cast<int>(docs_.size()))
            return fail(why, std::string("Cannot route ") + kindName(first) + " stanza " + name);
        if (first == GLOBALS) {
            ConfigLine l;
            if (!routeLine(s, l))
                return fail(why, std::string("Cannot route ") + kindName(first) + " stanza " + name);
            docs_[doc].globals.push_back(std::move(l));
            continue;
        }
        Placed p;
        p.doc = doc;
        // The record repeats its name, which must equal the key, and its kind must be one this
        // buffer may hold.
        if (!s.route(p.seq) || !routeBlock(s, p.block, 1) || p.block.name != name ||
            std::find(kinds.begin(), kinds.end(), config_type_from_name(p.block.kind)) == kinds.end())
            return fail(why, std::string("Cannot route ") + kindName(first) + " stanza " + name);
        placed_.push_back(std::move(p));
    }
}

std::vector<ConfigDocument> Decoder::finish() {
    // Orders by document, then by position: (1,0), (0,2), (0,1) becomes (0,1), (0,2), (1,0).
    // Global lines need no sorting, as they were appended in buffer order.
    std::stable_sort(placed_.begin(), placed_.end(), [](const Placed& a, const Placed& b) {
        return a.doc != b.doc ? a.doc < b.doc : a.seq < b.seq;
    });
    for (Placed& p : placed_) docs_[p.doc].stanzas.push_back(std::move(p.block));
    placed_.clear();
    std::vector<ConfigDocument> out = std::move(docs_);
    // Leaves the same number of empty documents, so later reads still find valid indexes. The
    // names read are kept.
    docs_.assign(out.size(), ConfigDocument());
    return out;
}

}  // namespace config_buffer
