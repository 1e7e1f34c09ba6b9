// What DOS clients other than our own tools may send: names the disk cannot
// give back, packets without the structures they need, negative lengths,
// file handles and locks the handler does not hold, and packets for a
// handler that has ended.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "host/dos_list.h"
#include "host/system.h"
#include "tests/packets/packet_kit.h"

namespace packettest {
namespace {

class UntrustedTest : public PacketTest {
protected:
    void SetUp() override {
        PacketTest::SetUp();
        testkit::ImageBuilder disk(testkit::BlankImage("work"));
        disk.AddFile("keep", Pattern(600));
        image = disk.image();
        StartOn(image);
    }
    std::vector<uint8_t> image;
};

// A name the disk stores differently from what DOS gave would make an entry
// that no lookup finds: creation would answer "not found" and leave the
// entry and its block behind, try after try.
TEST_F(UntrustedTest, NamesThatDoNotReadBackAreRefusedBeforeAnythingChanges) {
    const char* const refused[] = {"a*b", "a`b", "a{b", "a|b", "a}b", "a~b", "a\x7F", "caf\xE9"};
    for (const char* name : refused) {
        SCOPED_TRACE(name);
        std::string full = std::string("work:") + name;
        EXPECT_EQ(dos().Open(full, ACTION_FINDOUTPUT), nullptr);
        EXPECT_EQ(dos().LastError(), ERROR_INVALID_COMPONENT_NAME);
        EXPECT_EQ(dos().Open(full, ACTION_FINDUPDATE), nullptr);
        EXPECT_EQ(dos().LastError(), ERROR_INVALID_COMPONENT_NAME);
        EXPECT_FALSE(dos().Rename("keep", full));
        EXPECT_EQ(dos().LastError(), ERROR_INVALID_COMPONENT_NAME);
    }
    // A new name keeps what follows its first colon, which the disk would
    // give back as a vertical bar.
    EXPECT_FALSE(dos().Rename("keep", "work:y:z"));
    EXPECT_EQ(dos().LastError(), ERROR_INVALID_COMPONENT_NAME);
    EXPECT_EQ(Walk(), std::vector<std::string>{"keep"});
    AdvanceSeconds(1);
    EXPECT_EQ(DiskImage(), image);
}

TEST_F(UntrustedTest, NamesThatReadBackKeepWorking) {
    const char* const kept[] = {"a\\b", "a_b", "Mixed Case", "x-1.prg", "sixteen-letters!"};
    for (const char* name : kept) {
        SCOPED_TRACE(name);
        WriteWhole(name, Pattern(10));
        EXPECT_EQ(ReadWhole(name), Pattern(10));
    }
    ASSERT_TRUE(dos().Rename("keep", "k_\\ept")) << dos().LastError();
    EXPECT_EQ(ReadWhole("k_\\ept"), Pattern(600));
}

// Examining fills a FileInfoBlock and an open fills a file handle; a packet
// without one is refused, and the open creates nothing.
TEST_F(UntrustedTest, PacketsWithoutTheirFileInfoBlockOrFileHandleAreRefused) {
    FileHandle* fh = dos().Open("keep", ACTION_FINDINPUT);
    ASSERT_NE(fh, nullptr);
    host::BString keep("keep");
    host::BString fresh("fresh");
    struct Case {
        LONG action;
        SIPTR arg1, arg2, arg3;
    };
    const Case cases[] = {
        {ACTION_EXAMINE_OBJECT, 0, 0, 0},
        {ACTION_EXAMINE_OBJECT, dos().Lock("keep"), 0, 0},
        {ACTION_EXAMINE_FH, fh->fh_Arg1, 0, 0},
        {ACTION_EXAMINE_NEXT, 0, 0, 0},
        {ACTION_FINDINPUT, 0, 0, keep.bstr()},
        {ACTION_FINDUPDATE, 0, 0, keep.bstr()},
        {ACTION_FINDOUTPUT, 0, 0, keep.bstr()},
        {ACTION_FINDOUTPUT, 0, 0, fresh.bstr()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        host::PacketResult r = Packet(c.action, c.arg1, c.arg2, c.arg3);
        EXPECT_EQ(r.res1, DOSFALSE);
        EXPECT_EQ(r.res2, ERROR_REQUIRED_ARG_MISSING);
    }
    dos().UnLock(cases[1].arg1);
    EXPECT_TRUE(dos().Close(fh));
    EXPECT_EQ(Walk(), std::vector<std::string>{"keep"});
    AdvanceSeconds(1);
    EXPECT_EQ(DiskImage(), image);
}

// Read as unsigned, a negative length would copy the caller's memory over
// the disk (or the file over the caller's memory).
TEST_F(UntrustedTest, ANegativeLengthOrAMissingBufferTransfersNothing) {
    FileHandle* file = dos().Open("keep", ACTION_FINDUPDATE);
    FileHandle* raw = dos().Open("$d64", ACTION_FINDUPDATE);
    ASSERT_NE(file, nullptr);
    ASSERT_NE(raw, nullptr);
    std::vector<uint8_t> buffer(64, 0xEE);
    struct Case {
        SIPTR length;
        bool buffer;
        SIPTR error;
    };
    const Case cases[] = {
        {-1, true, ERROR_BAD_NUMBER},
        {SIPTR(INT_MIN), true, ERROR_BAD_NUMBER},
        {SIPTR(0xFFFFFFFFu), true, ERROR_BAD_NUMBER},  // -1 as DOS passes it
        {10, false, ERROR_REQUIRED_ARG_MISSING},
    };
    for (FileHandle* fh : {file, raw}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.length) + (fh == raw ? " $d64" : " keep"));
            SIPTR at = c.buffer ? reinterpret_cast<SIPTR>(buffer.data()) : 0;
            for (LONG action : {ACTION_WRITE, ACTION_READ}) {
                host::PacketResult r = Packet(action, fh->fh_Arg1, at, c.length);
                EXPECT_EQ(r.res1, -1);
                EXPECT_EQ(r.res2, c.error);
            }
            EXPECT_EQ(buffer, std::vector<uint8_t>(64, 0xEE));
        }
        // Nothing moved: the position is where it was.
        EXPECT_EQ(dos().Seek(fh, 0, OFFSET_CURRENT), 0);
    }
    EXPECT_EQ(Packet(ACTION_WRITE, file->fh_Arg1, 0, 0).res1, 0);
    EXPECT_TRUE(dos().Close(file));
    EXPECT_TRUE(dos().Close(raw));
    AdvanceSeconds(1);
    EXPECT_EQ(DiskImage(), image);
    EXPECT_EQ(ReadWhole("keep"), Pattern(600));
}

