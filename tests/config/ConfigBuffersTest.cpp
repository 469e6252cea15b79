// The configuration's buffers: built from the parsed files, read back to the
// same documents, and a configuration built from them equal to one read from
// the files.
#include <gtest/gtest.h>

#include "config/ConfigBuffers.h"
#include "config/ConfigReader.h"
#include "config/ConfigTypes.h"
#include "config/QwConfig.h"
#include "config/support/ConfigTestSupport.h"

using namespace cfgtest;
namespace cb = config_buffer;

namespace {

// Parses each text into its own document, in the order given. The names are only labels recorded
// as the place of each line, so paths such as /c/admin.cfg need not exist.
std::vector<ConfigDocument> parsed(const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<ConfigDocument> docs;
    for (auto& [name, text] : files) {
        docs.emplace_back();
        ConfigError err;
        EXPECT_TRUE(ConfigParser::parse(text, name, docs.back(), &err)) << err.text();
    }
    return docs;
}

// One decoder takes the buffers of all kinds, since a document's stanzas are spread over them by
// kind. It is told the number of documents at the start, and only finish() hands them back.
std::vector<ConfigDocument> roundTrip(const std::vector<ConfigDocument>& docs) {
    cb::Decoder d(static_cast<int>(docs.size()));
    for (int kind : cb::kinds()) {
        cb::Buffer b;
        std::string why;
        EXPECT_TRUE(cb::build(docs, kind, cb::SEGMENT_TRANSACTION, b, &why)) << why;
        EXPECT_TRUE(d.read(kind, b.bytes(), b.size(), &why)) << kind << ": " << why;
    }
    return d.finish();
}

// Writes a stanza with its places and, recursively, its sub-blocks as one string, so that
// comparing two strings compares everything and a failure shows where they differ.
std::string describe(const ConfigBlock& b) {
    std::string s = b.name + ":" + b.kind + "@" + b.file + ":" + std::to_string(b.line) + "/" +
                    std::to_string(b.kindLine) + "{";
    for (auto& l : b.lines) s += l.keyword + "=" + l.value + "@" + std::to_string(l.line) + ";";
    for (auto& sub : b.subs) s += describe(sub);
    return s + "}";
}

// The brackets keep the documents apart: a stanza that came back in the wrong document would
// change the text even if nothing else did.
std::string describe(const std::vector<ConfigDocument>& docs) {
    std::string s;
    for (auto& d : docs) {
        s += "[";
        for (auto& l : d.globals) s += l.keyword + "=" + l.value + "@" + l.file + ":" + std::to_string(l.line) + ";";
        for (auto& b : d.stanzas) s += describe(b);
        s += "]";
    }
    return s;
}

// The names in a stanza buffer, in its order.
std::vector<std::string> namesIn(const cb::Buffer& b, int kind, int docs = 1) {
    // The decoder needs the number of documents the buffer was built from, so callers with two
    // files pass 2.
    cb::Decoder d(docs);
    std::string why;
    EXPECT_TRUE(d.read(kind, b.bytes(), b.size(), &why)) << why;
    return d.namesRead();
}

const char* kConfig =
    "ADMIN_FILE = admin.cfg\n"
    "MAX_CM_CYCLE_DELAY = 30\n";
// The default class stands between the others and a machine stands among the classes, so both the
// sorting by kind and the reordering have something to do. The user block inside big tests
// nesting.
const char* kAdmin =
    "small: type = class\n    priority = 5\n"
    "node1: type = machine\n"
    "default: type = class\n    priority = 9\n"
    "big: type = class\n    priority = 7\n    user alice { maxjobs = 2 }\n"
    "alice: type = user\n";

}  // namespace

// The class buffer puts default first, yet the documents must come back in the order of the file:
// small, node1, default, big, alice. Order and line numbers therefore have to survive the trip.
TEST(ConfigBuffers, RoundTripGivesTheSameDocuments) {
    auto docs = parsed({{"/c/quern.cfg", kConfig}, {"/c/admin.cfg", kAdmin}});
    EXPECT_EQ(describe(roundTrip(docs)), describe(docs));
}

TEST(ConfigBuffers, DefaultFirstAndOnce) {
    auto docs = parsed({{"/c/a.cfg", "small: type = class\nnode1: type = machine\ndefault: type = class\nbig: type = class\n"}});
    cb::Buffer b;
    std::string why;
    ASSERT_TRUE(cb::build(docs, cb::CLASSES, cb::SEGMENT_TRANSACTION, b, &why)) << why;
    // default moves to the front and is not repeated at its old place; the others keep the order
    // of the file.
    EXPECT_EQ(namesIn(b, cb::CLASSES), (std::vector<std::string>{"default", "small", "big"}));
    // Without a default stanza: the others and the end marker.
    docs = parsed({{"/c/a.cfg", "small: type = class\n"}});
    // The same buffer is used again, and building must replace its contents: the names of the
    // first build may not show up below.
    ASSERT_TRUE(cb::build(docs, cb::CLASSES, cb::SEGMENT_TRANSACTION, b, &why));
    EXPECT_EQ(namesIn(b, cb::CLASSES), (std::vector<std::string>{"small"}));
}

