// Helpers for the packet tests: a fixture over the real handler with
// short-hands for the packets the tests send again and again.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/client.h"
#include "platform/dos.h"
#include "tests/support/d64_image.h"
#include "tests/support/handler_fixture.h"
#include "volume/volume.h"

namespace packettest {

// Bytes that differ from block to block and position to position, so that
// a block read from the wrong place shows.
std::vector<uint8_t> Pattern(size_t length, uint8_t seed = 1);

// A FileInfoBlock from the client's aligned allocator, freed at the end.
using Fib = host::ScopedFib;

inline const FileLock* LockAt(BPTR lock) { return static_cast<const FileLock*>(BADDR(lock)); }
// The record behind an open file handle (the handler's own memory; read it
// only between packets).
inline const ombrel::FileState* StateOf(const FileHandle* fh) {
    return reinterpret_cast<const ombrel::FileState*>(fh->fh_Arg1);
}
inline int BlockOf(int track, int sector) { return testkit::BlockNumber(track, sector); }
const uint8_t* BlockIn(const std::vector<uint8_t>& image, int track, int sector);
// The names of the live entries of an image, in directory order.
std::vector<std::string> DiskNames(const std::vector<uint8_t>& image);

class PacketTest : public testkit::HandlerTest {
protected:
    // Insert the image and start the handler on it.
    void StartOn(const std::vector<uint8_t>& image, bool readOnly = false);
    host::DosClient& dos() { return client(); }

    // Create (or replace) a file through the handler and close it.
    void WriteWhole(const std::string& name, const std::vector<uint8_t>& data, size_t chunk = 0);
    // Everything ACTION_READ gives for the file, in reads of chunk bytes.
    std::vector<uint8_t> ReadWhole(const std::string& name, size_t chunk = 4096);
    // The live names of an ACTION_EXAMINE_OBJECT / ACTION_EXAMINE_NEXT walk.
    std::vector<std::string> Walk();
    // The name the root of the mounted volume reports.
    std::string VolumeName();
    // Blocks in use as ACTION_INFO reports them.
    long UsedBlocks();
    // Let the write-back delay pass and return once the allocation map has
    // been written (a round trip alone can be served before the timer).
    void WriteBackNow();
    // id_DiskType of ACTION_DISK_INFO.
    LONG DiskType();
    // Take the disk out and put another in; returns once the handler has
    // followed the change.
    void SwapDisk(const std::vector<uint8_t>& next);
    host::PacketResult Packet(LONG action, SIPTR arg1 = 0, SIPTR arg2 = 0, SIPTR arg3 = 0, SIPTR arg4 = 0) {
        return dos().Send(action, arg1, arg2, arg3, arg4);
    }
};

}  // namespace packettest
