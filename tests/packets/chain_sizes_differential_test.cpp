// The sizes, block counts and verdicts that listings and lookups give for
// the files of a disk, against a fresh walk of every chain, over seeded
// random runs of packets: files written, appended to, truncated, deleted,
// renamed, compacted, written back; links patched through the raw image
// (off the disk, into another chain, back to the start, an early end);
// the disk changed by another program; writes the drive refuses and reads
// it fails, answered by going on without the block or by giving up.
// After every step each listed entry and each lookup is what walking
// every chain afresh gives, and the user is asked as often.
#include <gtest/gtest.h>

#include <random>

#include "blockstore/blockstore.h"
#include "host/requester.h"
#include "host/system.h"
#include "tests/packets/packet_kit.h"

namespace packettest {
namespace {

const char* const kNames[] = {"a", "b", "c", "d", "e", "f", "g", "h"};
constexpr int kNameCount = sizeof kNames / sizeof kNames[0];

// What the listing and the lookups of the pool's names give, and how many
// requests they showed.
struct Seen {
    std::vector<std::string> lines;
    size_t requests = 0;
};

std::ostream& operator<<(std::ostream& out, const Seen& seen) {
    for (const std::string& line : seen.lines) out << line << "\n";
    return out << seen.requests << " requests";
}

// The handler runs as a fiber on the test's thread: the test looks at its
// globals and drops what it keeps between packets, which the handler's
// own thread, loading blocks while idle, would race.
class ChainSizesDifferentialTest : public PacketTest {
protected:
    void SetUp() override {
        host::UseCooperativeScheduler();
        ASSERT_TRUE(host::CooperativeSchedulerInUse());
        PacketTest::SetUp();
    }
    void TearDown() override {
        PacketTest::TearDown();
        EXPECT_TRUE(host::UseThreadScheduler()) << "a process was left running";
    }

    std::mt19937 random;

    int Pick(int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); }
    const char* AnyName() { return kNames[Pick(kNameCount)]; }

    Seen Observe() {
        Seen seen;
        const size_t before = host::RequestsShown().size();
        Fib fib;
        if (dos().Examine(0, fib.get())) {
            while (dos().ExNext(0, fib.get())) {
                seen.lines.push_back("list " + fib.Name() + " " + std::to_string(fib->fib_Size) + " " +
                                     std::to_string(fib->fib_NumBlocks));
            }
        }
        seen.lines.push_back("list ends " + std::to_string(dos().LastError()));
        for (const char* name : kNames) {
            BPTR lock = dos().Lock(name);
            if (!lock) {
                seen.lines.push_back(std::string("lock ") + name + " fails " + std::to_string(dos().LastError()));
                continue;
            }
            Fib info;
            EXPECT_TRUE(dos().Examine(lock, info.get()));
            seen.lines.push_back(std::string("lock ") + name + " " + std::to_string(LockAt(lock)->fl_Key) + " " +
                                 std::to_string(info->fib_Size) + " " + std::to_string(info->fib_NumBlocks));
            dos().UnLock(lock);
        }
        seen.requests = host::RequestsShown().size() - before;
        return seen;
    }

    // What the handler gives now against what it gives once nothing it
    // worked out before may be taken again. The first walk after a failed
    // read asks; its answer holds for the walks after it (the block is
    // zeros, or every read is given up), so a fresh walk may ask less, but
    // never more.
    void ExpectAsFresh(const std::string& step) {
        SCOPED_TRACE(step);
        Seen kept = Observe();
        ++ombrel::slotchanges;
        Seen fresh = Observe();
        ASSERT_EQ(kept.lines, fresh.lines) << "kept:\n" << kept << "\nfresh:\n" << fresh;
        ASSERT_GE(kept.requests, fresh.requests);
    }

    // The blocks of a live file's chain as the handler holds them now.
    std::vector<long> ChainOfSomeFile() {
        std::vector<long> chain;
        if (!ombrel::curvolumenode || ombrel::dirsize == 0) return chain;
        const UBYTE* entry = ombrel::DirEntry(Pick(ombrel::dirsize));
        if ((entry[ombrel::kEntryType] & 7) == 0) return chain;
        long track = entry[ombrel::kEntryTrack];
        long sector = entry[ombrel::kEntrySector];
        while (chain.size() < 40) {
            long block = ombrel::TS2Block(UBYTE(track), UBYTE(sector));
            if (block < 0 || ombrel::blockstate[block] != 1) break;
            chain.push_back(block);
            const UBYTE* bytes = ombrel::diskimage + block * 256;
            if (bytes[0] == 0) break;
            track = bytes[0];
            sector = bytes[1];
        }
        return chain;
    }

