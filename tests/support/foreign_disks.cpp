/*
 * Makes test disk images in two ways: by running real command-line tools in a temporary folder,
 * and by writing blocks, links and entries straight into a blank image. Tool images come back
 * through RunDiskTool, which throws unless the command succeeds and leaves a file of exactly the
 * image size. GeosDisk works on an ImageBuilder and marks its blocks used step by step, because
 * bytes written through Block() do not update the BAM.
 */
#include "tests/support/foreign_disks.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <stdlib.h>

#include "format/format.h"
#include "tests/support/d64_image.h"

namespace testkit {

namespace {

// Linked blocks holding pattern bytes, marked used; the last one holds 10 bytes.
void Chain(ImageBuilder& disk, const std::vector<BlockAddr>& blocks) {
    for (size_t i = 0; i < blocks.size(); ++i) {
        uint8_t* block = disk.Block(blocks[i].track, blocks[i].sector);
        std::memset(block, 0x5A, kBlockSize);
        if (i + 1 < blocks.size()) {
            // The link goes in after the fill, which has just overwritten bytes 0 and 1 as well.
            block[0] = uint8_t(blocks[i + 1].track);
            block[1] = uint8_t(blocks[i + 1].sector);
        } else {
            block[0] = 0;
            // In a last block, byte 1 is the index of the last used byte: 11 means bytes 2 to 11,
            // ten bytes.
            block[1] = 11;
        }
        disk.MarkUsed(blocks[i].track, blocks[i].sector);
    }
}

void InfoBlock(ImageBuilder& disk, int track, int sector, uint8_t structure) {
    uint8_t* block = disk.Block(track, sector);
    std::memset(block, 0, kBlockSize);
    const uint8_t start[] = {0x00, 0xFF, 0x03, 0x15, 0xBF};
    std::memcpy(block, start, sizeof start);
    // Must agree with the structure byte the file's directory entry carries at 0x17; GeosDisk
    // passes the same value to both.
    block[0x46] = structure;
    disk.MarkUsed(track, sector);
}

// The 30 bytes of a GEOS entry from its type byte on, at `slot`.
void GeosEntry(uint8_t* slot, uint8_t type, BlockAddr first, BlockAddr info, uint8_t structure, uint8_t geostype,
               int blocks, const char* name) {
    // Bytes 0-1 stay as they are, because in the first slot of a sector they are the sector's
    // link; GeosDisk sets the border block's link before it calls this.
    std::memset(slot + 2, 0, kEntrySize - 2);
    slot[ombrel::kEntryType] = type;
    slot[ombrel::kEntryTrack] = uint8_t(first.track);
    slot[ombrel::kEntrySector] = uint8_t(first.sector);
    std::vector<uint8_t> field = ToPetscii(name);
    std::memcpy(slot + ombrel::kEntryName, field.data(), ombrel::kNameLength);
    slot[0x15] = uint8_t(info.track);
    slot[0x16] = uint8_t(info.sector);
    slot[0x17] = structure;
    slot[0x18] = geostype;
    slot[ombrel::kEntryBlocks] = uint8_t(blocks);
    slot[ombrel::kEntryBlocks + 1] = 0;
}

}  // namespace

std::vector<uint8_t> RunDiskTool(const std::string& script) {
    char folder[] = "/tmp/disktool-XXXXXX";
    if (!mkdtemp(folder)) throw std::runtime_error("no temporary folder");
    // The parentheses make the redirection cover the whole script, and the && keeps it from
    // running outside the folder if cd fails.
    std::string command = "cd " + std::string(folder) + " && (" + script + ") >/dev/null 2>&1";
    int status = std::system(command.c_str());
    std::ifstream in(std::string(folder) + "/disk.d64", std::ios::binary);
    // A missing file reads as an empty vector, which the size check below turns into an exception.
    std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The folder goes before the result is judged, so a failed tool leaves nothing behind either.
    std::system(("rm -rf " + std::string(folder)).c_str());
    if (status != 0 || image.size() != size_t(kImageSize)) throw std::runtime_error("tool failed: " + script);
    return image;
}

std::vector<uint8_t> RelFromCbmconvert() {
    // The header is 8 + 16 + 1 + 1 = 26 bytes, the last being the record length 20. The 6000 data
    // bytes after it make 300 records and, at 254 bytes a block, 24 blocks.
    return RunDiskTool(
        "cc1541 -n test -i yy disk.d64 && "
        "python3 -c \"h=b'C64File\\0'+b'records'+b'\\0'*9+b'\\0'+bytes([20]); "
        "open('records.r00','wb').write(h+bytes((i*7)&255 for i in range(6000)))\" && "
        "cbmconvert -D4 disk.d64 -p records.r00");
}

std::vector<uint8_t> LoopFilesFromCc1541() {
    // The contents are random and differ on each run, so a test cannot compare them with fixed
    // bytes.
    return RunDiskTool(
        "head -c 1000 /dev/urandom > one.prg && head -c 300 /dev/urandom > two.prg && "
        "cc1541 -n test -i yy -f one -w one.prg -f two -w two.prg -f alias -l one disk.d64");
}

std::vector<uint8_t> GeosDisk(bool signature) {
    ImageBuilder disk;
    InfoBlock(disk, 1, 0, 1);
    uint8_t* index = disk.Block(1, 1);
    std::memset(index, 0, kBlockSize);
    // After the block's own 0x00 0xFF come two bytes per record: 1/2 starts record 0, 0x00 0xFF
    // stands for the empty record 1, 1/4 starts record 2, and 0x00 0x00 ends the list.
    const uint8_t pairs[] = {0x00, 0xFF, 1, 2, 0x00, 0xFF, 1, 4, 0x00, 0x00};
    std::memcpy(index, pairs, sizeof pairs);
    disk.MarkUsed(1, 1);
    Chain(disk, {{1, 2}, {1, 3}});
    Chain(disk, {{1, 4}});
    uint8_t entry[kEntrySize] = {};
    GeosEntry(entry, 0x83, {1, 1}, {1, 0}, 1, 6, 5, "app");
    disk.SetEntry(0, std::vector<uint8_t>(entry, entry + kEntrySize));
    if (signature) {
        uint8_t* bamblock = disk.Block(18, 0);
        std::memcpy(bamblock + 0xAD, "GEOS format V1.0", 16);
        bamblock[0xAB] = 19;
        bamblock[0xAC] = 0;
        uint8_t* border = disk.Block(19, 0);
        std::memset(border, 0, kBlockSize);
        border[1] = 0xFF;
        disk.MarkUsed(19, 0);
        InfoBlock(disk, 2, 2, 0);
        Chain(disk, {{2, 0}, {2, 1}});
        // The border block is not in the directory chain, so SetEntry cannot reach it and the
        // entry is written directly into its first slot. The count 3 is two data blocks plus the
        // info block.
        GeosEntry(border, 0x81, {2, 0}, {2, 2}, 0, 5, 3, "note");
    }
    return disk.image();
}

}  // namespace testkit
