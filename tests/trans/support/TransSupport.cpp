#include "trans/support/TransSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "log/Log.h"
#include "stream/QwStream.h"
#include "thread/ThreadControl.h"

TransLogCapture::TransLogCapture(uint64_t flags) {
    Printer::defPrinter().setDebugFlags(flags);
    Printer::defPrinter().setSink([this](uint64_t, std::string_view line) {
        std::lock_guard<std::mutex> g(mutex_);
        lines_.emplace_back(line);
    });
    Printer::defPrinter().useStream(nullptr);
}

TransLogCapture::~TransLogCapture() {
    Printer::defPrinter().setSink({});
    Printer::defPrinter().useStream(stderr);
    Printer::defPrinter().setDebugFlags(0);
}

bool TransLogCapture::contains(const std::string& text) const {
    return countOf(text) > 0;
}

int TransLogCapture::countOf(const std::string& text) const {
    std::lock_guard<std::mutex> g(mutex_);
    int n = 0;
    for (auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
}

bool TransLogCapture::waitFor(const std::string& text, int64_t timeoutMs) const {
    return eventually([&] { return contains(text); }, timeoutMs);
}

std::vector<std::string> TransLogCapture::lines() const {
    std::lock_guard<std::mutex> g(mutex_);
    return lines_;
}

bool eventually(const std::function<bool()>& pred, int64_t timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::string uniqueName(const std::string& stem) {
    static std::atomic<int> n{0};
    return stem + "-" + std::to_string(getpid()) + "-" + std::to_string(n.fetch_add(1));
}

RecordingOrder::RecordingOrder(OrderJournal& journal, AllCommands number, int payload,
                               std::string tag)
    : OutboundTransAction(number, SOCKET_STREAM),
      journal_(journal),
      payload_(payload),
      tag_(std::move(tag)) {
    journal_.alive.fetch_add(1);
}

RecordingOrder::~RecordingOrder() {
    journal_.add(tag_ + ":deleted");
    journal_.alive.fetch_sub(1);
}

void RecordingOrder::set_thread_control() {
    if (givesUpControl)
        ThreadControl::lose();
    else
        OutboundTransAction::set_thread_control();
}

void RecordingOrder::do_command() {
    runs.fetch_add(1);
    hadControl.store(ThreadControl::held());
    hadStream.store(stream_ != nullptr);
    journal_.add(tag_ + ":run");
    if (!stream_) return;
    stream_->encode();
    int v = payload_;
    status_ = stream_->route(v) && stream_->endofrecord(1);
    if (!status_ || !readAck) return;
    stream_->decode();
    int ack = -1;
    status_ = stream_->route(ack) && stream_->skiprecord();
    if (status_ && ack != 1) status_ = 0;
}

int RecordingOrder::enqueued(MachineQueue* queue) {
    journal_.add(tag_ + ":enqueued");
    return OutboundTransAction::enqueued(queue);
}

void RecordingOrder::dequeued() {
    journal_.add(tag_ + ":dequeued");
}

void RecordingOrder::givenUp(int failures) {
    journal_.add(tag_ + ":givenUp" + std::to_string(failures));
}

int RecordingOrder::reInit(int failures) {
    journal_.add(tag_ + ":reInit" + std::to_string(failures));
    return reInitPolicy ? reInitPolicy(failures) : 1;
}

int main(int argc, char** argv) {
    if (getenv("QW_TRANS_CHILD")) return runChildDaemon(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
