// A delete or a truncation on disks whose entries share blocks or own more
// than their chain, with device read or write number n failing: whatever
// the handler answers, the blocks the other entries own keep their bytes
// and stay used, through a file that fills the disk once faults stop.
#include <set>

#include "host/disk_device.h"
#include "host/requester.h"
#include "tests/reliability/sweep_kit.h"
#include "tests/support/d64_image.h"
#include "tests/support/foreign_disks.h"

namespace sweep {
namespace {

using Image = std::vector<uint8_t>;
using testkit::BlockAddr;

struct Case {
    const char* name;
    Image image;
    std::function<void(host::DosClient&)> step;
    std::vector<BlockAddr> kept;  // blocks another entry owns
};

std::vector<BlockAddr> ChainOf(const Image& image, BlockAddr at) {
    std::vector<BlockAddr> blocks;
    while (at.track != 0 && blocks.size() < size_t(testkit::kBlocks)) {
        blocks.push_back(at);
        const uint8_t* block = image.data() + testkit::BlockNumber(at.track, at.sector) * testkit::kBlockSize;
        at = {block[0], block[1]};
    }
    return blocks;
}

// The first block of entry `index` of the first directory sector.
BlockAddr FirstOf(const Image& image, int index) {
    const uint8_t* entry = image.data() + testkit::BlockNumber(18, 1) * testkit::kBlockSize + index * 32;
    return {entry[3], entry[4]};
}

std::function<void(host::DosClient&)> Delete(const std::string& name) {
    return [name](host::DosClient& dos) { dos.Delete(name); };
}

Image RelWithAlias() {
    testkit::ImageBuilder disk(testkit::RelFromCbmconvert());
    std::vector<uint8_t> alias(disk.Entry(0), disk.Entry(0) + testkit::kEntrySize);
    alias[2] = 0x82;
    std::fill(alias.begin() + 5, alias.begin() + 21, 0xA0);
    const std::string name = "alias";
    std::copy(name.begin(), name.end(), alias.begin() + 5);
    std::fill(alias.begin() + 21, alias.begin() + 24, 0);
    disk.SetEntry(1, alias);
    return disk.image();
}

Image JoinedChains() {
    testkit::ImageBuilder disk;
    disk.PlaceFile(0, "whole", {{10, 0}, {10, 1}, {10, 2}}, 4);
    disk.PlaceFile(1, "joins", {{11, 0}}, 5);
    disk.Block(11, 0)[0] = 10;
    disk.Block(11, 0)[1] = 1;
    return disk.image();
}

std::vector<Case> Cases() {
    std::vector<Case> cases;
    {
        Image image = testkit::LoopFilesFromCc1541();
        cases.push_back({"delete a loop file's original", image, Delete("one"), ChainOf(image, FirstOf(image, 2))});
    }
    {
        Image image = JoinedChains();
        auto joins = ChainOf(image, {11, 0});
        cases.push_back({"delete the chain another joins", image, Delete("whole"), joins});
        cases.push_back({"cut the chain another joins", image,
                         [](host::DosClient& dos) {
                             FileHandle* fh = dos.Open("whole", ACTION_FINDOUTPUT);
                             if (!fh) return;
                             const uint8_t byte = 1;
                             dos.Write(fh, &byte, 1);
                             dos.Close(fh);
                         },
                         joins});
    }
    {
        Image image = RelWithAlias();
        // As the handler names it: cbmconvert pads the name with NUL bytes.
        cases.push_back({"delete a relative file an alias shares", image, Delete("records" + std::string(9, '_')),
                         ChainOf(image, FirstOf(image, 1))});
    }
    {
        Image image = testkit::GeosDisk(true);
        cases.push_back({"delete a GEOS file beside one on the border block", image, Delete("app"),
                         {{2, 0}, {2, 1}, {2, 2}, {19, 0}}});
    }
    return cases;
}


struct Fault {
    const char* label;
    bool write;
    bool always;
    std::vector<LONG> answers;  // of the requester
};

const Fault kFaults[] = {
    {"write N fails once", true, false, {}},
    {"writes fail from write N", true, true, {}},
    {"read N fails once", false, false, {}},
    {"reads fail from read N (Abort All)", false, true, {0}},
    {"reads fail from read N (Ignore All)", false, true, {3}},
};

// The kept blocks' bytes and BAM bits in the image; "" when sound.
std::string Lost(const Image& before, const Image& after, const std::vector<BlockAddr>& kept) {
    testkit::ImageBuilder disk(after);
    std::string lost;
    for (BlockAddr at : kept) {
        const size_t offset = size_t(testkit::BlockNumber(at.track, at.sector)) * testkit::kBlockSize;
        if (!std::equal(before.begin() + offset, before.begin() + offset + testkit::kBlockSize, after.begin() + offset)) {
            lost += " overwritten " + std::to_string(at.track) + "/" + std::to_string(at.sector);
        }
        if (disk.IsFree(at.track, at.sector)) lost += " free " + std::to_string(at.track) + "/" + std::to_string(at.sector);
    }
    return lost;
}

// Runs the step with transfer n failing, then fills the disk; false once
// the fault was not reached.
bool RunPoint(const Case& c, const Fault& fault, long n, bool* stepdone) {
    host::SetAnswerer(host::ScriptedAnswerer(fault.answers));
    host::DiskDrive& drive = host::Drive(0);
    long start = 0;
    bool fired = false;
    Image image;
    {
        fuzzing::HandlerSession session(c.image);
        if (!session.running()) return false;
        session.WriteBack();
        start = fault.write ? drive.TotalWrites() : drive.TotalReads();
        // Counted from here: the n-th transfer from now on fails, the one
        // that brings the total to start + n.
        if (fault.write) drive.FailWriteNumber(n, fault.always);
        else drive.FailReadNumber(n, fault.always);
        c.step(session.dos());
        if (stepdone) *stepdone = session.dos().LastError() == 0;
        session.WriteBack();
        // The handler reads the rest of the disk in the background: the
        // reads it makes after the fault are swept too, up to the last one.
        session.AwaitIdleLoad();
        fired = (fault.write ? drive.TotalWrites() : drive.TotalReads()) >= start + n;
        drive.ClearFaults();
        session.WriteBack();
        // What a later writer takes must not be what another entry owns.
        FileHandle* fh = session.dos().Open("filler", ACTION_FINDOUTPUT);
        if (fh) {
            const std::vector<uint8_t> data = Data(700 * 254, 3);
            session.dos().Write(fh, data.data(), SIPTR(data.size()));
            session.dos().Close(fh);
        }
        session.WriteBack();
        session.Stop();
        image = drive.Image();
    }
    const std::string lost = Lost(c.image, image, c.kept);
    EXPECT_EQ(lost, "") << c.name << ", " << fault.label << " (N = " << n << ")";
    return fired;
}

TEST_F(SweepTest, AFaultInADeleteOrCutNeverGivesAwayWhatAnotherEntryOwns) {
    for (const Case& c : Cases()) {
        for (const Fault& fault : kFaults) {
            for (long n = 1; n < 200; ++n) {
                if (!RunPoint(c, fault, n, nullptr) || HasFailure()) break;
            }
            if (HasFailure()) return;
        }
    }
}

// The steps themselves do what they say on a sound drive.
TEST_F(SweepTest, TheFaultSweepStepsSucceedWithoutFaults) {
    for (const Case& c : Cases()) {
        bool done = false;
        RunPoint(c, kFaults[0], 100000, &done);
        EXPECT_TRUE(done) << c.name;
    }
}

}  // namespace
}  // namespace sweep
