// A partition of the Kestrane control system as the library keeps it and
// sends it: its name, state, base partitions, wires, node cards, users,
// switches (each with the port connections the partition uses), connection,
// owner, boot images, description, size and shape. The central manager's
// record (cm/ks/cmKsPartition.h) adds the links into its machine model.
//
// Reference counted with labels: every holder outside the central manager's
// partition table takes a reference with get_ref and gives it back with
// rel_ref; the release to 0 deletes the record, a release below 0 ends the
// program. Debug category 0x200000000 traces both.
#pragma once

#include <string>
#include <vector>

#include "model/KsComponents.h"

class KsPartition : public Context {
  public:
    KsPartition() = default;
    ~KsPartition() override;

    QW_Type sub_type() const override { return ks_type::PARTITION; }
    const char* type_name() const override { return "KsPartition"; }
    int encode(QwStream&) override { return 0; }
    int routeFastPath(QwStream& s) override;
    int get_ref(const char* label) override;
    int rel_ref(const char* label) override;
    Element* key() const { return Element::allocate_string(name); }
    int matches(Element*) const { return 0; }
    int enableRoute() const { return 1; }

    string name;
    int state = KS_PARTITION_FREE;
    std::vector<string> bpIds;
    std::vector<string> wireIds;
    std::vector<string> nodeCardIds;
    std::vector<string> users;
    KsRefList<KsSwitch> switches;
    int connection = KS_MESH;
    int nodeMode = KS_COPROCESSOR;
    string owner;
    string mloaderImage;
    string olderImages[3];  // shown as VorskImage, LinuxImage, RamDiskImage
    string description;
    int small = 0;
    int cnodeCount = 0;
    Size3D shape;
    int ioNodeCount = 0;
    string cnLoadImage;
    string ioLoadImage;
    std::vector<string> ioNodeNames;  // "N04-J00"
    int partitionType = KS_HPC;
    string smpMloaderImage;
    string smpCnLoadImage;
    string smpIoLoadImage;
};

namespace ks_route {
int strings(QwStream& s, std::vector<string>& v);
}  // namespace ks_route
