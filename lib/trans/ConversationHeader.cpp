/*
 * Writes and reads the first record of a conversation as XDR fields in a fixed order: version,
 * route word, sender, target, credential, then an optional request length and follow-on field. An
 * opener calls encodeSealed, which either writes the header at once with a credential for it, or
 * leaves callbacks on the record stream that seal and write it when the request is known. A
 * receiver calls decode, which fills the header only when the whole record has passed its checks.
 */
#include "trans/ConversationHeader.h"

#include <cstdint>
#include <cstdlib>
#include <string>

#include "stream/NetRecordStream.h"
#include "stream/NetStream.h"
#include "trans/ConversationSecurity.h"

namespace {
// Reads an XDR string or opaque of at most max bytes into out, word by word:
// the same bytes, read without the record layer's shared scratch buffer for
// padding, which concurrent conversations would otherwise all write. 1 read,
// 0 the stream failed, -1 longer than max (nothing more is read).
int readCounted(NetStream& s, int max, std::string& out) {
    unsigned int len = 0;
    if (!s.route(len)) return 0;
    // Tested before the reserve, so a claimed length past max costs no memory.
    if (len > static_cast<unsigned int>(max)) return -1;
    out.clear();
    out.reserve(len);
    // XDR pads to whole words: a length of 5 takes two words, and of the second only the top byte
    // is kept, the three padding bytes being read and dropped.
    for (unsigned int at = 0; at < len; at += 4) {
        unsigned int word = 0;
        if (!s.route(word)) return 0;
        for (unsigned int k = 0; k < 4 && at + k < len; ++k)
            out.push_back(static_cast<char>((word >> (24 - 8 * k)) & 0xFF));
    }
    return 1;
}
}  // namespace

bool ConversationHeader::validName(const std::string& name, bool mayBeEmpty) {
    if (name.empty()) return mayBeEmpty;
    if (name.size() > static_cast<size_t>(kMaxNameLength)) return false;
    // Taken as unsigned, so bytes from 0x80 up compare as large values and are refused along with
    // DEL; a signed char would be negative there and fall under the first test.
    for (unsigned char c : name)
        if (c <= 0x20 || c >= 0x7f) return false;
    return true;
}

int ConversationHeader::encode(NetStream& stream) const {
    stream.encode();
    int v = version;
    unsigned int flag = routeFlag;
    // The fields are copied because route takes them by reference to change or read, while this
    // method is const.
    std::string s = sender, t = target;
    datum cred;
    cred.data = const_cast<char*>(credential.data());
    cred.size = static_cast<int>(credential.size());
    if (!stream.route(v) || !stream.route(flag) || !stream.route(s) || !stream.route(t) ||
        !stream.route(cred))
        return 0;
    // The request length stays the sixth field: a follow-on offer after it
    // needs it written even when no length is said.
    if (requestLength >= 0 || followOn) {
        // With followOn set and requestLength at -1 the word 0xFFFFFFFF goes out, which decode
        // turns back into -1.
        unsigned int length = requestLength >= 0 ? static_cast<unsigned int>(requestLength)
                                                 : kNoRequestLength;
        if (!stream.route(length)) return 0;
    }
    if (followOn) {
        std::string f = kFollowOnField;
        if (!stream.route(f)) return 0;
    }
    return stream.endofrecord(1) ? 1 : 0;
}

std::string ConversationHeader::bytes() const {
    datum d;
    std::string out;
    {
        // The stream lives in its own block, so it is destroyed before d is read. The buffer it
        // left in d is freed here on both paths; a failed encode gives an empty string.
        NetRecordStream s(&d, XDR_ENCODE);
        if (!encode(s)) {
            std::free(d.data);
            return out;
        }
    }
    out.assign(d.data, static_cast<size_t>(d.size));
    std::free(d.data);
    return out;
}

// Walks the fragments: each starts with a four-byte mark whose top bit says last and whose other
// 31 bits give the length. Marks 00000004 and 80000002 with their data give 4+4, then 4+2, so the
// answer is 14.
size_t ConversationHeader::firstRecordLength(const std::string& bytes) {
    size_t at = 0;
    while (at + 4 <= bytes.size()) {
        const auto* m = reinterpret_cast<const unsigned char*>(bytes.data() + at);
        const uint32_t word = (uint32_t{m[0]} << 24) | (uint32_t{m[1]} << 16) |
                              (uint32_t{m[2]} << 8) | uint32_t{m[3]};
        const size_t length = word & 0x7fffffffu;
        // The loop test has shown that at + 4 is within bytes, so this subtraction cannot wrap;
        // comparing this way also avoids adding a large length to at.
        if (bytes.size() - at - 4 < length) return 0;
        at += 4 + length;
        if (word & 0x80000000u) return at;
    }
    return 0;
}