TEST(ConfigBuffers, EmptyAndEndOnlyBuffers) {
    auto docs = parsed({{"/c/a.cfg", "node1: type = machine\n"}});
    cb::Buffer b;
    std::string why;
    // The document has no group, but the buffer built is not empty: it reads back successfully as
    // zero stanzas. A buffer of no bytes, tried next, is an error instead.
    ASSERT_TRUE(cb::build(docs, cb::GROUPS, cb::SEGMENT_TRANSACTION, b, &why));
    cb::Decoder d(1);
    EXPECT_TRUE(d.read(cb::GROUPS, b.bytes(), b.size(), &why)) << why;
    EXPECT_TRUE(d.finish()[0].stanzas.empty());
    cb::Decoder e(1);
    EXPECT_FALSE(e.read(cb::GROUPS, nullptr, 0, &why));
    EXPECT_EQ(why, "Cannot route group name");
    // A buffer cut short fails, and says which stanza.
    ASSERT_TRUE(cb::build(docs, cb::MACHINES, cb::SEGMENT_TRANSACTION, b, &why));
    cb::Decoder g(1);
    EXPECT_FALSE(g.read(cb::MACHINES, b.bytes(), b.size() - 12, &why));
}

TEST(ConfigBuffers, AConfigurationBuiltFromTheBuffersEqualsTheFiles) {
    TempDir dir;
    std::string cfg = dir.write("quern.cfg", kConfig);
    dir.write("admin.cfg", kAdmin);
    QwConfig fromFiles;
    std::vector<ConfigDocument> docs;
    ConfigError err;
    // The last argument also hands out the parsed documents, so both configurations start from the
    // same parse.
    ASSERT_TRUE(ConfigReader::read(cfg, fromFiles, &err, &docs)) << err.text();
    QwConfig fromBuffers;
    ASSERT_TRUE(ConfigReader::readDocuments(roundTrip(docs), cfg, dir.path() + "/admin.cfg",
                                            fromBuffers, &err))
        << err.text();
    for (auto [name, type] : {std::pair{"big", config_type::CLASS}, std::pair{"small", config_type::CLASS},
                              std::pair{"default", config_type::CLASS}}) {
        // Each stanza found this way is held by a reference, which the rel_ref calls below give
        // back.
        ConfigStanza* a = fromFiles.stanza(name, type);
        ConfigStanza* b = fromBuffers.stanza(name, type);
        ASSERT_TRUE(a && b) << name;
        EXPECT_EQ(a->getInt("priority"), b->getInt("priority")) << name;
        a->rel_ref("test");
        b->rel_ref("test");
    }
    EXPECT_EQ(fromBuffers.stanzas(config_type::MACHINE).size(), 1u);
    EXPECT_EQ(fromBuffers.adminFile(), fromFiles.adminFile());
    // A fault in the documents is found as in the files, with its place.
    docs[1].stanzas[0].lines.push_back(ConfigLine{"no_such_keyword", "1", "/x/admin.cfg", 42});
    QwConfig bad;
    EXPECT_FALSE(ConfigReader::readDocuments(roundTrip(docs), cfg, dir.path() + "/admin.cfg", bad, &err));
    EXPECT_EQ(err.line, 42);
}

// The region and the adapter give more of the stanza kinds something to carry than kAdmin alone
// does.
TEST(ConfigBuffers, TheEightRawBuffersCarryTheWholeConfigurationAndItsFiles) {
    const std::string admin = std::string(kAdmin) +
                              "r1: type = region\n    region_mgr_list = node1\n"
                              "sw0: type = adapter\n";
    auto docs = parsed({{"/c/quern.cfg", kConfig}, {"/c/admin.cfg", admin}});
    std::vector<cb::Buffer> raw;
    std::string why;
    ASSERT_TRUE(cb::buildRaw(docs, {"/c/quern.cfg", "/c/admin.cfg"}, raw, &why)) << why;
    ASSERT_EQ(raw.size(), 8u);
    // The stanza buffers hold their kinds in the segment's order.
    EXPECT_EQ(namesIn(raw[0], cb::CLASSES, 2), (std::vector<std::string>{"default", "small", "big"}));
    EXPECT_EQ(namesIn(raw[1], cb::USERS, 2), (std::vector<std::string>{"alice"}));
    std::vector<datum> in;
    // raw stays in scope to the end of the test, as the entries of in are taken from its buffers.
    for (cb::Buffer& b : raw) in.push_back(b.data());
    std::vector<ConfigDocument> back;
    std::vector<std::string> files;
    ASSERT_TRUE(cb::decodeRaw(in, back, files, &why)) << why;
    EXPECT_EQ(describe(back), describe(docs));
    // The list of file names travels in the buffers too and comes back in its order, apart from
    // the documents.
    EXPECT_EQ(files, (std::vector<std::string>{"/c/quern.cfg", "/c/admin.cfg"}));

    // Seven buffers, an empty one, one cut short: each refused with the
    // decoding step's message.
    std::vector<datum> seven(in.begin(), in.begin() + 7);
    EXPECT_FALSE(cb::decodeRaw(seven, back, files, &why));
    EXPECT_NE(why.find("expected 8"), std::string::npos) << why;
    std::vector<datum> empty = in;
    // Each refusal works on its own copy of in, so the faults don't add up. Clearing entry 5 must
    // be reported as the cluster's, which also fixes that buffer's position.
    empty[5] = datum();
    EXPECT_FALSE(cb::decodeRaw(empty, back, files, &why));
    EXPECT_EQ(why, "Cannot route cluster name");
    std::vector<datum> cut = in;
    // Only the size in the copied entry shrinks; the bytes and the entry in in stay as they were.
    cut[7].size -= 8;
    EXPECT_FALSE(cb::decodeRaw(cut, back, files, &why));
    EXPECT_EQ(why, "Cannot route ConfigStringContainer.");
}
