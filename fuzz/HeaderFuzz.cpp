// The conversation header: the first bytes a listener reads from anyone who
// connects, record marks included.
#include <string>

#include "FuzzInput.h"
#include "trans/ConversationHeader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qwfuzz::setUp();
    qwfuzz::Input in(data, size, false);
    ConversationHeader h;
    std::string why;
    if (h.decode(in.stream(), &why)) {
        // An accepted header keeps the rules it was checked against.
        if (h.version <= 0 || !ConversationHeader::validName(h.sender, false) ||
            !ConversationHeader::validName(h.target, true) ||
            h.credential.size() > static_cast<size_t>(ConversationHeader::kMaxCredentialLength))
            __builtin_trap();
        // The next record follows as a request would.
        int value = 0;
        in.stream().route(value);
    }
    return 0;
}