int ConversationHeader::encodeSealed(NetStream& stream, std::string* why) {
    auto* records = dynamic_cast<NetRecordStream*>(&stream);
    // Holding back needs an empty credential and a record stream with a descriptor; a credential
    // set beforehand is sent as it is.
    if (credential.empty() && records && records->hasFileDesc()) {
        const int fd = records->get_fd();
        auto security = ConversationSecurity::installed();
        if (security && security->sealsRequests(fd)) {
            // The credential is made once the request is known; the answer
            // must then begin with the daemons' proof for it.
            ConversationHeader head = *this;
            // The callback owns a copy of the header and a reference to the hook, so it works
            // after this call has returned and after another hook is installed. This object's own
            // credential stays empty on this path.
            records->holdRequest([head, security, fd, records](const std::string& request,
                                                               std::string& before,
                                                               std::string* why) mutable {
                // The order matters: the length is set before sealing so the hook sees it, and the
                // bytes are made after sealing so they carry the credential. The answer check then
                // copies the header in that finished state.
                head.requestLength = static_cast<int64_t>(request.size());
                if (!security->sealRequest(head, fd, request, why)) return false;
                before = head.bytes();
                records->expectAnswerProof([head, security, fd](const std::string& record,
                                                                std::string* why) {
                    return security->checkAnswer(head, fd, record, why);
                });
                return !before.empty();
            });
            // Success here only means that the request is held; a sealing failure shows later, as
            // the callback's false.
            return 1;
        }
    }
    if (credential.empty()) {
        if (auto security = ConversationSecurity::installed()) {
            std::string reason;
            if (!security->seal(*this, stream.get_fd(), &reason)) {
                if (why) *why = "no credential: " + reason;
                return 0;
            }
        }
    }
    if (!encode(stream)) {
        if (why) *why = "the header could not be written";
        return 0;
    }
    return 1;
}

// Reads into locals and assigns the members after the last check, which is how a refused header
// leaves the object as it was.
int ConversationHeader::decode(NetStream& stream, std::string* why) {
    auto fail = [why](const char* text) {
        if (why) *why = text;
        return 0;
    };
    stream.decode();
    int v = 0;
    unsigned int flag = 0;
    std::string s, t, c;
    if (!stream.route(v)) return fail("no protocol version");
    if (!stream.route(flag)) return fail("no route flag word");
    int rc = readCounted(stream, kMaxNameLength, s);
    if (rc < 0) return fail("sender name longer than 255 bytes");
    if (rc == 0) return fail("no sender name");
    rc = readCounted(stream, kMaxNameLength, t);
    if (rc < 0) return fail("target name longer than 255 bytes");
    if (rc == 0) return fail("no target name");
    rc = readCounted(stream, kMaxCredentialLength, c);
    if (rc < 0) return fail("credential longer than 16384 bytes");
    if (rc == 0) return fail("no credential");
    unsigned int length = 0;
    const bool said = stream.routeIfPresent(length) != 0;
    // Three cases: no length field, the word 0xFFFFFFFF, or a real length. Only the last counts as
    // sealed and is held to the 256 MiB limit; the other two end as -1.
    const bool sealed = said && length != kNoRequestLength;
    if (sealed && length > kMaxRequestLength) return fail("request longer than 256 MiB");
    // The follow-on field, when the sender wrote one after the length;
    // anything else is a later release's and skipped.
    bool follow = false;
    unsigned int moreLength = 0;
    // Only a field of exactly 9 bytes is read, as three words with the last three bytes padding.
    // Other lengths are left for skiprecord.
    if (said && stream.routeIfPresent(moreLength) &&
        moreLength == std::string(kFollowOnField).size()) {
        std::string more;
        for (unsigned int at = 0; at < moreLength; at += 4) {
            unsigned int word = 0;
            // A field cut short leaves more incomplete, so follow stays false and skiprecord
            // decides whether the record itself is sound.
            if (!stream.route(word)) break;
            for (unsigned int k = 0; k < 4 && at + k < moreLength; ++k)
                more.push_back(static_cast<char>((word >> (24 - 8 * k)) & 0xFF));
        }
        follow = more == kFollowOnField;
    }
    if (!stream.skiprecord()) return fail("the header record does not end");
    if (v <= 0) return fail("protocol version not above 0");
    if (!validName(s, false)) return fail("sender name empty or not printable");
    if (!validName(t, true)) return fail("target name not printable");
    version = v;
    routeFlag = flag;
    sender = std::move(s);
    target = std::move(t);
    credential = std::move(c);
    requestLength = sealed ? static_cast<int64_t>(length) : -1;
    followOn = follow;
    return 1;
}
