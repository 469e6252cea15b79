// The record stream of a conversation on a connection. Whenever it has to
// wait for the peer's bytes, the calling thread gives up the thread-control
// lock and sets its shared Configuration hold aside (a BlockingSection), so
// that a slow or silent peer never holds up the dispatch thread or a
// reconfiguration. It takes both back before it goes on reading.
//
// An inbound conversation also bounds the peer: the time it may take to
// deliver each record (what the stream waits for the peer's bytes between
// one end of record and the next), and the bytes it may make the process
// hold (ConversationBudget).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "stream/QwStream.h"

class ConversationStream : public QwStream {
  public:
    explicit ConversationStream(std::unique_ptr<FileDesc> fd, xdr_op op = XDR_ENCODE);
    // A stream whose first bytes were read off the connection already (the
    // listener reads a conversation's header before it starts serving it):
    // they are read first, then the connection.
    ConversationStream(std::unique_ptr<FileDesc> fd, xdr_op op, std::string received);
    ~ConversationStream() override;

    // Milliseconds the stream may wait for the peer within one record (from
    // the first read after an end of record to the record's end); 0, the
    // default, sets no bound beyond each read's time-out.
    void setRecordTimeout(int millis) { recordTimeout_ = millis < 0 ? 0 : millis; }
    // The bound of the next record alone (the first after the header, set
    // once the header was read), in place of setRecordTimeout's; 0: none.
    void setFirstRecordTimeout(int millis) { firstRecordTimeout_ = millis < 0 ? 0 : millis; }
    // Counts what the stream reads in the process's ConversationBudget, from
    // now until it goes. peer names the conversation in the log.
    void countInBudget(const std::string& peer);
    const std::string& peer() const { return peer_; }

    bool_t skiprecord() override;

    // Receiving side: the request a header's credential covers, length
    // bytes: first those of after (read already), the rest off the
    // connection within the record deadlines. False with *why when it does
    // not come whole, or more came before any answer.
    bool readSealedRequest(std::string after, size_t length, std::string& request,
                           std::string* why);
    // The request the handler reads first. With sealed set, the peer is
    // read no further until this stream has answered: whatever it sends
    // past its request before an answer is no part of what its credential
    // covers.
    void keepFirst(std::string request, bool sealed);
    // The request so kept is over (its conversation ended): reads go on.
    void endSealedRequest() { sealedOnly_ = false; }
    // What was read off the connection and not yet used (the stream uses
    // it no more).
    std::string takeReceived();
    // From now on (at a record boundary) the connection is read one record
    // mark or fragment at a time, never past the record under way, so that
    // what comes after a conversation is still on the connection when it
    // ends: a follow-on conversation's sealed request is read off it whole.
    void readRecordsExactly() { exact_ = true; }

  protected:
    int readForProof(void* buffer, int length) override;

  private:
    friend class ConversationBudget;
    static int receive(void* data, void* buffer, int length);
    // 1 when bytes (or the end) can be read, 0 on time-out, -1 on error.
    int waitReadable();

    std::string received_;      // read before the stream began, not yet used
    size_t receivedAt_ = 0;
    int recordTimeout_ = 0;     // milliseconds
    int firstRecordTimeout_ = 0;  // milliseconds, for the record under way only
    int64_t recordWaited_ = 0;  // milliseconds waited for the peer in this record
    bool counted_ = false;
    bool sealedOnly_ = false;  // no reads past received_ before an answer
    uint64_t sendsAtKeep_ = 0;  // the stream's sends when the sealed request was kept
    // readRecordsExactly's place in the record marking.
    bool exact_ = false;
    uint32_t fragmentLeft_ = 0;  // bytes of the fragment under way not yet read
    int markHave_ = 0;           // bytes of the next record mark read
    unsigned char mark_[4] = {};
    // The most the next read may take; and what it took, followed.
    int exactLimit(int length) const;
    void follow(const void* bytes, int n);
    std::string peer_;
    int64_t budgetBytes_ = 0;   // under the budget's lock
};
