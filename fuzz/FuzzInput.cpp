/*
 * Gives the fuzz targets their common ground: one-time registration of record factories, a
 * decoding stream over a private copy of the input, and the peer version a selector picks. The
 * version is put on the calling thread, so it must be set before decoding starts.
 */
#include "FuzzInput.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "log/Log.h"
#include "model/FairShareData.h"
#include "model/Job.h"
#include "model/QwMCluster.h"
#include "model/QwMachine.h"
#include "model/QwMachineGroup.h"
#include "model/Step.h"
#include "thread/Thread.h"

namespace qwfuzz {

void setUp() {
    static std::once_flag once;
    std::call_once(once, [] {
        Printer::defPrinter().disablePrint();
        QwMachine::register_factories();
        QwMCluster::registerFactory();
        FairShareData::registerFactory();
        // The job and step factories register themselves when their files
        // are linked: these keep them in the program.
        (void)&Job::createNew;
        (void)&Step::createNew;
        QwMachineGroupInstance::register_factory();
    });
}

Input::Input(const uint8_t* data, size_t size, bool framed) {
    size_t total = size + (framed ? 4 : 0);
    // Empty input still gets one byte, since malloc(0) may return null.
    buffer_.data = static_cast<char*>(malloc(total ? total : 1));
    buffer_.size = static_cast<int>(total);
    char* out = buffer_.data;
    if (framed) {
        // One last fragment holding all the bytes (at most 2^31 - 1 of them).
        uint32_t mark = 0x80000000u | static_cast<uint32_t>(size & 0x7fffffffu);
        // The mark is stored high byte first: 5 bytes give 0x80000005, written as 80 00 00 05.
        out[0] = static_cast<char>(mark >> 24);
        out[1] = static_cast<char>(mark >> 16);
        out[2] = static_cast<char>(mark >> 8);
        out[3] = static_cast<char>(mark);
        out += 4;
    }
    if (size) memcpy(out, data, size);
    stream_ = std::make_unique<QwStream>(&buffer_, XDR_DECODE);
    stream_->decode();
}

Input::~Input() {
    // The stream points at buffer_, so it goes before the memory is freed.
    stream_.reset();
    free(buffer_.data);
}

int peerVersionFor(uint8_t selector) {
    static const int kVersions[] = {QW_PROTOCOL_VERSION, 150, 90, 200};
    // Only the low two bits count: selector 6 picks entry 2, version 90.
    return kVersions[selector & 3];
}

void setPeerVersion(int version) {
    Thread::running()->context().setPeerVersion(version);
}

}  // namespace qwfuzz
