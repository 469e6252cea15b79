// Descriptions of the process's listeners: a TCP port (InetListenInfo) or a
// Unix-domain socket path (UnixListenInfo), with the listening socket, an
// identity for log lines, a state word and the listener thread. The process
// (NetProcess::startListenerThread) opens the socket and runs the thread;
// stop() ends it by a flag and a wake-up, never by cancelling the thread,
// and the thread closes the socket on its way out.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/String.h"
#include "stream/FileDesc.h"

class NetProcess;

class ListenInfo {
  public:
    // Values of the state word.
    static constexpr int LISTENING = 0;
    static constexpr int CREATED = 1;
    static constexpr int STOPPED = 2;
    // Connections the system queues for the listener before it accepts
    // them: while one user floods the listener, another's connection waits
    // there rather than have its connect dropped and tried again a second
    // later.
    static constexpr int kBacklog = 1024;

    ListenInfo();
    // Stops the listener and waits for its thread; closes the socket.
    virtual ~ListenInfo();
    ListenInfo(const ListenInfo&) = delete;
    ListenInfo& operator=(const ListenInfo&) = delete;

    // The identity shown in log lines.
    virtual string identity();
    void setIdentity(const string& identity) { identity_ = identity; }

    // Ends the listener: when the state is LISTENING, sets it to STOPPED (a
    // compare-and-swap, so only one caller does it) and wakes the thread.
    // Answers whether this call did so.
    bool stop();
    // Waits until the listener thread has ended (at once when none runs).
    void waitStopped();
    // stop(), waitStopped(), then closes the socket if it is still open.
    void close();

    // Opens the listening socket; null with errno on failure.
    virtual std::unique_ptr<FileDesc> open() = 0;
    // Text naming what the listener is bound to ("TCP port 9614").
    virtual string where() const = 0;

    std::atomic<int> state{CREATED};

  protected:
    string identity_;

  private:
    friend class NetProcess;
    std::mutex m_;
    std::condition_variable cv_;
    std::unique_ptr<FileDesc> socket_;
    int wakeFd_ = -1;
    bool threadRunning_ = false;
};

class InetListenInfo : public ListenInfo {
  public:
    // port 0 asks for a free port; once listening, port holds the port in use.
    explicit InetListenInfo(int port = 0, const char* service = "");
    ~InetListenInfo() override;

    // "port N" when no identity was set.
    string identity() override;
    std::unique_ptr<FileDesc> open() override;
    string where() const override;

    std::atomic<int> port;
    string service;
    string host;  // the local address to bind; empty for every address
};

class UnixListenInfo : public ListenInfo {
  public:
    explicit UnixListenInfo(const char* path = "");
    ~UnixListenInfo() override;

    string identity() override;
    std::unique_ptr<FileDesc> open() override;
    string where() const override;

    string path;
    // The socket file's mode (-1: as the umask leaves it).
    int mode = -1;
};
