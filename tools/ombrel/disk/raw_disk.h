// What the handler's packets do not tell, read and written through "$d64":
// each directory slot's type byte (file kind, locked and closed bits), the
// disk ID, and the data of files that no name reaches (a later entry whose
// name equals an earlier one's: a name always reaches the first).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "disk/disk_io.h"
#include "disk/session.h"

namespace cli {

// Type byte bits.
constexpr uint8_t kTypeKind = 0x0F;
constexpr uint8_t kTypeLocked = 0x40;
constexpr uint8_t kTypeClosed = 0x80;
constexpr uint8_t kKindSeq = 1, kKindPrg = 2, kKindUsr = 3;

struct RawDisk {
    // At the offsets of "$d64", as far as the directory reaches (the whole
    // disk once RawFileData read a file); only the blocks read are filled.
    std::vector<uint8_t> image;
    std::vector<RawEntry> entries;  // every slot of the directory chain
    const RawEntry* Entry(int index) const;
};

// Reads the BAM and the directory sectors through "$d64" after writing
// pending changes back, so the slots on the disk are the handler's table.
DiskResult ReadRawDisk(Session& session, RawDisk* disk);

// The data of the file whose entry is at index, its chain read through
// "$d64"; a message when the chain breaks or the slot holds no file.
DiskResult RawFileData(Session& session, RawDisk* disk, int index, std::vector<uint8_t>* data);

// Writes bytes at offset into "$d64", then starts a fresh handler so that
// the one serving the disk does not write its older table over them. The
// caller has written pending changes back first (ReadRawDisk does).
DiskResult PatchDisk(Session& session, SIPTR offset, const std::vector<uint8_t>& bytes);

// Writes the blocks in which after differs from before into "$d64" (the
// BAM last), then starts a fresh handler, as PatchDisk does. *written gets
// the number of blocks written.
DiskResult WriteChangedBlocks(Session& session, const std::vector<uint8_t>& before,
                              const std::vector<uint8_t>& after, size_t* written);

// Stores a new type byte for the slot at index; nothing when it is already so.
DiskResult SetEntryType(Session& session, const RawDisk& disk, int index, uint8_t type);

// The slot that a name reaches: the first file the directory walk lists
// under that name (compared without regard to case); -1 if none, as for
// "$", "$d64" and "$opt", which always reach the special files.
int IndexNamed(host::DosClient& dos, const std::string& dosName);

// For each listed file, 1 when its name reaches it, else 2, 3, ... for the
// second, third file of that name (compared without regard to case). Files
// named "$", "$d64" or "$opt" start at 2: the special file has the name.
std::vector<int> NameOrdinals(const std::vector<DiskEntry>& entries);
// The name a file is shown and written under: its own, or NAME~2, NAME~3
// for the later files of a name ('~' is in no name the disk gives back).
std::string OrdinalName(const std::string& name, int ordinal);

// "PRG", "SEQ", ...: the three letters the "$" listing shows for a type byte.
std::string TypeLetters(uint8_t type);

// "" or why id cannot be a disk ID; *field gets its two bytes on the disk.
std::string CheckDiskId(const std::string& dosId, std::vector<uint8_t>* field);
// The disk ID from the BAM, as the handler converts names.
DiskResult ReadDiskId(Session& session, std::string* id);
// Stores the disk ID in the BAM (after writing pending changes back).
DiskResult SetDiskId(Session& session, const std::vector<uint8_t>& field);

}  // namespace cli
