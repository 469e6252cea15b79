// A three-dimensional size: a Kestrane shape in base partitions, a base
// partition's size in compute nodes, a location. All 0 when not given.
#pragma once

struct Size3D {
    int x = 0;
    int y = 0;
    int z = 0;

    int volume() const { return x * y * z; }
    bool operator==(const Size3D& o) const { return x == o.x && y == o.y && z == o.z; }
    bool operator!=(const Size3D& o) const { return !(*this == o); }
};
