// The receiving end of datagram transactions (socket type 2): one datagram
// socket and one thread of the framework. Each datagram holds one
// transaction, as the machine queue of kind MasterDatagram sends it: the
// conversation header record, then the records the sender's do_command()
// wrote. The thread hands each datagram to the handler with the sender's
// address and the address and port it was sent to (the receiving end a
// credential is bound to); the handler runs on that thread, one datagram
// after the other. Nothing is answered.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "stream/FileDesc.h"

class RefusalLog;

class DatagramListener {
  public:
    // bytes: the whole datagram; peer: the sender's address ("a.b.c.d");
    // local: "a.b.c.d:port" of the receiving end.
    using Handler = std::function<void(const std::string& bytes, const std::string& peer,
                                       const std::string& local)>;

    DatagramListener() = default;
    // Stops the thread and closes the socket.
    ~DatagramListener();
    DatagramListener(const DatagramListener&) = delete;
    DatagramListener& operator=(const DatagramListener&) = delete;

    // Binds host ("" for every local address) and port (0: a free one);
    // false with errno.
    bool open(const std::string& host, int port);
    int port() const { return port_; }
    // Where a datagram it drops is logged (at a bounded rate per sender),
    // and whose counts it says as they fall due; before start().
    void setRefusals(RefusalLog* refusals) { refusals_ = refusals; }
    // Starts the thread; false (logged) when it cannot.
    bool start(Handler handler);
    // Ends the thread (within the poll's pause) and waits for it, unless it
    // is the caller; later datagrams stay unread. Safe to call more than once.
    void stop();

  private:
    static void threadMain(void* self);
    void run();
    // One datagram off the socket; false when none was read.
    bool receiveOne(std::string& bytes, std::string& peer, std::string& local);

    std::unique_ptr<FileDesc> socket_;
    int port_ = -1;
    Handler handler_;
    RefusalLog* refusals_ = nullptr;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::condition_variable cv_;
    bool running_ = false;
    std::thread::id thread_;  // under m_, once the thread runs
};
