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
// The same for a file whose size is known already (from a directory walk):
// an open, one read and a close.
DiskResult ReadDiskFileOfSize(host::DosClient& dos, const std::string& path, LONG size,
                              std::vector<uint8_t>* data);
// Reads a file of unknown size up to its end, in requests of 64 KiB: for the
// "$" text, which one request holds. The end is where a read gives less
// than it was asked for.
DiskResult ReadDiskFileToEnd(host::DosClient& dos, const std::string& path, std::vector<uint8_t>* data);

// The size and block count the handler gives a file.
DiskResult ExamineDiskFile(host::DosClient& dos, const std::string& path, LONG* size, LONG* blocks);

// Reads length bytes from offset of a file.
DiskResult ReadDiskRange(host::DosClient& dos, const std::string& path, SIPTR offset, SIPTR length,
                         std::vector<uint8_t>* data);
// The same into out (room for length bytes), with no copy of its own: *got
// gets the bytes read, also when the read ends early.
DiskResult ReadDiskRange(host::DosClient& dos, const std::string& path, SIPTR offset, SIPTR length,
                         uint8_t* out, SIPTR* got);

// Writes data as the file's new contents: ACTION_FINDOUTPUT creates or
// truncates the file (and leaves "$d64" its size). *written gets the bytes
// that reached the disk, *opened whether the file was opened (and so
// exists); on failure what was written stays there.
DiskResult WriteDiskFile(host::DosClient& dos, const std::string& path, LONG openAction,
                         const std::vector<uint8_t>& data, size_t* written, bool* opened);

// ---- The directory as the disk holds it ----------------------------------------------
// The handler shows neither an entry's type byte nor its first block; the
// lock bit and the entries that are not files are read from the directory
// sectors through "$d64". They show the directory as last written back:
// callers flush pending changes first where that matters.

struct RawEntry {
    int index = 0;  // slot in directory order
    UBYTE type = 0;
    int track = 0;  // first block
    int sector = 0;
    std::string name;  // as the handler reads it (copy64name)
    std::string petscii;  // the name's own bytes, up to the first 0xA0
    int blocks = 0;    // the entry's own count
    SIPTR offset = 0;  // of the slot's 32 bytes in "$d64", where the reader knows it
    // What the handler counts as a file (the others are passed over).
    bool IsFile() const;
    bool Locked() const { return (type & 0x40) != 0; }
    // Shown in the listing but no file: DEL-type entries, often directory
    // art (separator lines, logos); compacting drops them.
    bool ListedNonFile() const { return type != 0 && (type & 7) == 0; }
};

// A 16-byte name field's bytes up to its first 0xA0.
std::string PetsciiName(const uint8_t* field);

// The directory chain from 18/1 by the rules the handler and the disk
// model walk it (format/ownership.h): *sectors gets its block numbers, and
// *image those sectors' bytes at their places, the image growing (with
// zeros) as far as the last of them. A sector that cannot be read fails
// the walk.
DiskResult WalkRawDirectory(host::DosClient& dos, std::vector<int>* sectors, std::vector<uint8_t>* image);

// Every slot of the directory chain, as WalkRawDirectory reads it.
DiskResult ReadRawDirectory(host::DosClient& dos, std::vector<RawEntry>* entries);

// One block of the disk through "$d64".
DiskResult ReadRawBlock(host::DosClient& dos, int track, int sector, std::vector<uint8_t>* block);

// The object key name resolves to: first track * 256 + sector for a file.
// A name that is not found gives error 205.
DiskResult FileKey(host::DosClient& dos, const std::string& name, LONG* key);

// The slot of the file with the given key; when two files share a first
// block, the one named name. NULL when there is none.
const RawEntry* EntryWithKey(const std::vector<RawEntry>& entries, LONG key, const std::string& name);

// "track/sector" of a block address.
std::string TsText(int track, int sector);

}  // namespace cli