    // A new link for a block: off the disk, to another file's block, to
    // the block itself or the start of its chain, or an end.
    std::vector<uint8_t> SomeLink(const std::vector<long>& chain) {
        auto ts = [](long block) {
            UWORD at = ombrel::Block2TS(UWORD(block));
            return std::vector<uint8_t>{uint8_t(at >> 8), uint8_t(at)};
        };
        switch (Pick(4)) {
        case 0: return {uint8_t(36 + Pick(3)), uint8_t(Pick(3))};
        case 1: {
            std::vector<long> other = ChainOfSomeFile();
            if (!other.empty()) return ts(other[size_t(Pick(int(other.size())))]);
            return {0, uint8_t(1 + Pick(254))};
        }
        case 2: return ts(chain.front());
        default: return {0, uint8_t(Pick(256))};
        }
    }

    void PatchLink(bool raw) {
        std::vector<long> chain = ChainOfSomeFile();
        if (chain.empty()) return;
        const long block = chain[size_t(Pick(int(chain.size())))];
        const std::vector<uint8_t> link = SomeLink(chain);
        if (raw) {
            FileHandle* fh = dos().Open("$d64", ACTION_FINDUPDATE);
            if (!fh) return;
            dos().Seek(fh, SIPTR(block * 256), OFFSET_BEGINNING);
            dos().Write(fh, link.data(), 2);
            dos().Close(fh);
            return;
        }
        // Another program's change: the disk goes and comes back patched.
        AdvanceSeconds(1);
        std::vector<uint8_t> image = DiskImage();
        if (image.empty()) return;
        image[size_t(block * 256)] = link[0];
        image[size_t(block * 256 + 1)] = link[1];
        SwapDisk(image);
    }

    void WriteSome(const char* name, LONG mode) {
        FileHandle* fh = dos().Open(name, mode);
        if (!fh) return;
        if (mode == ACTION_FINDUPDATE) dos().Seek(fh, 0, Pick(2) ? OFFSET_END : OFFSET_BEGINNING);
        std::vector<uint8_t> data = Pattern(size_t(Pick(4) == 0 ? Pick(3000) : Pick(600)), uint8_t(Pick(256)));
        dos().Write(fh, data.data(), SIPTR(data.size()));
        dos().Close(fh);
    }

    std::string Step() {
        switch (Pick(13)) {
        case 0:
        case 1: WriteSome(AnyName(), ACTION_FINDOUTPUT); return "write a file";
        case 2: WriteSome(AnyName(), ACTION_FINDUPDATE); return "update a file";
        case 3: dos().Delete(AnyName()); return "delete";
        case 4: dos().Rename(AnyName(), AnyName()); return "rename";
        case 5: PatchLink(true); return "patch a link through the raw image";
        case 6: PatchLink(false); return "another program patches a link";
        case 7: {
            std::vector<long> chain = ChainOfSomeFile();
            if (chain.empty()) return "nothing";
            drive().FailWrites(chain[size_t(Pick(int(chain.size())))], 1 + Pick(12));
            WriteSome(AnyName(), Pick(2) ? ACTION_FINDUPDATE : ACTION_FINDOUTPUT);
            drive().ClearFaults();
            return "a write the drive refuses";
        }
        case 8: {
            // The same disk taken in again with a block of a chain that
            // reads only after some tries, or never.
            std::vector<long> chain = ChainOfSomeFile();
            if (chain.empty()) return "nothing";
            AdvanceSeconds(1);
            std::vector<uint8_t> image = DiskImage();
            if (image.empty()) return "nothing";
            // (Fewer failures than the block store's tries, or every read:
            // a count used up between two walks would tell them apart.)
            drive().FailReads(chain[size_t(Pick(int(chain.size())))], Pick(2) ? 1 + Pick(9) : -1);
            SwapDisk(image);
            return "a block that fails to read";
        }
        case 9: {
            // Every write from one in the middle of a packet on refused.
            drive().FailWriteNumber(1 + Pick(4), true);
            WriteSome(AnyName(), Pick(2) ? ACTION_FINDUPDATE : ACTION_FINDOUTPUT);
            drive().ClearFaults();
            return "the drive refuses writes from one on";
        }
        case 10: {
            BPTR opt = dos().Lock("$opt");
            if (opt) dos().UnLock(opt);
            return "compaction";
        }
        case 11: drive().ClearFaults(); return "reads work again";
        default: WriteBackNow(); return "write-back";
        }
    }
};

TEST_F(ChainSizesDifferentialTest, ListingsAndLookupsGiveWhatAFreshWalkGives) {
    for (unsigned seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        random.seed(seed);
        // Half the runs go on without unreadable blocks, half give up on them.
        const bool ignore = seed % 2 == 0;
        host::SetAnswerer(host::FixedAnswerer(ignore ? 2 : 0));
        testkit::ImageBuilder disk(testkit::BlankImage("work"));
        for (int i = 0; i < 5; ++i) disk.AddFile(kNames[i], Pattern(size_t(Pick(2000)), uint8_t(i)));
        StartOn(disk.image());
        ExpectAsFresh("start");
        for (int step = 0; step < 60; ++step) {
            std::string what = Step();
            ExpectAsFresh(std::to_string(step) + ": " + what);
            if (HasFailure()) return;
        }
        drive().ClearFaults();
        Stop();
    }
}

}  // namespace
}  // namespace packettest
