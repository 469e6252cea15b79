// The first record of every conversation: who speaks, to whom, which
// transaction follows and in which protocol version. The byte form is in
// docs/wire.md ("Conversation header").
#pragma once

#include <cstdint>
#include <string>

class NetStream;

struct ConversationHeader {
    // Longest machine name accepted (a DNS name has at most 253 characters).
    static constexpr int kMaxNameLength = 255;
    // Longest credential accepted.
    static constexpr int kMaxCredentialLength = 16384;
    // Longest sealed request accepted (the bytes a process takes in at most).
    static constexpr int64_t kMaxRequestLength = int64_t{256} << 20;
    // The request length written when none is said but a later field follows.
    static constexpr uint32_t kNoRequestLength = 0xFFFFFFFFu;

    int version = 212;
    uint32_t routeFlag = 0;  // bits 0-23 the transaction number
    std::string sender;      // the sending machine's name
    std::string target;      // the machine the conversation is for; may be empty
    std::string credential;  // opaque bytes: who speaks, as the security layer proves it
    // The bytes of the request the credential covers, which follow the
    // header record: everything the opener sends before it first reads.
    // -1: none said (the field is not sent, or sent as kNoRequestLength when
    // the follow-on field comes after it; no credential covers a request).
    int64_t requestLength = -1;
    // The opening side ends this conversation with the follow-on mark and,
    // when the receiver answers it, opens the next one on the same
    // connection (the field after the request length, the text "follow-on";
    // docs/wire.md). Each conversation so opened is sealed as a first one.
    bool followOn = false;

    // The follow-on mark (the opening side's record after the conversation)
    // and its answer (the receiver's, once it served the conversation): one
    // XDR int each.
    static constexpr int kFollowOnMark = 0x464f4e4d;   // "FONM"
    static constexpr int kFollowOnReady = 0x464f4e52;  // "FONR"
    static constexpr const char* kFollowOnField = "follow-on";

    int number() const { return static_cast<int>(routeFlag & 0xFFFFFF); }

    // Writes the header as one record and ends it; 1 on success, else 0.
    int encode(NetStream& stream) const;
    // What every opening side sends: the credential filled in by the
    // process's security hook (when one is installed and the credential is
    // still empty), then the header written. 0, saying why, when either fails.
    // On a connection whose requests the hook seals (TCP), the header and
    // everything written after it are held back until the request is
    // complete (the stream's first read or its finishRequest): the
    // credential then covers the header and that request, and the answer's
    // first record must prove that the daemons answer.
    int encodeSealed(NetStream& stream, std::string* why = nullptr);
    // The header record's bytes, as encode writes them.
    std::string bytes() const;
    // The length of the first record of bytes, record marks included; 0
    // when bytes do not hold a whole record.
    static size_t firstRecordLength(const std::string& bytes);
    // Reads the conversation's first record into this header. On a failed
    // read or a header that breaks the rules below it answers 0 and, when
    // why is given, says what was wrong; the header is then unchanged.
    // Fields after the credential are skipped, so that a later release may
    // add some.
    int decode(NetStream& stream, std::string* why = nullptr);

    // The rules a received header must keep: a version above 0, a sender of
    // 1 to kMaxNameLength printable characters without blanks, a target of
    // at most that many (empty allowed).
    static bool validName(const std::string& name, bool mayBeEmpty);
};
