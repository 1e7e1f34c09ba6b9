// Whole-file transfers and directory walks through DOS packets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/client.h"

namespace cli {

// The result of a disk operation: 0 or a DOS error number, or, for a
// transfer that stopped short without one, a message.
struct DiskResult {
    LONG error = 0;
    std::string message;
    bool ok() const { return error == 0 && message.empty(); }
};

struct DiskEntry {
    int index = 0;  // the slot in the directory
    std::string name;
    LONG size = 0;
    LONG blocks = 0;
};

// The volume's files in directory order.
DiskResult ListDirectory(host::DosClient& dos, std::vector<DiskEntry>* entries);

// The volume's name (the root's name).
DiskResult VolumeName(host::DosClient& dos, std::string* name);

// Reads a whole file (or special file). A read that ends before the size
// the file was examined with is a failure. *name gets the file's name as
// the disk has it, when given.
DiskResult ReadDiskFile(host::DosClient& dos, const std::string& path, std::vector<uint8_t>* data,
                        std::string* name = nullptr);

// Reads length bytes from offset of a file.
DiskResult ReadDiskRange(host::DosClient& dos, const std::string& path, SIPTR offset, SIPTR length,
                         std::vector<uint8_t>* data);

// Writes data as the file's new contents: ACTION_FINDOUTPUT creates or
// truncates the file (and leaves "$d64" its size). *written gets the bytes
// that reached the disk, *opened whether the file was opened (and so
// exists); on failure what was written stays there.
DiskResult WriteDiskFile(host::DosClient& dos, const std::string& path, LONG openAction,
                         const std::vector<uint8_t>& data, size_t* written, bool* opened);

}  // namespace cli
