// The configuration as a set of byte buffers, one per kind of stanza, in
// which it is published in the configuration segment and handed between
// processes. A stanza buffer is a sequence of pairs, the stanza's name as a
// string element and the stanza's record, ended by the integer element -1;
// the stanza named "default" comes first, the others follow in file order.
// The records carry the parsed lines with their files and line numbers, so
// that a configuration built from the buffers is checked exactly as one
// built from the files, and says the same things about them.
#pragma once

#include <string>
#include <vector>

#include "config/ConfigParser.h"
#include "stream/Datum.h"
#include "stream/QwStream.h"

namespace config_buffer {

// Kind numbers of the buffers in the segment.
constexpr int CLASSES = 2;
constexpr int USERS = 9;
constexpr int GROUPS = 5;
constexpr int MCLUSTERS = 117;       // multi-cluster records: none are configured here
constexpr int MACHINE_GROUPS = 176;  // machine groups: none are configured here
constexpr int CLUSTERS = 3;
// The kinds the six buffers do not hold: machine, adapter and region
// stanzas and the global keyword lines.
constexpr int MACHINES = 6;
constexpr int ADAPTERS = 7;
constexpr int REGIONS = 8;
constexpr int GLOBALS = 1;

// The kinds in the order they are built and published.
const std::vector<int>& kinds();

// Transaction numbers the route flags carry: buffers for the segment, and
// raw buffers for another process.
constexpr int SEGMENT_TRANSACTION = 115;
constexpr int RAW_TRANSACTION = 79;
constexpr RouteFlag_t routeFlag(int transaction) {
    return (static_cast<RouteFlag_t>(transaction) & 0xffffff) | 0xda000000u;
}

// A buffer's bytes, owned: freed with free() when it goes.
class Buffer {
  public:
    Buffer() = default;
    ~Buffer();
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    Buffer(Buffer&& other) noexcept;
    Buffer& operator=(Buffer&& other) noexcept;

    datum& data() { return d_; }
    const char* bytes() const { return d_.data; }
    int size() const { return d_.size; }
    void reset();

  private:
    datum d_;
};

// The raw buffers another process is handed (the configuration service,
// a configurator's parent): eight, in this order: the six kinds of
// rawStanzaKinds() (classes, users, groups, multi-clusters, machine groups,
// clusters), then the non-expandable configuration strings (RAW_GLOBALS:
// the count of documents, their files' names, then the global keyword
// lines as pairs) and the expandable ones (RAW_MACHINES: the machine,
// adapter and region stanzas as pairs). All under the route flag of
// RAW_TRANSACTION.
constexpr int RAW_BUFFERS = 8;
constexpr int RAW_GLOBALS = 6;
constexpr int RAW_MACHINES = 7;
const std::vector<int>& rawStanzaKinds();
const std::vector<int>& rawOtherKinds();
// Builds the eight from the documents and their files' names (the
// configuration file first). False with *why when one cannot be encoded.
bool buildRaw(const std::vector<ConfigDocument>& docs, const std::vector<std::string>& files,
              std::vector<Buffer>& out, std::string* why);
// Reads eight raw buffers back, in the order clusters, machine groups,
// multi-clusters, classes, users, groups, the non-expandable and the
// expandable strings; the documents and their files' names. False with
// *why (the decoding step's message) on a buffer that does not decode.
bool decodeRaw(const std::vector<datum>& buffers, std::vector<ConfigDocument>& docs,
               std::vector<std::string>& files, std::string* why);

// Builds the buffer of one kind from the parsed files (the configuration
// file's document first). False with *why when a name or record cannot be
// encoded.
bool build(const std::vector<ConfigDocument>& docs, int kind, int transaction, Buffer& out,
           std::string* why);

// Reads one kind's buffer back into docs (sized to docCount), appending
// its stanzas or global lines. Stanzas are placed where the files had them
// once every buffer is read (see finish). False with *why on a buffer that
// does not decode.
class Decoder {
  public:
    explicit Decoder(int docCount);
    bool read(int kind, const char* bytes, int size, std::string* why);
    // Raw buffer RAW_GLOBALS or RAW_MACHINES.
    bool readRaw(int index, const char* bytes, int size, std::string* why);
    // The documents, each document's stanzas in the order of the files.
    std::vector<ConfigDocument> finish();
    // The names read, in the buffers' order.
    const std::vector<std::string>& namesRead() const { return names_; }

  private:
    bool readPairs(QwStream& s, const std::vector<int>& kinds, std::string* why);
    struct Placed {
        int doc;
        int seq;
        ConfigBlock block;
    };
    std::vector<ConfigDocument> docs_;
    std::vector<Placed> placed_;
    std::vector<std::string> names_;
};

}  // namespace config_buffer
