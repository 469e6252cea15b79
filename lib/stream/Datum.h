// A counted byte buffer: the opaque payload that travels inside a message
// (configuration buffers, job maps, status buffers). The bytes belong to the
// holder and are released with free().
#pragma once

struct datum {
    char* data = nullptr;
    int size = 0;
};
