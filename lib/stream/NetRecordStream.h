// A record stream over a descriptor (a connection, or a pipe to a parent
// process) or over a memory buffer. Both use the same record marking, so the
// bytes a memory stream holds are the bytes a connection would carry.
#pragma once

#include <sys/socket.h>

#include <atomic>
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

    // The transfer functions of the record layer: data is the stream. A
    // receive of less than one byte answers -1, so an end of file fails the read.
    static int FileRecvFrom(void* data, void* buffer, int length);
    static int FileSend(void* data, void* buffer, int length);

  private:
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
