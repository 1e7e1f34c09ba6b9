// Name lookups against a plain walk over the directory table, over long
// seeded random runs of packets: creates, renames (onto twins in letter
// case, onto themselves), deletes, raw image patches of names and kinds,
// whole images written over the disk, compactions, relabels, formats,
// inhibits, flushes, disk changes with locks held on the volume that left,
// readers kept open through all of it, writes and reads the drive refuses.
// After every step each name's slots through the index are the walk's, and
// a lock on a name is the first live file of that name in directory order.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>

#include "process/process.h"
#include "host/dos_list.h"
#include "host/requester.h"
#include "tests/packets/packet_kit.h"
#include "tests/support/name_walk.h"

namespace packettest {
namespace {

using testkit::ImageBuilder;

// Names that look alike: letter-case twins, prefixes of each other,
// characters a shifted bit apart that no folding joins, and enough of them
// to grow the directory past one sector.
const char* const kNames[] = {"a",  "A",  "ab", "AB", "aB", "abc", "x[", "x@", "y_",  "dup", "DUP", "Dup",
                              "b1", "B1", "c",  "d",  "e",  "f",   "g",  "h",  "ijk", "lmn", "o",   "p"};
constexpr int kNameCount = sizeof kNames / sizeof kNames[0];

// Name fields as other programs leave them (PETSCII bytes): shifted
// letters and codes outside the table (they read as '_'), a fill byte in
// the middle, sixteen characters without fill.
const std::vector<std::vector<uint8_t>> kForeignFields = {
    {'Y', 0xC1},       {'Y', 0x60},  {'Y', 0x5F}, {'D', 'U', 'P', 0xA0, 'X'}, {'A', 'B', 0xA0, 'C'},
    {0x00, 0x00},      {'X', 0x5B},  {'X', 0x40}, std::vector<uint8_t>(16, 'Q'),
    {'D', 0x75, 0x70}, {0xC4, 'U', 'P'},
};

bool HoldsAFile(const UBYTE* entry) {
    return entry[ombrel::kEntryName] != 0xA0 && (entry[ombrel::kEntryType] & 7) != 0;
}

std::string Upper(std::string name) {
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

class LookupDifferentialTest : public PacketTest {
protected:
    std::mt19937 random;

    int Pick(int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); }
    const char* AnyName() { return kNames[Pick(kNameCount)]; }

    // The index against the walk for every name of the table and of the
    // pool, and names no slot has; and through packets, what a lock and an
    // open find for each name of the pool.
    // (No Sync while the handler serves packets inside a wait: it takes
    // no signals there.)
    void ExpectLookupsAgree(const std::string& step, bool sync = true) {
        if (sync) Sync();
        SCOPED_TRACE(step);
        std::vector<std::string> probes(std::begin(kNames), std::end(kNames));
        probes.insert(probes.end(), {"nothing", "", "_", "y{", "Y_", "ABX", "QQQQQQQQQQQQQQQQ"});
        ASSERT_EQ(testkit::NameIndexDisagreement(probes), "");
        if (!ombrel::curvolumenode) return;
        for (const char* name : kNames) ExpectLockFindsFirstFile(name);
    }

    // The walk's first live file of the name: its slot, or -1.
    LONG FirstFile(const char* name) {
        for (LONG slot : testkit::SlotsByWalk(name)) {
            if (HoldsAFile(ombrel::DirEntry(slot))) return slot;
        }
        return -1;
    }

    // A lock on the name, and a handle opened for reading, are the walk's
    // first live file of it, or none.
    void ExpectLockFindsFirstFile(const char* name) {
        const LONG slot = FirstFile(name);
        BPTR lock = dos().Lock(name);
        FileHandle* fh = lock ? dos().Open(name, ACTION_FINDINPUT) : nullptr;
        if (slot < 0) {
            EXPECT_EQ(lock, 0) << name;
            EXPECT_EQ(dos().LastError(), ERROR_OBJECT_NOT_FOUND) << name;
            return;
        }
        const UBYTE* entry = ombrel::DirEntry(slot);
        ASSERT_NE(lock, 0) << name << ": " << dos().LastError();
        EXPECT_EQ(LockAt(lock)->fl_Key, entry[ombrel::kEntryTrack] * 256 + entry[ombrel::kEntrySector]) << name;
        dos().UnLock(lock);
        ASSERT_NE(fh, nullptr) << name << ": " << dos().LastError();
        EXPECT_EQ(StateOf(fh)->dirindex, slot) << name;
        dos().Close(fh);
    }

    // Slot `slot` of the disk's directory, when the chain reaches it: its
    // offset in the image.
    long SlotOffset(int slot) {
        const std::vector<uint8_t> image = DiskImage();
        int track = 18, sector = 1;
        for (int k = 0; k < slot / 8; ++k) {
            const uint8_t* block = BlockIn(image, track, sector);
            if (block[0] != 18) return -1;
            track = block[0];
            sector = block[1];
        }
        return long(testkit::Ts2Offset(track, sector)) + (slot % 8) * 32;
    }

    // Writes bytes at `offset` of the raw image; whether all went through.
    bool WriteRaw(long offset, const std::vector<uint8_t>& bytes) {
        FileHandle* raw = dos().Open("$d64", ACTION_FINDUPDATE);
        if (!raw) return false;
        bool done = dos().Seek(raw, SIPTR(offset), OFFSET_BEGINNING) >= 0 &&
                    dos().Write(raw, bytes.data(), SIPTR(bytes.size())) == SIPTR(bytes.size());
        return dos().Close(raw) && done;
    }

    // A disk of its own: a few pool names, deleted entries that keep their
    // names, a foreign name or two.
    std::vector<uint8_t> RandomDisk() {
        ImageBuilder disk(testkit::BlankImage(Pick(2) ? "work" : "other"));
        // Now and then a full directory: every slot of the table named.
        int files = Pick(8) == 0 ? 100 + Pick(45) : Pick(20);
        for (int i = 0; i < files; ++i) disk.AddFile(AnyName(), Pattern(size_t(Pick(files > 20 ? 200 : 600)), uint8_t(i)));
        for (int i = 0; i < disk.EntryCount(); ++i) {
            if (Pick(5) == 0) disk.Entry(i)[2] = 0;
            if (Pick(6) == 0) {
                const std::vector<uint8_t>& field = kForeignFields[size_t(Pick(int(kForeignFields.size())))];
                std::fill(disk.Entry(i) + 5, disk.Entry(i) + 21, 0xA0);
                std::copy(field.begin(), field.end(), disk.Entry(i) + 5);
            }
        }
        // A damaged chain: its last sector links back to its first, or off
        // the disk.
        const std::vector<testkit::BlockAddr>& chain = disk.DirSectors();
        if (chain.size() > 1 && Pick(6) == 0) {
            uint8_t* last = disk.Block(chain.back().track, chain.back().sector);
            last[0] = Pick(2) ? uint8_t(chain.front().track) : 99;
            last[1] = uint8_t(chain.front().sector);
        }
        return disk.image();
    }

    // The disk out and in again (with the changes of the table written
    // first), a root lock held across the change: while away, lookups
    // through it find nothing; back, they find the table's names again.
    void AwayAndBack() {
        if (!ombrel::curvolumenode) return;
        AdvanceSeconds(1);
        std::vector<uint8_t> same = DiskImage();
        BPTR root = dos().Lock("");
        ASSERT_NE(root, 0);
        SwapDisk(RandomDisk());
        ExpectLookupsAgree("another disk in");
        // (Unless the disk made at random is the one that left.)
        if (!ombrel::curdoslist || LockAt(root)->fl_Volume != MKBADDR(ombrel::curdoslist)) {
            EXPECT_EQ(dos().Lock(AnyName(), SHARED_LOCK, root), 0);
            EXPECT_EQ(dos().LastError(), ERROR_DEVICE_NOT_MOUNTED);
        }
        SwapDisk(same);
        ExpectLookupsAgree("the disk back");
        // The volume returns when the disk is what it left as (a write-back
        // the drive refused leaves that unknown, and the disk a new volume).
        const char* name = AnyName();
        BPTR through = dos().Lock(name, SHARED_LOCK, root);
        if (ombrel::curdoslist && LockAt(root)->fl_Volume == MKBADDR(ombrel::curdoslist)) {
            BPTR plain = dos().Lock(name);
            EXPECT_EQ(through != 0, plain != 0) << name;
            if (through && plain) {
                EXPECT_EQ(LockAt(through)->fl_Key, LockAt(plain)->fl_Key);
            }
            if (plain) dos().UnLock(plain);
        } else {
            EXPECT_EQ(through, 0);
        }
        if (through) dos().UnLock(through);
        dos().UnLock(root);
    }

    // One change of the directory, picked at random (of the first `kinds`
    // kinds: the changes alone, without checks between, while the drive
    // fails); its name for traces.
    std::string Step(int kinds = 21) {
        switch (Pick(kinds)) {
        case 0:
        case 1:
        case 2: {
            // Output to a name: the first live file of it, else an entry
            // appended under it.
            const char* name = AnyName();
            const LONG slot = FirstFile(name);
            FileHandle* fh = dos().Open(name, ACTION_FINDOUTPUT);
            if (fh) {
                EXPECT_EQ(StateOf(fh)->dirindex, slot >= 0 ? slot : ombrel::dirsize - 1) << name;
                EXPECT_EQ(FirstFile(name), StateOf(fh)->dirindex) << name;
                std::vector<uint8_t> data = Pattern(size_t(Pick(400)), uint8_t(Pick(256)));
                dos().Write(fh, data.data(), SIPTR(data.size()));
                dos().Close(fh);
            }
            return std::string("create ") + name;
        }
        case 3:
        case 4:
        case 5: {
            const char* from = AnyName();
            // Onto itself, onto its twin in letter case, or any other name.
            std::string to = Pick(4) == 0 ? from : Pick(3) == 0 ? Upper(from) : AnyName();
            dos().Rename(from, to);
            return std::string("rename ") + from + " " + to;
        }
        case 6:
        case 7: {
            const char* name = AnyName();
            dos().Delete(name);
            return std::string("delete ") + name;
        }
        case 8: {
            // A name field patched through the raw image, in any slot of the
            // chain, in use or not.
            long offset = SlotOffset(Pick(ombrel::dirsize + 1));
            if (offset < 0) return "patch beyond the chain";
            std::vector<uint8_t> field(16, 0xA0);
            if (Pick(2)) {
                const std::vector<uint8_t>& foreign = kForeignFields[size_t(Pick(int(kForeignFields.size())))];
                std::copy(foreign.begin(), foreign.end(), field.begin());
            } else {
                std::vector<uint8_t> petscii = testkit::ToPetscii(AnyName());
                std::copy(petscii.begin(), petscii.end(), field.begin());
            }
            WriteRaw(offset + 5, field);
            return "patch a name";
        }
        case 9: {
            // The kind of a live file patched to another kind: the same disk.
            int slot = Pick(ombrel::dirsize + 1);
            long offset = SlotOffset(slot);
            if (offset < 0 || slot >= ombrel::dirsize || !HoldsAFile(ombrel::DirEntry(slot))) return "no kind to patch";
            WriteRaw(offset + 2, {uint8_t(0x81 + Pick(3))});
            return "patch a kind";
        }
        case 10:
            if (FileHandle* fh = dos().Open("$opt", ACTION_FINDINPUT)) dos().Close(fh);
            return "compaction";
        case 11:
            WriteRaw(0, RandomDisk());
            return "the image written over";
        case 12:
            SwapDisk(RandomDisk());
            return "another disk";
        case 13:
            AwayAndBack();
            return "away and back";
        case 14:
            if (Pick(4) == 0 && dos().Inhibit(true)) {
                dos().Format(Pick(2) ? "work" : "blank");
                dos().Inhibit(false);
                return "format";
            }
            dos().Relabel(Pick(2) ? "work" : "other");
            return "relabel";
        case 15:
            if (dos().Inhibit(true)) {
                ExpectLookupsAgree("inhibited");
                dos().Inhibit(false);
            }
            return "inhibit";
        case 16: {
            // A change whose writes the drive refuses, one of the next few:
            // the table keeps what the handler answered.
            drive().FailWriteNumber(1 + Pick(3), Pick(2) == 0);
            std::string what = Step(13);
            if (Pick(2)) Packet(ACTION_FLUSH);
            AdvanceSeconds(1);
            drive().ClearFaults();
            AdvanceSeconds(1);
            return "failing writes: " + what;
        }
        case 17: {
            // Reads refused while the disk is taken in again or a change
            // follows chains, the requester answered Abort All, Ignore or
            // Ignore All (a block ignored reads as zeros: a directory sector
            // of empty slots named by zero bytes).
            const LONG answer = LONG(Pick(3) == 0 ? 0 : 2 + Pick(2));
            host::SetAnswerer(host::FixedAnswerer(answer));
            drive().FailReadNumber(1 + Pick(20), Pick(3) == 0);
            std::string what = Pick(2) ? Step(13) : (SwapDisk(DiskImage()), std::string("the same disk again"));
            drive().ClearFaults();
            host::SetAnswerer(host::FixedAnswerer(0));
            return "failing reads, answered " + std::to_string(answer) + ": " + what;
        }
        case 18: {
            // A reader kept open across the steps that follow (its file
            // may be renamed, replaced or taken away meanwhile), or let go.
            if (held) {
                uint8_t byte;
                dos().Read(held, &byte, 1);
                if (!dos().Close(held)) dos().FreeHandle(held);
                held = nullptr;
                return "a reader let go";
            }
            const char* name = AnyName();
            held = dos().Open(name, ACTION_FINDINPUT);
            return std::string("a reader of ") + name + " kept";
        }
        default:
            if (Pick(2)) {
                Packet(ACTION_FLUSH);
                return "flush";
            }
            AdvanceSeconds(1);
            return "write-back";
        }
    }

    FileHandle* held = nullptr;  // the reader kept open, or none
};

TEST_F(LookupDifferentialTest, LookupsFindWhatAWalkFindsOverRandomChanges) {
    for (unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        random.seed(seed);
        StartOn(RandomDisk());
        ExpectLookupsAgree("start");
        for (int step = 0; step < 700 && !HasFatalFailure(); ++step) {
            std::string what = Step();
            ExpectLookupsAgree(std::to_string(step) + ": " + what);
        }
        if (held && !dos().Close(held)) dos().FreeHandle(held);
        held = nullptr;
        Stop();
        Eject();
    }
}

// A disk rename waits for the DOS list and serves packets meanwhile: the
// changes those make are found once it is done.
TEST_F(LookupDifferentialTest, ChangesServedWhileADiskRenameWaitsAreFoundAfterIt) {
    random.seed(7);
    StartOn(RandomDisk());
    for (int round = 0; round < 40 && !HasFatalFailure(); ++round) {
        SCOPED_TRACE(round);
        host::RefuseDosEntryChanges(1L << 40);
        host::DosClient renamer(mount().Port());
        host::BString name(Pick(2) ? "work" : "other");
        renamer.SendAsync(ACTION_RENAME_DISK, name.bstr());
        for (long i = 0; i < 10000000 && host::DosEntryChangesRefused() == 0; ++i) std::this_thread::yield();
        ASSERT_GT(host::DosEntryChangesRefused(), 0);
        // Creates, renames, deletes and compactions: changes that take no
        // disk in (as the close of "$d64" does, which would wait for the DOS
        // list too, inside the packet that asked for it).
        for (int step = 0; step < 5; ++step) {
            std::string what = "compaction";
            if (Pick(6)) {
                what = Step(8);
            } else if (FileHandle* fh = dos().Open("$opt", ACTION_FINDINPUT)) {
                dos().Close(fh);
            }
            ExpectLookupsAgree("inside: " + what, false);
        }
        host::RefuseDosEntryChanges(0);
        EXPECT_EQ(renamer.WaitReply().res1, DOSTRUE);
        ExpectLookupsAgree("after the rename");
    }
}

}  // namespace
}  // namespace packettest
