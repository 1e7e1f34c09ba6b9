// The tool's one model of what a disk holds: the directory walked as the
// handler walks it, each entry's structure (its chain, a relative file's
// side sectors, a GEOS file's info block and VLIR records), which entries
// share one chain on purpose (aliases) or repeat another exactly, which
// blocks could not be read, and who owns each block. check, validate, the
// write guard, ls -l and extract all judge the disk from it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "disk/disk_io.h"
#include "disk/session.h"

namespace cli {

// Owners of a block other than an entry (entries own with their index).
constexpr int kOwnerNone = -1;
constexpr int kOwnerBam = -2;
constexpr int kOwnerDirectory = -3;
constexpr int kOwnerBorder = -4;    // a GEOS disk's border block
constexpr int kOwnerPresumed = -5;  // marked used, past a chain that could not be read

// How an entry's data is laid out.
enum class Structure { kPlain, kRelative, kGeosSequential, kGeosVlir };

struct ModelEntry {
    int index = 0;            // slot in directory order (border slots from 144)
    uint8_t raw[32] = {};     // the slot as the disk holds it
    uint8_t type = 0;
    int track = 0, sector = 0;  // first block
    int blocks = 0;           // the entry's own count
    bool owns = false;        // a kind other than DEL: it owns its blocks
    bool live = false;        // one the handler lists too: it has a name
    bool onBorder = false;    // in the GEOS border block, not the directory
    Structure structure = Structure::kPlain;
    std::vector<int> owned;   // the blocks the entry owns and no earlier one, by number
    int ownedCount = 0;       // blocks it owns, shared ones included
    std::string damage;       // "" or where its chain loops or leaves the disk
    bool crossLinked = false; // a chain of it runs into another structure's block
    std::string crossNote;    // where and into what, when crossLinked
    int unreadableAt = -1;    // the first block of it that could not be read
    int aliasOf = -1;         // shares its whole chain with this earlier entry
    int duplicateOf = -1;     // repeats this earlier entry exactly
    std::string NameBytes() const;  // up to the 0xA0 that ends them
    std::string Label() const;  // entry 3 "name"
    bool Unknown() const { return unreadableAt >= 0; }
};

struct DiskModel {
    std::vector<uint8_t> image;     // 683 blocks; unreadable ones are zeros
    std::vector<bool> unreadable;   // per block
    std::vector<int> dirSectors;    // block numbers of the directory chain, in order
    std::string dirEnd;             // "" for a chain that ends well, else how it ends
    bool dirLoops = false;          // the chain links back to a sector it read
    bool dirUnreadable = false;     // it ends at a sector that cannot be read
    bool dirBroken = false;         // it breaks off: unreadable, off the disk, too long
    bool dosDisk = true;            // a 1541 DOS disk (a BAM, DOS version 'A')
    std::string notDos;             // why not
    bool geosDisk = false;          // the BAM says "GEOS format"
    std::vector<ModelEntry> entries;
    std::vector<int> owner;         // per block; see kOwner...
    // Damage a write would spread (cross-links, broken chains, a looping
    // or unreadable directory, owned blocks marked free), one line each.
    std::vector<std::string> damage;
    std::vector<int> freeMarked;    // owned blocks the BAM marks free: damage too
    // What an interrupted writer leaves and validate mends (a block count
    // behind its chain, an exact duplicate entry), one line each.
    std::vector<std::string> repairable;
    // What check also reports but a write does not spread (a free count
    // that disagrees with its bits, a directory sector off track 18).
    std::vector<std::string> oddities;
    int unowned = 0;                // used blocks nothing owns

    const ModelEntry* Entry(int index) const;
    // The entry whose structure an alias or duplicate shares; the entry
    // itself for any other.
    const ModelEntry& Source(const ModelEntry& entry) const;
    bool MarkedFree(int block) const;
    bool Damaged() const { return !damage.empty() || !freeMarked.empty(); }
    std::string OwnerText(int block) const;
};

// Builds the model from the disk's bytes; unreadable (per block, may be
// empty) names the blocks that could not be read.
DiskModel BuildDiskModel(std::vector<uint8_t> image, std::vector<bool> unreadable);

// Reads the disk through "$d64" after writing pending changes back, asking
// nobody about a block that cannot be read: the read goes on after it (a
// fresh handler, as the one that met it gives up on later blocks), and the
// block is marked unreadable.
DiskResult ReadDiskModel(Session& session, DiskModel* model);

// The entry's blocks as one file's data (a plain chain; a VLIR file's
// records one after another), "" or why not.
std::string EntryData(const DiskModel& model, const ModelEntry& entry, std::vector<uint8_t>* data);

// The bytes of the entry's chain up to the first block that cannot be read
// or the point where it breaks (all of it for a sound chain).
std::vector<uint8_t> ReadableData(const DiskModel& model, const ModelEntry& entry);

// The blocks of the entry's chain from its first block, in chain order.
std::vector<int> DataChain(const DiskModel& model, const ModelEntry& entry);

// Block number of track/sector (-1 off the disk), and back.
int BlockOf(int track, int sector);
std::string BlockText(int block);

}  // namespace cli
