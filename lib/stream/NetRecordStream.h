// A record stream over a descriptor (a connection, or a pipe to a parent
// process) or over a memory buffer. Both use the same record marking, so the
// bytes a memory stream holds are the bytes a connection would carry.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "stream/ConnectionIdentity.h"
#include "stream/Datum.h"
#include "stream/FileDesc.h"
#include "stream/NetStream.h"

class NetRecordStream : public NetStream {
  public:
    // Seconds a new stream's reads and writes may wait for the peer (0: no limit).
    static std::atomic<int> timeout_interval;

    // Takes over the descriptor.
    explicit NetRecordStream(std::unique_ptr<FileDesc> fd, xdr_op op = XDR_ENCODE);
    // A memory stream. Encoding appends each ended record to the buffer,
    // growing its malloc() block (the holder frees it); decoding reads the
    // buffer's records, which must stay alive as long as the stream.
    NetRecordStream(datum* buffer, xdr_op op);
    ~NetRecordStream() override;

    int get_fd() const override;
    // The descriptor object while the stream holds one (an open connection).
    FileDesc* fileDesc() const { return fd_.get(); }
    bool hasFileDesc() const { return fd_ != nullptr; }
    std::unique_ptr<FileDesc> releaseFileDesc() { return std::move(fd_); }
    // Seconds each read or write may wait from now on (0: no limit).
    void setTimeout(int seconds);

    // The descriptor's transfers; -1 without a descriptor. The datagram forms
    // use the stream's peer address.
    int read(void* buffer, int length);
    int write(void* buffer, int length);
    int send(void* buffer, int length);
    int recvfrom(void* buffer, int length);
    int sendto(void* buffer, int length);
    void setPeerAddress(const sockaddr* address, socklen_t length);
    const sockaddr* peerAddress() const { return reinterpret_cast<const sockaddr*>(&peer_); }
    socklen_t peerAddressLength() const { return peerLength_; }

    // Who the peer is, as the receiver verified it (unverified until the
    // security layer says otherwise). Permission checks ask these, never a
    // name the peer wrote into a request.
    const ConnectionIdentity& identity() const { return identity_; }
    void setIdentity(ConnectionIdentity identity) { identity_ = std::move(identity); }
    // The verified user's name; empty when nothing was verified.
    const std::string& userName() const { return identity_.userName; }
    // Whether the verified user is on the cluster's administrator list.
    bool isQuernwrightAdministrator() const {
        return identity_.verified() && identity_.administrator;
    }
    // The verified identity as one line, for logs.
    std::string getIdentity() const { return identity_.describe(); }

    // ---- The opening side's sealed request. What the stream sends from
    // now on is held back until the request is complete: at the stream's
    // first read, at finishRequest(), or when the stream goes. Then sealer
    // makes the bytes that go before it (the conversation header, whose
    // credential covers exactly these bytes), and both are sent.
    using RequestSealer =
        std::function<bool(const std::string& request, std::string& before, std::string* why)>;
    void holdRequest(RequestSealer sealer);
    bool holdingRequest() const { return static_cast<bool>(sealer_); }
    // Bytes already in record marking, from a writer that bypasses the
    // record layer: held with the rest, else sent at once.
    bool writeRaw(const std::string& bytes);
    // Sends what is held (true when nothing is). After a failure every
    // transfer of the stream fails.
    bool finishRequest(std::string* why = nullptr);

    // The answer's proof: before any byte read reaches the caller, one
    // record is read and handed to check (its bytes without record marks);
    // one it refuses fails that read and every later one.
    using AnswerCheck = std::function<bool(const std::string& record, std::string* why)>;
    void expectAnswerProof(AnswerCheck check);
    // What the first read does before it reads: the held request sent, the
    // answer's proof read and checked; for a reader of the raw descriptor.
    bool beginAnswer() { return beforeRead() == IoEnd::None; }

    // ---- The receiving side's proof: bytes sent before the stream's first
    // own bytes, made when they are first needed.
    using Preface = std::function<bool(std::string& bytes, std::string* why)>;
    void setPreface(Preface preface);
    // Sends the preface now (before the descriptor goes to another process).
    bool sendPreface(std::string* why = nullptr);
    // Whether the stream has sent bytes of its own.
    bool sentAny() const { return sentAny_; }
    // How many sends the stream made (each a run of its own bytes).
    uint64_t sendCount() const { return sendCount_; }

    // The transfer functions of the record layer: data is the stream. A
    // receive of less than one byte answers -1, so an end of file fails the read.
    static int FileRecvFrom(void* data, void* buffer, int length);
    static int FileSend(void* data, void* buffer, int length);

  protected:
    // Every receive function calls it before it reads the descriptor: it
    // sends the held request and reads and checks the answer's proof.
    // IoEnd::None: go on; else the read fails as that says (a refused
    // proof, or a request that could not be sent, is an Error).
    IoEnd beforeRead();
    // One read of the descriptor for beforeRead; a stream that waits for the
    // peer in a way of its own says so here.
    virtual int readForProof(void* buffer, int length);

  private:
    bool sendAll(const std::string& bytes);
    // One record in record marking off the descriptor, its body into out;
    // IoEnd::None when read, else how the reading ended.
    IoEnd readRecordRaw(std::string& out, std::string* why);

    RequestSealer sealer_;
    std::string held_;
    AnswerCheck answerCheck_;
    Preface preface_;
    bool failed_ = false;
    bool sentAny_ = false;
    uint64_t sendCount_ = 0;

    static int MemoryRead(void* data, void* buffer, int length);
    static int MemoryWrite(void* data, void* buffer, int length);

    std::unique_ptr<FileDesc> fd_;
    ConnectionIdentity identity_;
    sockaddr_storage peer_{};
    socklen_t peerLength_ = 0;
    datum* memory_ = nullptr;
    int memoryPos_ = 0;     // decoding: next byte to read
    size_t memoryCap_ = 0;  // encoding: bytes allocated
};
