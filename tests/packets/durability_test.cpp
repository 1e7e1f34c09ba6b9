// What the handler leaves on stable storage when it ends: every block it
// wrote, whatever the idle loader and the write-back timer are doing.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "packet_kit.h"
#include "tests/support/d64_image.h"

namespace packettest {
namespace {

class DurabilityTest : public PacketTest {
protected:
    void SetUp() override {
        PacketTest::SetUp();
        char dir[] = "/tmp/durability_test.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        path_ = dir_ + "/disk.d64";
        std::vector<uint8_t> blank = testkit::BlankImage("durable");
        std::ofstream(path_, std::ios::binary).write(reinterpret_cast<const char*>(blank.data()),
                                                     std::streamsize(blank.size()));
    }
    void TearDown() override {
        PacketTest::TearDown();
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    std::string dir_, path_;
};

// Shut down right after a write, in the two states in which MotorOff sends
// no update: the write-back still due, and the write-back done while idle
// loading (on a slow drive) has not finished. The shutdown must update.
TEST_F(DurabilityTest, AShutdownLeavesNoUnsyncedWrite) {
    for (bool loading : {false, true}) {
        SCOPED_TRACE(loading ? "idle loading unfinished" : "write-back due");
        InsertFile(path_);
        if (loading) drive().SetTransferDelayMicros(3000);
        ASSERT_TRUE(Start());
        WriteWhole("file" + std::to_string(loading), std::vector<uint8_t>(3000, 0x5A));
        if (loading) AdvanceSeconds(1);
        SIPTR res2 = 0;
        ASSERT_EQ(Stop(&res2), DOSTRUE);
        EXPECT_GT(drive().TotalWrites(), 0);
        EXPECT_FALSE(drive().Unsynced());
        EXPECT_EQ(drive().Flush(), "");
        drive().SetTransferDelayMicros(0);
        Eject();
    }
}

// A failed fsync during the handler's update is not lost: the one who
// stops the handler hears of it.
TEST_F(DurabilityTest, AFailedSyncIsReportedAfterTheShutdown) {
    InsertFile(path_);
    ASSERT_TRUE(Start());
    WriteWhole("file", std::vector<uint8_t>(3000, 0x5A));
    drive().FailSyncs(1);
    ASSERT_EQ(Stop(), DOSTRUE);
    EXPECT_NE(drive().Flush().find("fsync"), std::string::npos);
}

// The image file fills up while the handler goes on, and has room again a
// moment later: the kept blocks go out unasked in the middle of a long file
// and only some reach the file. Every file the disk lists afterwards whose
// writer was told it was written reads back as it was written.
TEST_F(DurabilityTest, AWriteTheImageFileDidNotTakeCostsNoFileReportedWritten) {
    const std::vector<uint8_t> blank = testkit::BlankImage("durable");
    const std::map<std::string, std::vector<uint8_t>> written = {
        {"first", Pattern(2500, 1)}, {"big", Pattern(140 * 254, 2)}, {"third", Pattern(2000, 3)}};
    for (long room : {4, 40}) {
        SCOPED_TRACE("room for " + std::to_string(room) + " blocks");
        std::ofstream(path_, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(blank.data()), std::streamsize(blank.size()));
        InsertFile(path_);
        ASSERT_TRUE(Start());
        drive().LimitFileWrites(room * 256);
        std::map<std::string, bool> told;  // whether the write and the close said it was written
        for (const char* name : {"first", "big", "third"}) {
            const std::vector<uint8_t>& data = written.at(name);
            FileHandle* fh = dos().Open(name, ACTION_FINDOUTPUT);
            if (!fh) continue;
            bool whole = dos().Write(fh, data.data(), SIPTR(data.size())) == SIPTR(data.size());
            const bool closed = dos().Close(fh);
            if (!closed) dos().FreeHandle(fh);  // the handler ended it all the same
            told[name] = closed && whole;
            // Once the medium took no more the handler writes nothing, so
            // the write-back is not waited for on the drive.
            AdvanceSeconds(1);
            if (std::string(name) == "big") drive().LimitFileWrites(-1);
        }
        Stop();
        EXPECT_NE(drive().Flush(), "") << "the lost writes went unreported";
        Eject();

        InsertFile(path_);
        ASSERT_TRUE(Start());
        for (const std::string& name : Walk()) {
            if (told[name]) {
                EXPECT_TRUE(ReadWhole(name) == written.at(name)) << name << " reads back other bytes";
            }
        }
        Stop();
        Eject();
    }
}

// The image file takes no more (its file system is full): the write that
// met it fails, and from then on no change is answered as done, neither
// the close of the file it made nor a rename, though neither writes a
// block before the write-back.
TEST_F(DurabilityTest, AfterAWriteTheImageFileDidNotTakeNoChangeIsToldDone) {
    InsertFile(path_);
    ASSERT_TRUE(Start());
    WriteWhole("old", Pattern(1000, 3));
    WriteBackNow();
    drive().LimitFileWrites(4 * 256);
    const auto big = Pattern(140 * 254, 2);
    FileHandle* fh = dos().Open("big", ACTION_FINDOUTPUT);
    ASSERT_NE(fh, nullptr);
    EXPECT_LT(dos().Write(fh, big.data(), SIPTR(big.size())), SIPTR(big.size()));
    EXPECT_EQ(dos().LastError(), ERROR_BLOCK_UNAVAILABLE);
    const bool closed = dos().Close(fh);
    EXPECT_FALSE(closed);
    EXPECT_EQ(dos().LastError(), ERROR_BLOCK_UNAVAILABLE);
    if (!closed) dos().FreeHandle(fh);  // the handler ended it all the same
    EXPECT_FALSE(dos().Rename("old", "renamed"));
    EXPECT_EQ(dos().LastError(), ERROR_BLOCK_UNAVAILABLE);
    Stop();
    EXPECT_NE(drive().Flush(), "");
    drive().LimitFileWrites(-1);
    Eject();
}

// A failed fsync may have dropped earlier writes and kept later ones, so
// the order the handler wrote in no longer holds on the disk: after its
// update failed, every packet that would change the disk fails with the
// error of a refused write, and reads go on. The medium takes writes again
// once it is inserted again.
TEST_F(DurabilityTest, AfterAFailedUpdateNoChangeIsToldDone) {
    InsertFile(path_);
    ASSERT_TRUE(Start());
    WaitUntilLoaded();
    auto data = Pattern(3000, 4);
    // A handle that only read closes as ever after the update fails.
    FileHandle* reader = dos().Open("$d64", ACTION_FINDINPUT);
    ASSERT_NE(reader, nullptr);
    uint8_t block[256];
    ASSERT_EQ(dos().Read(reader, block, 256), 256);
    WriteWhole("first", data);
    // Written in place before the update fails: no entry changes at the
    // close, but the bytes may be among the writes lost.
    FileHandle* writer = dos().Open("first", ACTION_FINDUPDATE);
    ASSERT_NE(writer, nullptr);
    ASSERT_EQ(dos().Write(writer, "over", 4), 4);
    drive().FailSyncs(1);
    WriteBackNow();  // its update fails
    const bool closed = dos().Close(writer);
    EXPECT_FALSE(closed);
    EXPECT_EQ(dos().LastError(), ERROR_BLOCK_UNAVAILABLE);
    if (!closed) dos().FreeHandle(writer);  // the handler ended it all the same
    EXPECT_TRUE(dos().Close(reader));
    std::copy_n("over", 4, data.begin());
    EXPECT_EQ(ReadWhole("first"), data);
    EXPECT_FALSE(dos().Rename("first", "renamed"));
    EXPECT_EQ(dos().LastError(), ERROR_BLOCK_UNAVAILABLE);
    EXPECT_FALSE(dos().Delete("first"));
    EXPECT_EQ(dos().LastError(), ERROR_BLOCK_UNAVAILABLE);
    EXPECT_FALSE(dos().Relabel("other"));
    EXPECT_EQ(dos().LastError(), ERROR_BLOCK_UNAVAILABLE);
    EXPECT_EQ(dos().Open("second", ACTION_FINDOUTPUT), nullptr);
    EXPECT_EQ(dos().LastError(), ERROR_BLOCK_UNAVAILABLE);
    EXPECT_EQ(Walk(), std::vector<std::string>{"first"});
    Stop();
    EXPECT_NE(drive().Flush(), "");
    EXPECT_NE(drive().Flush(), "") << "a later flush took the lost writes for done";
    Eject();

    InsertFile(path_);
    ASSERT_TRUE(Start());
    WriteWhole("second", data);
    Stop();
    EXPECT_EQ(drive().Flush(), "");
    Eject();
}

}  // namespace
}  // namespace packettest
