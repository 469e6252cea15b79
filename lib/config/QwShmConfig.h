// The configuration segment of a machine: a System V shared-memory segment
// in which the configurator publishes the configuration, and a semaphore set
// of the same key that locks it while it is written.
//
// Layout: a header (magic, version, a generation count that is odd while the
// segment is written, the directory of buffers as kind, offset and length),
// then the buffers: the source data (kind 0: which files the configuration
// was read from and how they looked) and the stanza buffers of
// config/ConfigBuffers.h. A segment's mode is 0700 until the configuration
// is in place and 0744 once it is published; removal sets 0700 first.
//
// Readers never lock the semaphore: they wait until it is free (which needs
// only read permission), copy the buffers and take them only when the
// generation did not move while they copied and the segment is published.
//
// Anyone may make a segment or a semaphore set under any key. So both are
// made exclusively, and one that exists is used (waited on, read, removed)
// only when its owner and its creator are root or the daemons' user; any
// other is passed over at once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "config/ConfigBuffers.h"

// What the configuration in a segment was read from.
struct ConfigSourceData {
    struct File {
        std::string path;
        int64_t mtime = 0;  // nanoseconds
        int64_t size = -1;  // -1: the file did not exist
    };
    int source = 0;  // the master configuration file's source bit
    std::string configFile;
    std::string adminFile;
    std::vector<File> files;  // the master configuration file, then the files read
    // Read from the configuration database: its change count when it was read.
    std::string databaseChange;

    // The status of a file as it is now.
    static File statusOf(const std::string& path);
    // Whether every file still looks as it did (for a configuration of the
    // database: the master configuration file; the database's change count
    // is the configurator's to compare).
    bool isUpToDate() const;
    bool encode(config_buffer::Buffer& out) const;
    bool decode(const char* bytes, int size);
};

class QwShmConfig {
  public:
    enum AttachType { REMOVE = 0, PUBLISH = 1, READ = 2 };
    static constexpr int kSourceDataKind = 0;
    static constexpr int kMaxEntries = 16;
    static constexpr int kPublishedMode = 0744;
    static constexpr int kUnpublishedMode = 0700;

    // daemonsUser: the user besides root whose segments and semaphore sets
    // are trusted (QuernUserid of the master configuration file; 0: root only).
    QwShmConfig(int key, AttachType type, uid_t daemonsUser = 0);
    ~QwShmConfig();  // detaches and unlocks
    QwShmConfig(const QwShmConfig&) = delete;
    QwShmConfig& operator=(const QwShmConfig&) = delete;

    // The candidate keys a machine's configuration segment may have, for
    // counter 1 to 254.
    static int generateShmKey(int counter);

    int key() const { return key_; }
    int shmId() const { return shmId_; }

    // The writer's lock (PUBLISH and REMOVE): waits up to 30 s for the
    // semaphore, creating the set for PUBLISH. False with *why, at once for
    // a set somebody else made or owns.
    bool lock(std::string* why);
    // Whether lock() made the semaphore set (it had none).
    bool madeSemaphore() const { return madeSem_; }
    // Removes the set lock() made (a key given up).
    void removeMadeSemaphore();
    void unlock();
    // PUBLISH attaches the key's segment, creating an unpublished one when
    // there is none; REMOVE and READ attach an existing one (READ read-only).
    bool attachShm(std::string* why);
    void detachShm();
    bool attached() const { return base_ != nullptr; }
    // Whether the attached segment is a configuration segment of this system:
    // owned and made by root or the daemons' user, with the header's magic
    // (written when the segment is made) and version.
    bool verifyShm(std::string* why = nullptr) const;
    // Whether an IPC object of this owner and creator may be used; false
    // with *why naming both otherwise.
    bool trusts(uid_t owner, uid_t creator, const char* what, std::string* why) const;
    // Whether a check found the key's segment or semaphore set to be
    // somebody else's (or no segment of this system).
    bool foreign() const { return foreign_; }
    // The permission bits, -1 when they cannot be read.
    int getShmPerm() const;
    bool setShmMode(int mode);
    // How often the attached segment was written (odd while it is); 0 when
    // not attached.
    uint64_t generation() const;
    // The number of processes attached, -1 when it cannot be read.
    int attachCount() const;

    // Publishing, under the lock: updateConfigSourceData makes room for the
    // source data and buffers of the given total size (recreating the
    // segment when it is too small), marks it unpublished and being written
    // and writes the source data; writeBuffer appends one buffer; finish
    // closes the writing, and setShmMode(0744) publishes.
    bool updateConfigSourceData(const config_buffer::Buffer& source, size_t bufferBytes,
                                std::string* why);
    bool writeBuffer(const config_buffer::Buffer& buffer, int kind, std::string* why);
    void finish();

    // Reading: the published segment's buffers by kind, copied out.
    struct Copy {
        ConfigSourceData source;
        std::vector<std::pair<int, std::string>> buffers;
    };
    bool read(Copy& out, std::string* why);

  private:
    struct Header;
    Header* header() const { return static_cast<Header*>(base_); }
    bool create(size_t bytes, std::string* why);

    int key_;
    AttachType type_;
    uid_t daemonsUser_;
    bool madeSem_ = false;
    mutable bool foreign_ = false;
    int shmId_ = -1;
    int semId_ = -1;
    bool locked_ = false;
    void* base_ = nullptr;
    size_t size_ = 0;
    size_t cursor_ = 0;
};
