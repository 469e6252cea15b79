// The partition's life in the control system: its id, its definition for a
// step (with its base partitions, node cards and switches), its boot, users
// and owner, its HTC boot mode and images, and its freeing and removal. Every
// operation answers 0 or 1 and logs each failure with the bridge's code.
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <vector>

#include "cm/ks/KsLog.h"
#include "cm/ks/cmKsMachine.h"
#include "cm/ks/cmKsPartition.h"
#include "thread/Clock.h"

namespace {

constexpr int kDuplicateId = -6;
// Counts all tries to add a definition, the first one included.
constexpr int kIdAttempts = 10;

const char* const kAddFn = "KsManager::return_codes cmKsPartition::addPartition(cmStep*)";
const char* const kBPsFn =
    "KsManager::return_codes cmKsPartition::addPartitionBPs(rm_partition_t*)";
const char* const kSwitchesFn =
    "KsManager::return_codes cmKsPartition::addPartitionSwitches(rm_partition_t*)";
const char* const kImageFn = "KsManager::return_codes cmKsPartition::SetImageForHTC()";

// Owns one bridge handle and releases it at the end of the scope, so that early returns need no
// cleanup. Copying is disabled because two owners would release the same handle twice. Code that
// frees the handle itself, or whose call to obtain it failed, sets h to null to keep the
// destructor from releasing it.
struct Handle {
    rm_handle h = nullptr;
    int (*release)(rm_handle) = nullptr;
    explicit Handle(int (*r)(rm_handle)) : release(r) {}
    ~Handle() {
        if (h && release) release(h);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

// The boot option letter of an HTC partition type; null for the others.
const char* letterOf(int type) {
    switch (type) {
        case KS_HTC_SMP:
            return "s";
        case KS_HTC_DUAL:
            return "d";
        case KS_HTC_VN:
            return "v";
        case KS_HTC_LINUX_SMP:
            return "l";
        default:
            return nullptr;
    }
}

// The daemon's own user name (its user id when the password database has
// no entry for it).
string daemonUserName() {
    struct passwd pw;
    struct passwd* found = nullptr;
    std::vector<char> buffer(1024);
    const uid_t uid = geteuid();
    // found->pw_name points into buffer, so the name is copied into the result before the buffer
    // goes away. A lookup that fails, also for an entry too long for the buffer, falls back to the
    // user id.
    if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
        return string(found->pw_name);
    return string(static_cast<long>(uid));
}

// One counter for the whole process, shared by the threads that generate ids.
std::atomic<int>& sequence() {
    static std::atomic<int> s{0};
    return s;
}

// The user added to the partition in the control system; false (logged)
// when it refuses.
bool addPartUser(const string& name, const string& user) {
    dprintfx(ksdbg::DECISIONS, "KS: PT: Adding user %s to partition %s.\n", user.c_str(),
             name.c_str());
    const int rc = ksb::api().rm_add_part_user(name.c_str(), user.c_str());
    if (rc != 0) {
        dprintfx(ksdbg::ALWAYS,
                 "KS: ERROR - rm_add_part_user failed for user %s partition %s, rc=%d\n",
                 user.c_str(), name.c_str(), rc);
        return false;
    }
    return true;
}

}  // namespace

// Builds an id from "QW", twelve digits of local time down to the second and a two-digit counter,
// 16 characters in all. The counter keeps ids of the same second apart within this process. It
// starts over with the process, so a clash remains possible and addPartition tries again with a
// new id.
std::string generatePartitionID() {
    // 16 characters and the terminating zero (room for the compiler's check).
    char buf[32];
    const time_t now = static_cast<time_t>(Clock::now());
    struct tm local;
    localtime_r(&now, &local);
    // The limit of 15 is exactly the 14 characters and the terminating zero, which the counter
    // then overwrites.
    strftime(buf, 15,
             "QW%y%m%d%H"
             "%M"
             "%S",
             &local);
    int cur = sequence().load();
    int next;
    // The counter runs from 1 to 99 and then back to 1: 7 is followed by 08 in the id, 99 by 01.
    // When another thread moves it first, the failed exchange reloads cur and next is worked out
    // again, so two threads do not take the same step.
    do {
        next = cur == 99 ? 1 : cur + 1;
    } while (!sequence().compare_exchange_weak(cur, next));
    snprintf(buf + 14, sizeof buf - 14, "%02d", next % 100);
    buf[16] = 0;
    return std::string(buf);
}

// ---------------------------------------------------------------- defining

int cmKsPartition::addPartitionBPs(rm_handle h) {
    const BridgeApi& api = ksb::api();
    // The number of BPs is set before the BPs themselves. Codes of the setters are added up and
    // tested once after the loop, while a failed allocation returns at once.
    int rc = ksb::setInt(h, ks_spec::PARTITION_BP_NUM, static_cast<int>(bpIds.size()));
    for (size_t i = 0; i < bpIds.size(); ++i) {
        // The handle is released at the end of each round, after setHandle has passed it to the
        // partition.
        Handle bp(api.rm_free_BP);
        int nrc = api.rm_new_BP(&bp.h);
        if (nrc != 0) {
            dprintfx(ksdbg::ALWAYS, "KS: ERROR - Failed to allocate new rm_bp, rc=%d\n", nrc);
            return 1;
        }
        rc += ksb::setText(bp.h, ks_spec::BP_ID, bpIds[i]);
        dprintfx(ksdbg::DECISIONS, "KS: PT: BP: Adding BP=%s to partition\n", bpIds[i].c_str());
        // The bridge takes list elements one at a time: the first under a FIRST key, the others
        // under the matching NEXT key. Node cards, switches and port connections follow the same
        // pattern.
        rc += ksb::setHandle(h, i == 0 ? ks_spec::PARTITION_FIRST_BP : ks_spec::PARTITION_NEXT_BP,
                             bp.h);
    }
    if (rc != 0) {
        dprintfx(ksdbg::ALWAYS, "KS: ERROR in %s: failure setting BP data\n", kBPsFn);
        return 1;
    }
    // Only a small partition goes on to list node cards; for the others the BPs are the whole of
    // this part of the definition.
    if (small != 1) return 0;
    rc = ksb::setByte(h, ks_spec::PARTITION_SMALL, 1);
    rc += ksb::setInt(h, ks_spec::PARTITION_NODECARD_NUM, static_cast<int>(nodeCardIds.size()));
    for (size_t i = 0; i < nodeCardIds.size(); ++i) {
        Handle nc(api.rm_free_nodecard);
        int nrc = api.rm_new_nodecard(&nc.h);
        if (nrc != 0) {
            dprintfx(ksdbg::ALWAYS, "KS: ERROR - Failed to allocate new rm_nodecard, rc=%d\n", nrc);
            return 1;
        }
        // A partition of 16 compute nodes on a single node card also has to name its I/O node. The
        // I/O node is attached to the card before the card is attached to the partition further
        // down.
        if (nodeCardIds.size() == 1 && cnodeCount == 16) {
            Handle ion(api.rm_free_ionode);
            nrc = api.rm_new_ionode(&ion.h);
            if (nrc != 0) {
                dprintfx(ksdbg::ALWAYS, "KS: ERROR - Failed to allocate new rm_ionode, rc=%d\n",
                         nrc);
                return 1;
            }
            // The list holds locations ("N04-J00"); the control system takes the
            // I/O node's own id within its node card.
            string ionId = ioNodeNames.empty() ? string() : ioNodeNames.front();
            // With node card "N04" the prefix is "N04-", so "N04-J00" becomes "J00". An id that
            // does not begin with the prefix is passed on as it is.
            const string prefix = nodeCardIds[i] + "-";
            if (ionId.find(prefix.c_str()) == 0) ionId = ionId.substr(prefix.length());
            rc += ksb::setText(ion.h, ks_spec::IONODE_ID, ionId);
            dprintfx(ksdbg::DECISIONS, "KS: PT: ION: Adding ION=%s to partition\n", ionId.c_str());
            rc += ksb::setInt(nc.h, ks_spec::NODECARD_IONODE_NUM, 1);
            rc += ksb::setHandle(nc.h, ks_spec::NODECARD_FIRST_IONODE, ion.h);
            if (rc != 0) {
                dprintfx(ksdbg::ALWAYS,
                         "KS: ERROR in %s: failure setting I/O node data for 16way partition\n",
                         kBPsFn);
                return 1;
            }
        }
        rc += ksb::setText(nc.h, ks_spec::NODECARD_ID, nodeCardIds[i]);
        rc += ksb::setHandle(
            h, i == 0 ? ks_spec::PARTITION_FIRST_NODECARD : ks_spec::PARTITION_NEXT_NODECARD, nc.h);
        // Tested in every round, unlike the BPs above, so the loop stops at the first node card
        // that fails.
        if (rc != 0) {
            dprintfx(ksdbg::ALWAYS, "KS: ERROR in %s: failure setting nodecard data\n", kBPsFn);
            return 1;
        }
    }
    return 0;
}

// Describes each switch with its id and its port connections and then attaches it to the
// partition. addPartition calls this for partitions that are not small.
int cmKsPartition::addPartitionSwitches(rm_handle h) {
    const BridgeApi& api = ksb::api();
    int rc = ksb::setInt(h, ks_spec::PARTITION_SWITCH_NUM, switches.count());
    // Having no switches is valid: the count of zero has been set and nothing else is needed.
    if (switches.empty()) return rc == 0 ? 0 : 1;
    for (int i = 0; i < switches.count(); ++i) {
        KsSwitch* s = switches[i];
        Handle sw(api.rm_free_switch);
        int nrc = api.rm_new_switch(&sw.h);
        if (nrc != 0) {
            dprintfx(ksdbg::ALWAYS, "KS: ERROR - Failed to allocate new rm_switch, rc=%d\n", nrc);
            return 1;
        }
        rc += ksb::setText(sw.h, ks_spec::SWITCH_ID, s->id);
        rc += ksb::setInt(sw.h, ks_spec::SWITCH_CONN_NUM, s->portConnections.count());
        for (int j = 0; j < s->portConnections.count(); ++j) {
            KsPortConnection* c = s->portConnections[j];
            // The pair is passed with toPort first and fromPort second, both converted to the
            // bridge's port values. Swapping them would reverse the connection.
            rc += ksb::setPortPair(sw.h,
                                   j == 0 ? ks_spec::SWITCH_FIRST_CONN : ks_spec::SWITCH_NEXT_CONN,
                                   KsPort_t_to_rm(c->toPort), KsPort_t_to_rm(c->fromPort));
        }
        rc += ksb::setHandle(
            h, i == 0 ? ks_spec::PARTITION_FIRST_SWITCH : ks_spec::PARTITION_NEXT_SWITCH, sw.h);
    }
    if (rc != 0) {
        dprintfx(ksdbg::ALWAYS, "KS: ERROR in %s: failure setting switch data\n", kSwitchesFn);
        return 1;
    }
    return 0;
}

// Defines the partition in four steps: fill a bridge handle, add it to the control system under a
// free id, set the HTC boot option, and load the resources back into this record. The handle is
// built once and reused for each id that is tried. Up to a successful rm_add_partition a failure
// leaves nothing defined in the control system.
int cmKsPartition::addPartition(const string& stepId, int stepType) {
    const BridgeApi& api = ksb::api();
    Handle part(api.rm_free_partition);
    int rc = api.rm_new_partition(&part.h);
    if (rc != 0) {
        part.h = nullptr;
        dprintfx(ksdbg::ALWAYS, "KS: ERROR - Failed to allocate new rm_partition, rc=%d\n", rc);
        return 1;
    }
    rc = ksb::setText(part.h, ks_spec::PARTITION_OWNER, daemonUserName());
    rc += ksb::setInt(part.h, ks_spec::PARTITION_CONNECTION, KsConnection_t_to_rm(connection));
    if (stepType == KS_HTC_LINUX_SMP) {
        // All three images are needed for this mode, and the test comes before anything is added,
        // so a missing one fails without a trace in the control system.
        if (smpMloaderImage.empty() || smpCnLoadImage.empty() || smpIoLoadImage.empty()) {
            dprintfx(
                ksdbg::ALWAYS,
                "KS: %s: The bridge configuration file does not contain all required parameter.\n",
                kAddFn);
            return 1;
        }
        rc += ksb::setText(part.h, ks_spec::PARTITION_MLOADER_IMG, smpMloaderImage);
        rc += ksb::setText(part.h, ks_spec::PARTITION_CNLOAD_IMG, smpCnLoadImage);
        rc += ksb::setText(part.h, ks_spec::PARTITION_IOLOAD_IMG, smpIoLoadImage);
    } else {
        rc += ksb::setText(part.h, ks_spec::PARTITION_MLOADER_IMG, mloaderImage);
        rc += ksb::setText(part.h, ks_spec::PARTITION_CNLOAD_IMG, cnLoadImage);
        rc += ksb::setText(part.h, ks_spec::PARTITION_IOLOAD_IMG, ioLoadImage);
    }
    rc += ksb::setText(part.h, ks_spec::PARTITION_DESCRIPTION, kOurDescription);
    if (rc != 0) {
        dprintfx(ksdbg::ALWAYS, "KS: ERROR in %s: failure setting partition data\n", kAddFn);
        return 1;
    }
    if (addPartitionBPs(part.h) != 0) return 1;
    // Small partitions lie within node cards and are defined without switches.
    if (!small && addPartitionSwitches(part.h) != 0) return 1;

    for (int attempt = 1;; ++attempt) {
        // The first try keeps the record's own name if it has one; each later try uses a generated
        // id. With a name that is taken, up to nine generated ids follow.
        const std::string id = attempt == 1 && !name.empty() ? name.str() : generatePartitionID();
        // Claimed while it is tried, so that the leftover cleaner leaves the new
        // definition alone until the record carries the id.
        KsPartitionClaims::Hold trying(id);
        rc = ksb::setText(part.h, ks_spec::PARTITION_ID, string(id));
        if (rc != 0) {
            dprintfx(ksdbg::ALWAYS, "KS: ERROR - Failed to set partition ID to %s, rc=%d\n",
                     id.c_str(), rc);
            return 1;
        }
        rc = api.rm_add_partition(part.h);
        if (rc == 0) {
            string newId, newOwner;
            // The id is read back from the handle because the control system's answer counts, not
            // the id asked for; the tried id is used when none comes back. The owner is read for
            // the log line alone.
            ksb::getText(part.h, ks_spec::PARTITION_ID, newId);
            ksb::getText(part.h, ks_spec::PARTITION_OWNER, newOwner);
            if (newId.empty()) newId = string(id);
            if (newId != name) {
                dprintfx(ksdbg::ALWAYS, "QW: KS: Step %s: partition ID: new=%s old=%s\n",
                         stepId.c_str(), newId.c_str(), name.c_str());
                setName(newId);
            }
            dprintfx(ksdbg::DECISIONS, "KS: PT: Partition %s owned by %s added to the database\n",
                     name.c_str(), newOwner.c_str());
            break;
        }
        // Only a duplicate id is worth another try; any other code ends the call. The logged
        // number is what remains: 9 after the first try, 1 after the ninth, and 0 is logged below
        // after the tenth.
        if (rc == kDuplicateId && attempt < kIdAttempts) {
            dprintfx(ksdbg::COMPONENTS, "KS: PT: partition ID %s is a duplicate, num_retries=%d\n",
                     id.c_str(), kIdAttempts - attempt);
            continue;
        }
        if (rc == kDuplicateId)
            dprintfx(ksdbg::COMPONENTS, "KS: PT: partition ID %s is a duplicate, num_retries=%d\n",
                     id.c_str(), 0);
        dprintfx(ksdbg::ALWAYS, "KS: ERROR - Failed to add new rm_partition, rc=%d\n", rc);
        return 1;
    }

    if (const char* letter = letterOf(stepType)) {
        // The option is changed by partition name, so this has to come after the definition was
        // added and the record has its final name.
        rc = api.rm_modify_partition(name.c_str(), ks_modify::OPTIONS, letter);
        if (rc != 0) {
            dprintfx(ksdbg::ALWAYS,
                     "KS: ERROR - Failed to set HTC boot mode to partition %s, rc=%d\n",
                     name.c_str(), rc);
            // A definition no step can boot is taken back at once.
            api.rm_remove_partition(name.c_str());
            return 1;
        }
        partitionType = stepType;
    } else if (stepType != KS_HPC && stepType != 5) {
        dprintfx(ksdbg::ALWAYS, "KS: ERROR - The partition type %s is invalid.\n",
                 enum_to_string(static_cast<ks_partition_type_t>(stepType)));
    }
    // Released by hand before the resources are loaded, and set to null so that the destructor
    // does not release it a second time.
    api.rm_free_partition(part.h);
    part.h = nullptr;
    if (loadResources() != 0) {
        dprintfx(ksdbg::ALWAYS, "KS: ERROR - Failed to load resources for new partition\n");
        return 1;
    }
    return 0;
}

// ---------------------------------------------------------------- boot, free, remove

int cmKsPartition::createPartition() {
    dprintfx(ksdbg::DECISIONS, "KS: PT: Creating partition %s.\n", name.c_str());
    // Booting goes by name and needs a definition that is already in the control system. When the
    // boot is refused that definition is removed, so another attempt has to begin with
    // addPartition.
    const int rc = ksb::api().pm_create_partition(name.c_str());
    if (rc == 0) return 0;
    dprintfx(ksdbg::ALWAYS, "KS: ERROR - pm_create_partition failed for partition %s, rc=%d\n",
             name.c_str(), rc);
    ksb::api().rm_remove_partition(name.c_str());
    // The definition is gone: the record has to be defined again before use.
    inDatabase = false;
    return 1;
}

// Gives the bridge's own code and state value, not 0 or 1 and not a state of this record. Callers
// convert st with rm_to_KsPartitionState_t and must not use it after a nonzero answer. The member
// state is left as it is.
int cmKsPartition::readState(int& st) const {
    Handle part(ksb::api().rm_free_partition);
    int rc = ksb::api().rm_get_partition(name.c_str(), &part.h);
    if (rc != 0) {
        part.h = nullptr;
        return rc;
    }
    return ksb::getInt(part.h, ks_spec::PARTITION_STATE, st);
}

// Asks the control system to free the partition unless both the record and the control system say
// it is free already. If the record says free but the state cannot be read, the request is still
// made. The partition stops being usable at once, even when the request fails.
int cmKsPartition::destroyPartition() {
    usable = false;
    int csState = KS_PARTITION_READY;
    if (readState(csState) != 0) csState = KS_PARTITION_READY;  // unknown: ask to free it
    if (state != KS_PARTITION_FREE || rm_to_KsPartitionState_t(csState) != KS_PARTITION_FREE) {
        const int rc = ksb::api().pm_destroy_partition(name.c_str());
        if (rc != 0) {
            dprintfx(ksdbg::ALWAYS,
                     "KS: ERROR - pm_destroy_partition failed for partition %s, rc=%d\n",
                     name.c_str(), rc);
            return 1;
        }
        dprintfx(ksdbg::DECISIONS, "KS: PT: Partition %s has been destroyed.\n", name.c_str());
        // Set as soon as the request is accepted; the member state is not changed here.
        destroyed = true;
        return 0;
    }
    destroyed = true;
    dprintfx(ksdbg::DECISIONS, "KS: PT: Partition %s is already free, no need to be destroyed.\n",
             name.c_str());
    return 0;
}

// Takes the definition out of the control system. The record is marked unusable first and stays so
// when the removal fails.
int cmKsPartition::removePartition() {
    usable = false;
    const int rc = ksb::api().rm_remove_partition(name.c_str());
    if (rc != 0) {
        dprintfx(ksdbg::ALWAYS, "KS: ERROR - rm_remove_partition failed for partition %s, rc=%d\n",
                 name.c_str(), rc);
        return 1;
    }
    dprintfx(ksdbg::DECISIONS, "KS: PT: Partition %s has been removed.\n", name.c_str());
    return 0;
}

// ---------------------------------------------------------------- users and owner

int cmKsPartition::setOwner(const string& o) {
    // The control system is changed first and the record after it, so a refusal leaves the record
    // with the owner it had.
    if (ksb::api().rm_modify_partition(name.c_str(), ks_modify::OWNER, o.c_str()) != 0) {
        dprintfx(ksdbg::ALWAYS, "KS: ERROR in %s: failure setting partition owner\n",
                 "KsManager::return_codes cmKsPartition::setOwner(const String&)");
        return 1;
    }
    owner = o;
    return 0;
}

// The owner counts as a user even when the list does not name it. Only the record is consulted,
// not the control system.
bool cmKsPartition::userExists(const string& user) const {
    if (user == owner) return true;
    for (const string& u : users)
        if (u == user) return true;
    return false;
}

// A user who is already known is a success without a call to the bridge. The list grows only after
// the control system accepted the user, so repeated calls add no duplicates.
int cmKsPartition::addUser(const string& user) {
    if (userExists(user)) return 0;
    if (!addPartUser(name, user)) return 1;
    users.push_back(user);
    return 0;
}

bool cmKsPartition::checkUser(const string& user) const {
    // A partition that is free, or that has neither owner nor users, accepts anyone. Otherwise the
    // user has to be the owner or in the list.
    if ((!owner.empty() || !users.empty()) && state != KS_PARTITION_FREE) return userExists(user);
    return true;
}

// Makes the given user the only one in the list, unless checkUser already accepts the user, in
// which case nothing changes. The owner is not touched.
int cmKsPartition::setUser(const string& user) {
    if (checkUser(user)) return 0;
    for (const string& u : users) {
        dprintfx(ksdbg::DECISIONS, "KS: PT: Removing user %s from partition %s.\n", u.c_str(),
                 name.c_str());
        const int rc = ksb::api().rm_remove_part_user(name.c_str(), u.c_str());
        // A failed removal is logged and the loop goes on, whereas ClearUsers stops at the first
        // one.
        if (rc != 0)
            dprintfx(ksdbg::ALWAYS,
                     "KS: ERROR - rm_remove_part_user failed for user %s partition %s, rc=%d\n",
                     u.c_str(), name.c_str(), rc);
    }
    if (!addPartUser(name, user)) return 1;
    users.assign(1, user);
    return 0;
}

// Takes the users from the control system and not from the record, so users added there without
// the record's knowledge are removed too.
int cmKsPartition::ClearUsers() {
    Handle part(ksb::api().rm_free_partition);
    int rc = ksb::api().rm_get_partition(name.c_str(), &part.h);
    if (rc != 0) part.h = nullptr;
    int count = 0;
    if (rc == 0) rc = ksb::getInt(part.h, ks_spec::PARTITION_USER_NUM, count);
    if (rc != 0) {
        dprintfx(ksdbg::ALWAYS, "KS: ERROR - cannot read the users of partition %s, rc=%d\n",
                 name.c_str(), rc);
        return 1;
    }
    for (int i = 0; i < count; ++i) {
        string user;
        if (ksb::getText(part.h,
                         i == 0 ? ks_spec::PARTITION_FIRST_USER : ks_spec::PARTITION_NEXT_USER,
                         user) != 0)
            break;
        dprintfx(ksdbg::DECISIONS, "KS: PT: Removing user %s from partition %s.\n", user.c_str(),
                 name.c_str());
        rc = ksb::api().rm_remove_part_user(name.c_str(), user.c_str());
        if (rc != 0) {
            dprintfx(ksdbg::ALWAYS,
                     "KS: ERROR - rm_remove_part_user failed for user %s partition %s, rc=%d\n",
                     user.c_str(), name.c_str(), rc);
            return 1;
        }
    }
    // Reached only when no removal was refused; after a refusal the record keeps its list. The
    // owner stays in both cases.
    users.clear();
    return 0;
}

// ---------------------------------------------------------------- HTC mode

int cmKsPartition::setPartitionTypeForHTC(int type) {
    int csState = KS_PARTITION_READY;
    // Both the record and the control system have to show the partition as free. A state that
    // cannot be read counts as not free here, while destroyPartition takes the same case as a
    // reason to act.
    if (readState(csState) != 0 || state != KS_PARTITION_FREE ||
        rm_to_KsPartitionState_t(csState) != KS_PARTITION_FREE) {
        dprintfx(ksdbg::ALWAYS, "KS: ERROR - Partition %s is not in FREE state\n", name.c_str());
        return 1;
    }
    int rc = 0;
    if (const char* letter = letterOf(type)) {
        rc = ksb::api().rm_modify_partition(name.c_str(), ks_modify::OPTIONS, letter);
        // The record takes the type only when the control system did.
        if (rc == 0) partitionType = type;
    } else {
        dprintfx(ksdbg::ALWAYS, "KS: ERROR - The partition type value is invalid\n");
    }
    if (rc != 0) {
        dprintfx(ksdbg::ALWAYS, "KS: ERROR - Failed to set partition type for partition %s\n",
                 name.c_str());
        return 1;
    }
    dprintfx(ksdbg::ALWAYS, "KS: Set partition type for partition %s successfully\n", name.c_str());
    return 0;
}

// Sends the three images one by one and copies them into the record only when all three calls
// returned without error. The calls are not undone: after a failure the control system may have
// some of the new images while the record still has the old ones. The argument what is used in the
// log text alone.
int cmKsPartition::setImages(const string& mloader, const string& cnload, const string& ioload,
                             const char* what) {
    const BridgeApi& api = ksb::api();
    int rc = api.rm_modify_partition(name.c_str(), ks_modify::MLOADER_IMG, mloader.c_str());
    rc += api.rm_modify_partition(name.c_str(), ks_modify::CNLOAD_IMG, cnload.c_str());
    rc += api.rm_modify_partition(name.c_str(), ks_modify::IOLOAD_IMG, ioload.c_str());
    if (rc != 0) {
        dprintfx(ksdbg::ALWAYS, "KS: ERROR in %s: failure setting partition boot images for %s\n",
                 kImageFn, what);
        return 1;
    }
    mloaderImage = mloader;
    cnLoadImage = cnload;
    ioLoadImage = ioload;
    return 0;
}

// Chooses the boot images by the option letter stored in the control system, not by the record's
// partitionType. The boot mode therefore has to be set before this is called.
int cmKsPartition::SetImageForHTC() {
    string letter;
    int rc;
    {
        // The inner block releases the handle before the partition is modified by setImages.
        Handle part(ksb::api().rm_free_partition);
        rc = ksb::api().rm_get_partition(name.c_str(), &part.h);
        if (rc != 0) part.h = nullptr;
        if (rc == 0) rc = ksb::getText(part.h, ks_spec::PARTITION_OPTIONS, letter);
    }
    // Without a machine there are no images to choose from, so this test has to come before
    // ks_mach is used below.
    if (rc != 0 || !ks_mach) {
        dprintfx(ksdbg::ALWAYS,
                 "KS: %s: The rm_get_data_p can not get the partition boot option.\n", kImageFn);
        return 1;
    }
    const string* img = ks_mach->images;
    // The comparison ignores case, so "L" selects the Linux images as well as "l".
    if (letter.compareNoCase("l") == 0) {
        // One missing image fails the call before any change, so a partition does not get a mix of
        // Linux and default images.
        if (img[KsMachine::SMP_MLOADER].empty() || img[KsMachine::SMP_CN_LOAD].empty() ||
            img[KsMachine::SMP_IO_LOAD].empty()) {
            dprintfx(
                ksdbg::ALWAYS,
                "KS: %s: The bridge configuration file does not contain all required parameter.\n",
                kImageFn);
            return 1;
        }
        return setImages(img[KsMachine::SMP_MLOADER], img[KsMachine::SMP_CN_LOAD],
                         img[KsMachine::SMP_IO_LOAD], "LINUX_SMP mode.");
    }
    // Every other letter, such as "s", "d" or "v", and also an empty option, gets the machine's
    // default images.
    return setImages(img[KsMachine::MLOADER], img[KsMachine::CN_LOAD], img[KsMachine::IO_LOAD],
                     "HTC mode");
}
