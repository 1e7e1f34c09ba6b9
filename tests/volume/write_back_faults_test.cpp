// The write-back leaves out sectors the disk already holds: whatever mix of
// refused writes, disk changes and table changes came before, a write-back
// that reports nothing owed leaves the disk holding the table and the BAM
// exactly.
#include <cstring>
#include <random>

#include "blockstore/blockstore.h"
#include "host/disk_device.h"
#include "process/process.h"
#include "tests/support/d64_image.h"
#include "tests/volume/volume_env.h"

namespace volumetest {
namespace {

using namespace ombrel;

class WriteBackFaultsTest : public VolumeTest {
protected:
    // The disk holds every sector of the table along the chain, and the BAM
    // the handler has in memory.
    void ExpectDiskHoldsTable(const std::string& when) {
        std::vector<uint8_t> disk = Disk();
        std::vector<int> chain = DirChain(disk);
        ASSERT_GE(LONG(chain.size()) * 8, dirsize) << when;
        for (size_t k = 0; k < chain.size(); ++k) {
            EXPECT_EQ(std::memcmp(BlockOf(disk, 18, chain[k]), DirEntry(int(k) * 8), 256), 0)
                << when << ": sector 18/" << chain[k] << " (" << k << " of the chain)";
        }
        EXPECT_EQ(std::memcmp(BlockOf(disk, 18, 0), bam, 256), 0) << when << ": the BAM";
    }
};

// Table changes, blocks taken and freed, refused writes of track 18, and
// the same disk taken out and put back, in a seeded random order; after
// each write-back that owes nothing the disk must be the table.
TEST_F(WriteBackFaultsTest, AWriteBackThatOwesNothingLeftTheTableOnTheDisk) {
    host::DiskDrive& drive = host::Drive(0);
    for (unsigned seed = 1; seed <= 40; ++seed) {
        drive.ClearFaults();
        Insert(DiskWithFiles(int(seed % 30), "faults"));
        std::mt19937 random(seed);
        int checked = 0;
        for (int step = 0; step < 120; ++step) {
            const std::string when = "seed " + std::to_string(seed) + " step " + std::to_string(step);
            switch (random() % 9) {
                case 0:
                case 1: {  // a rename in memory
                    if (dirsize == 0) break;
                    UBYTE* entry = DirEntry(int(random() % unsigned(dirsize)));
                    if ((entry[kEntryType] & 7) == 0) break;
                    entry[kEntryName + random() % 3] = UBYTE('A' + random() % 26);
                    StartUDSTimer();
                    break;
                }
                case 2: {  // a deletion, its block given back
                    if (dirsize == 0) break;
                    UBYTE* entry = DirEntry(int(random() % unsigned(dirsize)));
                    if ((entry[kEntryType] & 7) == 0) break;
                    entry[kEntryType] = 0;
                    FreeBlock(entry[kEntryTrack], entry[kEntryTrack + 1]);
                    StartUDSTimer();
                    break;
                }
                case 3: {  // a new entry with a block of its own
                    if (dirsize >= 140) break;
                    UBYTE track = UBYTE(1 + random() % 35);
                    UWORD block = AllocBlock(track == kDirTrack ? 17 : track, 0);
                    if (!block) break;
                    UBYTE* entry = DirEntry(dirsize++);
                    std::memset(entry + kEntryType, 0, kEntrySize - kEntryType);
                    entry[kEntryType] = 0x82;
                    entry[kEntryTrack] = UBYTE(block >> 8);
                    entry[kEntryTrack + 1] = UBYTE(block);
                    std::memset(entry + kEntryName, 0xA0, kNameLength);
                    entry[kEntryName] = UBYTE('n');
                    entry[kEntryName + 1] = UBYTE('0' + step / 10 % 10);
                    entry[kEntryName + 2] = UBYTE('0' + step % 10);
                    StartUDSTimer();
                    break;
                }
                case 4:  // a refused write of the BAM or a directory sector
                    drive.FailWrites(kBamBlockNumber + long(random() % 19), long(1 + random() % 25));
                    break;
                case 5:
                    drive.ClearFaults();
                    break;
                case 6:  // the same disk out and back in
                    if (random() % 4 == 0) {
                        FlushDiskStructure();
                        Insert(Disk());
                    }
                    break;
                default:
                    if (random() % 2) {
                        FlushDiskStructure();
                    } else {
                        Advance(kSecond);
                    }
                    if (!WriteBackOwed() && !mediumlost && !(UDStimer && !IExec->CheckIO(&UDStimer->tr_node))) {
                        ExpectDiskHoldsTable(when);
                        ++checked;
                    }
                    break;
            }
            if (HasFailure()) return;
        }
        drive.ClearFaults();
        FlushDiskStructure();
        if (!WriteBackOwed() && !mediumlost) ExpectDiskHoldsTable("seed " + std::to_string(seed) + " at the end");
        if (HasFailure()) return;
        EXPECT_GT(checked, 0) << "seed " << seed;
    }
}

}  // namespace
}  // namespace volumetest