// File handles and locks are the client's to send: one ended or freed, or
// a number that never was one, is answered without being followed.
TEST_F(UntrustedTest, HandlesAndLocksTheHandlerDoesNotHoldAreRefused) {
    FileHandle* ended = dos().Open("keep", ACTION_FINDINPUT);
    ASSERT_NE(ended, nullptr);
    const SIPTR endedfile = ended->fh_Arg1;
    ASSERT_TRUE(dos().Close(ended));
    const BPTR freedlock = dos().Lock("keep");
    ASSERT_NE(freedlock, 0);
    ASSERT_TRUE(dos().UnLock(freedlock));
    Fib fib;
    InfoData* info = host::DosClient::NewInfo();
    auto* handle = static_cast<FileHandle*>(host::Exec()->AllocVec(sizeof(FileHandle), MEMF_PUBLIC | MEMF_CLEAR));
    std::vector<uint8_t> buffer(64);
    host::BString keep("keep");
    for (SIPTR file : {endedfile, SIPTR(-8), SIPTR(0x7FFFFFF0)}) {
        SCOPED_TRACE(file);
        for (LONG action : {ACTION_READ, ACTION_WRITE, ACTION_SEEK, ACTION_END}) {
            EXPECT_EQ(Packet(action, file, reinterpret_cast<SIPTR>(buffer.data()), 1).res2, ERROR_DEVICE_NOT_MOUNTED);
        }
        for (LONG action : {ACTION_CURRENT_VOLUME, ACTION_COPY_DIR_FH, ACTION_PARENT_FH}) {
            EXPECT_EQ(Packet(action, file).res2, ERROR_DEVICE_NOT_MOUNTED);
        }
        EXPECT_EQ(Packet(ACTION_EXAMINE_FH, file, fib.bptr()).res2, ERROR_DEVICE_NOT_MOUNTED);
    }
    for (SIPTR lock : {SIPTR(freedlock), SIPTR(-2), SIPTR(0x10000000)}) {
        SCOPED_TRACE(lock);
        EXPECT_EQ(Packet(ACTION_LOCATE_OBJECT, lock, keep.bstr(), SHARED_LOCK).res2, ERROR_DEVICE_NOT_MOUNTED);
        EXPECT_EQ(Packet(ACTION_FINDINPUT, MKBADDR(handle), lock, keep.bstr()).res2, ERROR_DEVICE_NOT_MOUNTED);
        for (LONG action : {ACTION_COPY_DIR, ACTION_PARENT}) {
            EXPECT_EQ(Packet(action, lock).res2, ERROR_DEVICE_NOT_MOUNTED);
        }
        EXPECT_EQ(Packet(ACTION_EXAMINE_OBJECT, lock, fib.bptr()).res2, ERROR_DEVICE_NOT_MOUNTED);
        EXPECT_EQ(Packet(ACTION_EXAMINE_NEXT, lock, fib.bptr()).res2, ERROR_DEVICE_NOT_MOUNTED);
        EXPECT_EQ(Packet(ACTION_INFO, lock, MKBADDR(info)).res2, ERROR_DEVICE_NOT_MOUNTED);
        host::PacketResult same = Packet(ACTION_SAME_LOCK, lock, 0);
        EXPECT_EQ(same.res1, DOSFALSE);
        EXPECT_EQ(same.res2, ERROR_DEVICE_NOT_MOUNTED);
        EXPECT_EQ(Packet(ACTION_FREE_LOCK, lock).res1, DOSTRUE);  // nothing to free
    }
    host::DosClient::Free(info);
    host::Exec()->FreeVec(handle);
    // The handler still serves its own.
    EXPECT_EQ(ReadWhole("keep"), Pattern(600));
}

