/*
 * Checks that a 35-track disk image is consistent by giving each block at most one owner and
 * comparing the result with the BAM. The BAM block claims its place first, then the directory
 * sectors, then the chains of the live entries, and a block claimed twice is reported against its
 * first owner. The chain walkers stop at bad links and repeated blocks, so the blocks they return
 * can be used as indexes. Findings are collected as text, and safe mode files some of them as
 * repairable instead.
 */
#include "tools/checker/d64_check.h"

#include <bit>
#include <cstring>
#include <set>

namespace d64check {

namespace {

constexpr int kBamBlock = 357;  // 18/0
// Serves as the start of the first track's entry and as the size of each, so track t is at 4 * t.
constexpr int kBamWordOffset = 4;

// The block must exist on the disk: BlockNumber returns -1 otherwise, and the pointer would land
// outside the image. The walkers test Valid before calling this.
const uint8_t* BlockOf(const uint8_t* image, BlockAddr block) {
    return image + size_t(BlockNumber(block.track, block.sector)) * kBlockSize;
}

// An earlier live entry that this one repeats byte for byte in type, name
// and first block; null when there is none.
const Entry* ExactlyRepeated(const std::vector<Entry>& entries, const Entry& entry) {
    for (const Entry& earlier : entries) {
        // Entries come in index order, so the search can stop at the entry itself. Of three equal
        // entries, the second and third are both matched to the first.
        if (earlier.index >= entry.index) break;
        if (!earlier.live || earlier.type != entry.type || !(earlier.first == entry.first)) continue;
        // Compares the whole field, fill bytes included. The block count is not compared, so
        // entries differing only there still match.
        if (std::memcmp(earlier.name, entry.name, 16) == 0) return &earlier;
    }
    return nullptr;
}

}  // namespace

std::string Where(BlockAddr block) { return std::to_string(block.track) + "/" + std::to_string(block.sector); }

// A track that does not exist has 0 sectors, which makes BlockNumber reject every sector on it.
int SectorsOnTrack(int track) {
    if (track >= 1 && track <= 17) return 21;
    if (track >= 18 && track <= 24) return 19;
    if (track >= 25 && track <= 30) return 18;
    if (track >= 31 && track <= 35) return 17;
    return 0;
}

// Blocks count from 0 at 1/0. For 18/1 the 17 tracks before it add 17 * 21 = 357, giving 358.
// Returns -1 for a place the disk does not have.
int BlockNumber(int track, int sector) {
    if (sector < 0 || sector >= SectorsOnTrack(track)) return -1;
    int block = 0;
    for (int t = 1; t < track; ++t) block += SectorsOnTrack(t);
    return block + sector;
}

// The name ends at the first fill byte or at the field's width. Letter cases are swapped on the
// way, so 0x48 0x49 becomes "hi" and 0x68 becomes "H"; other bytes pass unchanged.
std::string NameText(const uint8_t* field, size_t width) {
    std::string name;
    for (size_t i = 0; i < width && field[i] != kFill; ++i) {
        uint8_t c = field[i];
        if (c >= 0x41 && c <= 0x5A) c = c - 0x41 + 'a';
        else if (c >= 0x61 && c <= 0x7A) c = c - 0x61 + 'A';
        name.push_back(static_cast<char>(c));
    }
    return name;
}

uint32_t BamWord(const uint8_t* image, int track) {
    const uint8_t* p = image + size_t(kBamBlock) * kBlockSize + kBamWordOffset * track;
    // The free count ends up in bits 24 to 31 and the three bitmap bytes below it, whatever the
    // byte order of the machine.
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Within a bitmap byte the lowest bit is the lowest sector. Sector 0 is bit 16 of the word; sector
// 10 is bit 2 of the second byte, so bit 10. Sectors must be below 24.
uint32_t SectorBit(int sector) {
    int byte = sector / 8;  // bitmap byte 0 is entry byte 1, the word's bits 16-23
    return uint32_t(1) << (sector % 8) << (8 * (2 - byte));
}

// For the 19 sectors of track 18 this gives 0xFFFF07: two full bytes and three bits of the last.
uint32_t ValidBits(int track) {
    uint32_t bits = 0;
    for (int s = 0; s < SectorsOnTrack(track); ++s) bits |= SectorBit(s);
    return bits;
}

// Returns the sectors reached before the chain ended or broke, each valid and listed once. A
// sector off track 18 is reported but still followed, so the entries behind it are examined too.
DirChain WalkDirectory(const uint8_t* image) {
    DirChain chain;
    BlockAddr at{kDirTrack, 1};
    std::set<BlockAddr> seen;
    for (;;) {
        if (!Valid(at)) {
            chain.problems.push_back("directory links to " + Where(at) + ", outside the disk");
            break;
        }
        if (!seen.insert(at).second) {
            chain.problems.push_back("directory chain loops back to " + Where(at));
            break;
        }
        // Tested after the loop check, so a chain of 18 sectors that links back is called a loop
        // and not too long.
        if (chain.sectors.size() == size_t(kMaxDirSectors)) {
            chain.problems.push_back("directory chain longer than 18 sectors");
            break;
        }
        if (at.track != kDirTrack) chain.problems.push_back("directory sector " + Where(at) + " is not on track 18");
        chain.sectors.push_back(at);
        const uint8_t* sector = BlockOf(image, at);
        if (sector[0] == 0) break;
        at = {sector[0], sector[1]};
    }
    return chain;
}

// Ends even on damaged links, because each round must add a block not seen before. When a problem
// is set, blocks still holds the part that was read, which lets the caller claim it.
FileChain WalkFile(const uint8_t* image, BlockAddr first) {
    FileChain chain;
    std::set<BlockAddr> seen;
    BlockAddr at = first;
    for (;;) {
        if (!Valid(at)) {
            chain.problem = "block " + Where(at) + " outside the disk";
            return chain;
        }
        if (!seen.insert(at).second) {
            chain.problem = "chain loops back to " + Where(at);
            return chain;
        }
        chain.blocks.push_back(at);
        const uint8_t* block = BlockOf(image, at);
        if (block[0] == 0) {
            if (block[1] == 0) chain.problem = "last block " + Where(at) + " has byte 1 = 0";
            return chain;
        }
        at = {block[0], block[1]};
    }
}

// Expects a chain that ended normally, as it takes byte 1 of the last block as a length.
std::vector<uint8_t> ChainBytes(const uint8_t* image, const FileChain& chain) {
    std::vector<uint8_t> data;
    for (size_t i = 0; i < chain.blocks.size(); ++i) {
        const uint8_t* block = BlockOf(image, chain.blocks[i]);
        // Byte 1 of the last block is the position of its last used byte, and data starts at byte
        // 2. So 0xFF means 254 bytes and 1 means none; 0 gives -1, which the next line skips.
        int bytes = i + 1 < chain.blocks.size() ? kDataPerBlock : block[1] - 1;
        if (bytes > 0) data.insert(data.end(), block + 2, block + 2 + bytes);
    }
    return data;
}

// Unused slots are returned as well, so that an index always tells the place on the disk. The name
// pointers lead into the image, which must outlive the entries.
std::vector<Entry> Entries(const uint8_t* image, const DirChain& chain) {
    std::vector<Entry> entries;
    for (size_t k = 0; k < chain.sectors.size(); ++k) {
        const uint8_t* sector = BlockOf(image, chain.sectors[k]);
        for (int e = 0; e < kEntriesPerSector; ++e) {
            const uint8_t* raw = sector + kEntrySize * e;
            Entry entry;
            entry.index = int(k) * kEntriesPerSector + e;
            entry.type = raw[2];
            entry.first = {raw[3], raw[4]};
            entry.name = raw + 5;
            // The count is stored low byte first: bytes 3 and 1 mean 259 blocks.
            entry.blocks = raw[30] | raw[31] << 8;
            entry.live = (raw[2] & 7) != 0 && raw[5] != kFill;
            entries.push_back(entry);
        }
    }
    return entries;
}

Report Check(const std::vector<uint8_t>& bytes, Mode mode) {
    Report report;
    // Everything after this reads the image at fixed places without checking its length.
    if (bytes.size() != kImageSize) {
        report.problems.push_back("image is " + std::to_string(bytes.size()) + " bytes, not 174848");
        return report;
    }
    const uint8_t* image = bytes.data();
    auto problem = [&](const std::string& text) { report.problems.push_back(text); };

    // Who owns each block: the BAM, the directory, or a file entry.
    std::vector<std::string> owner(kBlocks);
    // Claimed before the directory, so that a directory link to 18/0 shows up as a conflict.
    owner[kBamBlock] = "the BAM";

    DirChain dir = WalkDirectory(image);
    for (const std::string& text : dir.problems) problem(text);
    for (BlockAddr sector : dir.sectors) {
        int block = BlockNumber(sector.track, sector.sector);
        if (!owner[block].empty()) problem("directory sector " + Where(sector) + " is also " + owner[block]);
        else owner[block] = "a directory sector";
    }

    const bool safe = mode == Mode::kSafe;
    std::vector<Entry> entries = Entries(image, dir);
    for (const Entry& entry : entries) {
        if (!entry.live) continue;
        std::string label = "entry " + std::to_string(entry.index) + " \"" + NameText(entry.name) + "\"";
        if (safe) {
            // A repeated entry is skipped before its chain is walked; otherwise each of its blocks
            // would be reported as belonging to two files.
            const Entry* original = ExactlyRepeated(entries, entry);
            if (original) {
                report.repairable.push_back(label + " repeats entry " + std::to_string(original->index));
                continue;
            }
        }
        FileChain chain = WalkFile(image, entry.first);
        if (!chain.problem.empty()) problem(label + ": " + chain.problem);
        for (BlockAddr block : chain.blocks) {
            int number = BlockNumber(block.track, block.sector);
            // The first owner stays, so later conflicts on this block name it as well.
            if (!owner[number].empty()) problem(label + ": block " + Where(block) + " is also in " + owner[number]);
            else owner[number] = label;
        }
        // A broken chain has no reliable length and has been reported already, so its count is not
        // compared.
        if (chain.problem.empty() && int(chain.blocks.size()) != entry.blocks) {
            std::string text = label + ": block count " + std::to_string(entry.blocks) + " but the chain has " +
                               std::to_string(chain.blocks.size()) + " blocks";
            if (safe) report.repairable.push_back(text);
            else problem(text);
        }
    }

    for (int t = 1; t <= kTracks; ++t) {
        uint32_t word = BamWord(image, t);
        uint32_t bits = word & 0xFFFFFF;
        std::string track = "track " + std::to_string(t);
        if (bits & ~ValidBits(t)) problem(track + ": bits set for sectors it does not have");
        int count = int(word >> 24);
        // Bits for sectors that do not exist are left out, having been reported above, so they do
        // not distort the count.
        int set = std::popcount(bits & ValidBits(t));
        if (count != set)
            problem(track + ": free count " + std::to_string(count) + " but " + std::to_string(set) + " free bits");
        for (int s = 0; s < SectorsOnTrack(t); ++s) {
            const std::string& who = owner[BlockNumber(t, s)];
            // A set bit means free. An owned block marked free is a problem, since new data could
            // overwrite it; a block marked used without an owner is only counted.
            bool free = bits & SectorBit(s);
            if (free && !who.empty()) problem("block " + Where({t, s}) + " of " + who + " is marked free");
            if (!free && who.empty()) ++report.unowned;
        }
    }
    return report;
}

}  // namespace d64check
