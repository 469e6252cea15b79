#include "trans/ConversationHeader.h"

#include <cstdlib>

#include "stream/NetStream.h"

namespace {
// Restores a stream's limits when a decode ends, however it ends.
class LimitScope {
  public:
    explicit LimitScope(NetStream& s)
        : s_(s), maxString_(s.maxStringLength()), maxBuffer_(s.maxBufferLength()) {}
    ~LimitScope() {
        s_.setMaxStringLength(maxString_);
        s_.setMaxBufferLength(maxBuffer_);
    }

  private:
    NetStream& s_;
    int maxString_;
    int maxBuffer_;
};
}  // namespace

bool ConversationHeader::validName(const std::string& name, bool mayBeEmpty) {
    if (name.empty()) return mayBeEmpty;
    if (name.size() > static_cast<size_t>(kMaxNameLength)) return false;
    for (unsigned char c : name)
        if (c <= 0x20 || c >= 0x7f) return false;
    return true;
}

int ConversationHeader::encode(NetStream& stream) const {
    stream.encode();
    int v = version;
    unsigned int flag = routeFlag;
    std::string s = sender, t = target;
    datum cred;
    cred.data = const_cast<char*>(credential.data());
    cred.size = static_cast<int>(credential.size());
    if (!stream.route(v) || !stream.route(flag) || !stream.route(s) || !stream.route(t) ||
        !stream.route(cred))
        return 0;
    return stream.endofrecord(1) ? 1 : 0;
}

int ConversationHeader::decode(NetStream& stream, std::string* why) {
    auto fail = [why](const char* text) {
        if (why) *why = text;
        return 0;
    };
    LimitScope limits(stream);
    stream.setMaxStringLength(kMaxNameLength);
    stream.setMaxBufferLength(kMaxCredentialLength);
    stream.decode();
    int v = 0;
    unsigned int flag = 0;
    std::string s, t;
    datum cred;
    if (!stream.route(v)) return fail("no protocol version");
    if (!stream.route(flag)) return fail("no route flag word");
    if (!stream.route(s)) return fail("no sender name");
    if (!stream.route(t)) return fail("no target name");
    if (!stream.route(cred)) return fail("no credential");
    std::string c = cred.data ? std::string(cred.data, static_cast<size_t>(cred.size)) : "";
    free(cred.data);
    if (!stream.skiprecord()) return fail("the header record does not end");
    if (v <= 0) return fail("protocol version not above 0");
    if (!validName(s, false)) return fail("sender name empty or not printable");
    if (!validName(t, true)) return fail("target name not printable");
    version = v;
    routeFlag = flag;
    sender = std::move(s);
    target = std::move(t);
    credential = std::move(c);
    return 1;
}