// The lock of an open file is the handler's until ACTION_END.
TEST_F(UntrustedTest, TheLockOfAnOpenFileIsNotFreedByAClient) {
    FileHandle* fh = dos().Open("keep", ACTION_FINDINPUT);
    ASSERT_NE(fh, nullptr);
    const SIPTR filelock = StateOf(fh)->lock;
    host::PacketResult r = Packet(ACTION_FREE_LOCK, filelock);
    EXPECT_EQ(r.res1, DOSFALSE);
    EXPECT_EQ(r.res2, ERROR_OBJECT_IN_USE);
    std::vector<uint8_t> data(600);
    EXPECT_EQ(dos().Read(fh, data.data(), 600), 600);
    EXPECT_TRUE(dos().Close(fh));
}

// Files left open at the shutdown go with the handler; a client that ends
// one later is told the device is gone by the hosted DOS, whose port for
// the handler no longer exists.
TEST_F(PacketTest, AShutdownFreesTheFilesLeftOpenAndLaterPacketsGet218) {
    const long before = host::OutstandingAllocations();
    StartOn(testkit::BlankImage("work"));
    WriteWhole("keep", Pattern(600));
    {
        host::DosClient late(mount().Port());
        FileHandle* reading = late.Open("keep", ACTION_FINDINPUT);
        FileHandle* writing = late.Open("new", ACTION_FINDOUTPUT);
        ASSERT_NE(reading, nullptr);
        ASSERT_NE(writing, nullptr);
        ASSERT_EQ(Stop(), DOSTRUE);
        for (FileHandle* fh : {reading, writing}) {
            host::PacketResult r = late.Send(ACTION_END, fh->fh_Arg1);
            EXPECT_EQ(r.res1, DOSFALSE);
            EXPECT_EQ(r.res2, ERROR_DEVICE_NOT_MOUNTED);
            late.SendAsync(ACTION_READ, fh->fh_Arg1, 0, 0);
            EXPECT_EQ(late.WaitReply().res2, ERROR_DEVICE_NOT_MOUNTED);
            late.FreeHandle(fh);
        }
    }
    Unmount();
    host::ClearLockHandlerLog();  // the files' locks, handed over
    EXPECT_EQ(host::OutstandingAllocations(), before);
}

// A name is never cut to fit the BSTR: the rest of it might name another
// file.
TEST_F(UntrustedTest, TheClientRefusesNamesLongerThanABstr) {
    WriteWhole("f", Pattern(5));
    const std::string cut = std::string(253, 'x') + ":";  // 254 bytes
    const std::string toolong = cut + "f1";                 // cut to 255 it names "f"
    EXPECT_FALSE(dos().Delete(toolong));
    EXPECT_EQ(dos().LastError(), ERROR_INVALID_COMPONENT_NAME);
    EXPECT_EQ(dos().Lock(toolong), 0);
    EXPECT_EQ(dos().LastError(), ERROR_INVALID_COMPONENT_NAME);
    EXPECT_EQ(dos().Open(toolong, ACTION_FINDOUTPUT), nullptr);
    EXPECT_EQ(dos().LastError(), ERROR_INVALID_COMPONENT_NAME);
    EXPECT_FALSE(dos().Rename(toolong, "g"));
    EXPECT_FALSE(dos().Rename("keep", toolong));
    EXPECT_EQ(dos().LastError(), ERROR_INVALID_COMPONENT_NAME);
    EXPECT_FALSE(dos().Relabel(std::string(256, 'v')));
    EXPECT_EQ(dos().LastError(), ERROR_INVALID_COMPONENT_NAME);
    EXPECT_EQ(Walk(), (std::vector<std::string>{"keep", "f"}));
    EXPECT_EQ(ReadWhole("f"), Pattern(5));
    // 255 bytes still fit.
    EXPECT_TRUE(dos().Delete(std::string(253, 'x') + ":f"));
}

}  // namespace
}  // namespace packettest
