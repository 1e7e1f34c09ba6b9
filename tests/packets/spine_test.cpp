// The handler process seen from outside: start-up, the packet loop, the
// information packets, idle loading and the shutdown, all through real
// packets and the hosted drive.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "host/dos_list.h"
#include "host/input_device.h"
#include "host/requester.h"
#include "host/system.h"
#include "host/timer_device.h"
#include "packets/packets.h"
#include "platform/devices.h"
#include "tests/support/d64_image.h"
#include "tests/packets/packet_kit.h"
#include "tests/support/handler_fixture.h"

namespace {

using testkit::HandlerTest;
using packettest::PacketTest;

// The handler under both schedulers: a thread of its own, or a fiber on
// the test's thread (the parameter). For tests that talk to it only through
// packets, so that the fibers run whenever the test waits for an answer.
class BothSchedulers : public HandlerTest, public ::testing::WithParamInterface<bool> {
protected:
    // The scheduler is chosen before HandlerTest::SetUp so that whatever the fixture sets up, and
    // the handler started later, runs under the one the parameter names. The assertion also
    // catches the Threads case starting while the cooperative scheduler is still in use from an
    // earlier test.
    void SetUp() override {
        if (GetParam()) host::UseCooperativeScheduler();
        ASSERT_EQ(host::CooperativeSchedulerInUse(), GetParam());
        HandlerTest::SetUp();
    }
    // The reverse order of SetUp: the fixture ends its processes first, because the switch back to
    // threads is refused while one is still running. A refusal therefore shows up as a failure of
    // the test that left the process behind.
    void TearDown() override {
        HandlerTest::TearDown();
        EXPECT_TRUE(host::UseThreadScheduler()) << "a process was left running";
    }
};
// The empty prefix and the name generator give test names such as
// BothSchedulers.StartServeAndStopRepeatedly/Fibers, where the default would number the parameter
// values.
INSTANTIATE_TEST_SUITE_P(, BothSchedulers, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Fibers" : "Threads"; });

// One start-up call made to fail: the n-th call of the function named, counted for that name
// alone. {"OpenLibrary", 2} is thus the fourth entry of the table and still the second
// OpenLibrary. A start-up step added in front of others of its name shifts their numbers. error is
// the secondary result the start must then report.
struct StartupFault {
    const char* call;
    long n;
    LONG error;
    const char* what;
};

// Every resource start-up takes, in the order it takes them.
const StartupFault kStartupFaults[] = {
    {"CreateMsgPort", 1, ERROR_NO_FREE_STORE, "handler port"},
    {"OpenLibrary", 1, ERROR_NO_FREE_STORE, "dos.library"},
    {"GetInterface", 1, ERROR_NO_FREE_STORE, "dos interface"},
    {"OpenLibrary", 2, ERROR_NO_FREE_STORE, "utility.library"},
    {"GetInterface", 2, ERROR_NO_FREE_STORE, "utility interface"},
    {"AllocVec", 1, ERROR_NO_FREE_STORE, "disk image"},
    {"CreateMsgPort", 2, ERROR_NO_FREE_STORE, "disk port"},
    {"CreateIORequest", 1, ERROR_NO_FREE_STORE, "disk request"},
    {"OpenDevice", 1, ERROR_DEVICE_NOT_MOUNTED, "disk device"},
    {"CreateMsgPort", 3, ERROR_NO_FREE_STORE, "timer port"},
    {"CreateIORequest", 2, ERROR_NO_FREE_STORE, "timer request"},
    {"OpenDevice", 2, ERROR_DEVICE_NOT_MOUNTED, "timer.device"},
    {"AllocSignal", 1, ERROR_NO_FREE_STORE, "change signal"},
    {"AllocVec", 2, ERROR_NO_FREE_STORE, "change request"},
};

// Each round mounts the handler on an ExecBase that fails one call, then expects the start to be
// answered with that entry's error and everything taken before the failing call to be given back.
// The disk stays in the drive throughout, so the good start at the end finds it.
TEST_P(BothSchedulers, EachStartupFailureIsAnsweredAndUndone) {
    Insert(testkit::BlankImage());
    for (const StartupFault& fault : kStartupFaults) {
        SCOPED_TRACE(fault.what);
        long before = host::OutstandingAllocations();
        host::FaultPlan plan;
        plan.Fail(fault.call, fault.n);
        ExecBase* sysbase = host::MakeFaultySysBase(&plan);
        host::MountOptions options;
        options.sysbase = sysbase;
        EXPECT_FALSE(Start(options));
        // Guards the table itself: if start-up made fewer calls of that name than n, the fault
        // would not fire and the round would test nothing.
        EXPECT_TRUE(plan.Fired());
        EXPECT_EQ(mount().StartRes1(), 0);
        EXPECT_EQ(mount().StartRes2(), fault.error);
        // A null dn_Task tells DOS that no handler serves the device, so a failed start must not
        // leave the port it had created in the node.
        EXPECT_EQ(mount().Node()->dn_Task, nullptr);
        EXPECT_FALSE(Running());
        // The mount was given the faulty ExecBase, so it goes before that is freed. The allocation
        // count is compared after the unmount, so it covers what the mount held as well as what
        // the failed start took.
        Unmount();
        EXPECT_EQ(host::OutstandingAllocations(), before);
        host::FreeFaultySysBase(sysbase);
    }
    // Nothing of the failed attempts stands in the way of a good one.
    EXPECT_TRUE(Start());
    EXPECT_EQ(host::VolumeNames(), std::vector<std::string>{"test"});
}

TEST_F(HandlerTest, StartupWithoutMountParametersIsRefused) {
    host::MountOptions options;
    options.omitStartup = true;
    EXPECT_FALSE(Start(options));
    EXPECT_EQ(mount().StartRes2(), ERROR_REQUIRED_ARG_MISSING);
    EXPECT_EQ(mount().Node()->dn_Task, nullptr);
}

TEST_P(BothSchedulers, StartupNamesTheHandlersOwnPort) {
    ASSERT_TRUE(Start());
    EXPECT_EQ(mount().StartRes1(), DOSTRUE);
    EXPECT_EQ(mount().StartRes2(), 0);
    ASSERT_NE(mount().Port(), nullptr);
    // dn_Task holds the message port that packets are sent to, not the process. dn_Startup must
    // still be the BPTR of the mount's own startup data, untouched by the handler.
    EXPECT_EQ(mount().Node()->dn_Task, mount().Port());
    EXPECT_EQ(mount().Node()->dn_Startup, MKBADDR(mount().Startup()));
}

TEST_P(BothSchedulers, PacketsThatNeedNoObject) {
    // Each action goes out without arguments to a handler with an empty drive. A refusal mostly
    // has 0 as its primary result, but ACTION_SET_FILE_SIZE needs -1, since 0 is a valid size.
    struct Case {
        LONG action;
        SIPTR res1;
        SIPTR res2;
    };
    const Case cases[] = {
        {ACTION_SET_FILE_SIZE, -1, ERROR_ACTION_NOT_KNOWN},
        {ACTION_CREATE_DIR, 0, ERROR_INVALID_COMPONENT_NAME},
        {ACTION_IS_FILESYSTEM, DOSTRUE, 0},
        {ACTION_CURRENT_VOLUME, 0, 0},  // no disk in the drive
        {12345, 0, ERROR_ACTION_NOT_KNOWN},
        {ACTION_COLLECT, 0, ERROR_ACTION_NOT_KNOWN},
        // Numbers around the handled ones: below, between and just above.
        {-7, 0, ERROR_ACTION_NOT_KNOWN},
        {ACTION_NIL, 0, ERROR_ACTION_NOT_KNOWN},
        {ACTION_SAME_LOCK + 1, 0, ERROR_ACTION_NOT_KNOWN},
        {ACTION_EXAMINE_FH + 1, 0, ERROR_ACTION_NOT_KNOWN},
    };
    ASSERT_TRUE(Start());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        host::PacketResult result = client().Send(c.action);
        EXPECT_EQ(result.res1, c.res1);
        EXPECT_EQ(result.res2, c.res2);
    }
}

TEST_F(HandlerTest, CurrentVolumeNamesTheMountedVolume) {
    Insert(testkit::BlankImage("work"));
    ASSERT_TRUE(Start());
    host::PacketResult result = client().Send(ACTION_CURRENT_VOLUME);
    // The result is a BPTR, so the address of the volume's DOS list node is converted before the
    // comparison.
    EXPECT_EQ(result.res1, MKBADDR(host::FindVolume("work")));
    EXPECT_EQ(result.res2, 0);
}

std::vector<uint8_t> ImageWithVersion(uint8_t version) {
    std::vector<uint8_t> image = testkit::BlankImage("odd");
    // Byte 2 of sector 18/0 is the DOS version, 'A' on an ordinary disk. With another value the
    // disk still mounts, but its state is reported as ID_VALIDATING.
    image[testkit::Ts2Offset(18, 0) + 2] = version;
    return image;
}

// What goes into the drive, then what ACTION_DISK_INFO must say about it. Without a mounted disk
// all 683 blocks count as used, so no space seems free. A fresh disk has 19 in use, the whole of
// track 18, which leaves 664 free.
struct InfoCase {
    const char* what;
    std::vector<uint8_t> image;  // empty: no disk
    bool readOnly;
    long failBlock;              // a block that never reads, or -1
    LONG diskType;
    LONG diskState;
    LONG used;
    bool mounted;
};

TEST_F(HandlerTest, DiskInfoDescribesTheDrive) {
    const InfoCase cases[] = {
        {"no disk", {}, false, -1, ID_NO_DISK_PRESENT, ID_VALIDATED, 683, false},
        {"unreadable BAM", testkit::BlankImage(), false, 357, ID_UNREADABLE_DISK, ID_VALIDATED, 683, false},
        {"fresh disk", testkit::BlankImage(), false, -1, ID_CBM_DISK, ID_VALIDATED, 19, true},
        {"protected medium", testkit::BlankImage(), true, -1, ID_CBM_DISK, ID_WRITE_PROTECTED, 19, true},
        {"other DOS version", ImageWithVersion('B'), false, -1, ID_CBM_DISK, ID_VALIDATING, 19, true},
    };
    for (const InfoCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The handler is stopped and started once per case, but the drive lives on, so the disk
        // and the read faults of the case before are removed first.
        Eject();
        drive().ClearFaults();
        if (!c.image.empty()) Insert(c.image, c.readOnly);
        // Set before the start, because the BAM is read when the disk is mounted. The 17 tracks
        // before track 18 have 21 sectors each, so 18/0 is block 17 * 21 = 357.
        if (c.failBlock >= 0) drive().FailReads(c.failBlock, -1);
        ASSERT_TRUE(Start());
        InfoData* info = host::DosClient::NewInfo();
        // Marker values: they must survive when no volume is mounted, which shows that the handler
        // leaves both fields alone, and must be overwritten when one is.
        info->id_VolumeNode = 77;
        info->id_InUse = 77;
        ASSERT_TRUE(client().DiskInfo(info));
        EXPECT_EQ(info->id_DiskType, c.diskType);
        EXPECT_EQ(info->id_DiskState, c.diskState);
        EXPECT_EQ(info->id_NumBlocks, 683);
        EXPECT_EQ(info->id_NumBlocksUsed, c.used);
        // A 256-byte block begins with the two-byte link to the next one, which leaves 254 bytes
        // for data.
        EXPECT_EQ(info->id_BytesPerBlock, 254);
        EXPECT_EQ(info->id_UnitNumber, 0);
        if (c.mounted) {
            EXPECT_EQ(info->id_VolumeNode, MKBADDR(host::FindVolume(host::VolumeNames().at(0))));
            EXPECT_EQ(info->id_InUse, 0);
        } else {
            EXPECT_EQ(info->id_VolumeNode, 77);
            EXPECT_EQ(info->id_InUse, 77);
        }
        // The unreadable BAM was tried 10 times at insertion.
        EXPECT_EQ(info->id_NumSoftErrors, c.failBlock >= 0 ? 10 : 0);
        host::DosClient::Free(info);
        Stop();
    }
}

TEST_F(HandlerTest, InfoRefusesALockOfAnotherVolume) {
    Insert(testkit::BlankImage());
    ASSERT_TRUE(Start());
    // A made-up lock in the test's own memory whose volume matches no mounted one. It is aligned
    // because a BPTR drops the low two bits of an address, so an unaligned lock would come back as
    // a different pointer.
    alignas(8) FileLock foreign{};
    foreign.fl_Volume = 12345;
    InfoData* info = host::DosClient::NewInfo();
    info->id_DiskType = 77;
    host::PacketResult result = client().Send(ACTION_INFO, MKBADDR(&foreign), MKBADDR(info));
    EXPECT_EQ(result.res1, 0);
    EXPECT_EQ(result.res2, ERROR_DEVICE_NOT_MOUNTED);
    // The marker set above is still there: the lock is checked before anything is written to the
    // info block.
    EXPECT_EQ(info->id_DiskType, 77);
    // Without a lock it answers for the disk in the drive.
    result = client().Send(ACTION_INFO, 0, MKBADDR(info));
    EXPECT_EQ(result.res1, DOSTRUE);
    EXPECT_EQ(info->id_DiskType, ID_CBM_DISK);
    host::DosClient::Free(info);
}

TEST_F(PacketTest, InfoOnALockOfTheMountedVolume) {
    // The first disk's BAM never reads: ten failed transfers.
    Insert(testkit::BlankImage("bad"));
    drive().FailReads(357, -1);
    ASSERT_TRUE(Start());
    // The fault belongs to a block number of the drive, not to a disk. Left in place it would also
    // hit the BAM of the next disk, which is block 357 again.
    drive().ClearFaults();
    SwapDisk(testkit::BlankImage("work"));
    BPTR root = client().Lock("work:");
    ASSERT_NE(root, 0) << client().LastError();
    InfoData* info = host::DosClient::NewInfo();
    host::PacketResult result = client().Send(ACTION_INFO, root, MKBADDR(info));
    EXPECT_EQ(result.res1, DOSTRUE);
    EXPECT_EQ(info->id_DiskType, ID_CBM_DISK);
    EXPECT_EQ(info->id_VolumeNode, MKBADDR(host::FindVolume("work")));
    // id_InUse is DOSTRUE while the root lock is held. After UnLock the same field reads 0, with
    // the volume still mounted.
    EXPECT_EQ(info->id_InUse, DOSTRUE);
    // The errors count since the start, whatever disk they were on.
    EXPECT_EQ(info->id_NumSoftErrors, 10);
    EXPECT_TRUE(client().UnLock(root));
    ASSERT_TRUE(client().Info(0, info));
    EXPECT_EQ(info->id_InUse, 0);
    host::DosClient::Free(info);
}

TEST_F(HandlerTest, InfoPacketsWithoutAnInfoBlockAreRefused) {
    ASSERT_TRUE(Start());
    EXPECT_EQ(client().Send(ACTION_DISK_INFO, 0).res2, ERROR_REQUIRED_ARG_MISSING);
    EXPECT_EQ(client().Send(ACTION_INFO, 0, 0).res2, ERROR_REQUIRED_ARG_MISSING);
    // A packet that must succeed comes last, to show that the two null pointers were refused and
    // the handler still serves.
    EXPECT_TRUE(client().IsFileSystem());
}

// User and system time of the whole process, all threads together, so the handler's own thread is
// counted when it has one.
double ProcessCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

TEST_F(HandlerTest, IdleLoadingReadsEachBlockOnceThenSleeps) {
    Insert(testkit::BlankImage());
    ASSERT_TRUE(Start());
    WaitUntilLoaded();
    // Exactly one read for each block, so the loader does not fetch again what the mount has
    // already read, such as the BAM.
    for (long b = 0; b < 683; ++b) ASSERT_EQ(drive().Reads(b), 1) << "block " << b;
    EXPECT_EQ(drive().TotalWrites(), 0);
    EXPECT_GE(drive().MotorOffs(), 1);

    // Loaded and idle: no transfers and next to no CPU until a signal comes.
    long reads = drive().TotalReads();
    // A handler that polled in place of sleeping would use up to 0.2 seconds of CPU over this
    // wait, twice the limit. The Sync that follows makes a round trip, and the unchanged read
    // count shows that waking for a packet starts no transfer.
    double cpu = ProcessCpuSeconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_LT(ProcessCpuSeconds() - cpu, 0.1);
    Sync();
    EXPECT_EQ(drive().TotalReads(), reads);
}

TEST_F(HandlerTest, IdleLoadingSkipsAFailingBlockAndCountsItOnce) {
    Insert(testkit::BlankImage());
    drive().FailReads(500, -1);
    ASSERT_TRUE(Start());
    WaitUntilLoaded();
    // The idle loader tries a bad block once and goes on, in contrast to the ten attempts made on
    // demand. That one failure is counted as a soft error, but the user is not asked, since no
    // client wanted the block.
    EXPECT_EQ(drive().Reads(500), 1);
    InfoData* info = host::DosClient::NewInfo();
    ASSERT_TRUE(client().DiskInfo(info));
    EXPECT_EQ(info->id_NumSoftErrors, 1);
    EXPECT_TRUE(host::RequestsShown().empty());
    host::DosClient::Free(info);
}

TEST_P(BothSchedulers, ShutdownTakesTheVolumesOutAndHandsOverToTheLockHandler) {
    Insert(testkit::BlankImage("work"));
    ASSERT_TRUE(Start());
    DeviceNode* node = mount().Node();
    // The mount may have sent input events of its own. Cleared here, the list compared below holds
    // just what the shutdown sends.
    host::ClearInputEvents();
    SIPTR res2 = -1;
    EXPECT_EQ(Stop(&res2), DOSTRUE);
    EXPECT_EQ(res2, 0);
    EXPECT_FALSE(Running());
    EXPECT_TRUE(host::VolumeNames().empty());
    EXPECT_EQ(host::InputEventClasses(), std::vector<UBYTE>{IECLASS_DISKINSERTED});
    // Packets sent to the device after the shutdown arrive at the lock handler's port, which is
    // why the node was fetched while the handler was still running.
    EXPECT_EQ(node->dn_Task, host::SysBase()->MainInterface->FindPort(host::kLockHandlerPortName));
}

TEST_P(BothSchedulers, ShutdownHandsEveryLockOver) {
    Insert(testkit::BlankImage("work"));
    ASSERT_TRUE(Start());
    BPTR root = client().Lock("work:");
    BPTR again = client().Lock("work:");
    ASSERT_NE(root, 0);
    ASSERT_NE(again, 0);
    EXPECT_EQ(Stop(), DOSTRUE);
    // Two locks on the same root are two objects, and both must be handed over. The lists are
    // sorted because the order of the handover is not part of the rule. BADDR turns the client's
    // BPTRs into the plain addresses that are collected.
    std::vector<SIPTR> handed;
    for (const host::Collected& item : host::CollectedObjects()) {
        EXPECT_EQ(item.kind, CMODE_LOCK);
        handed.push_back(item.object);
    }
    std::sort(handed.begin(), handed.end());
    std::vector<SIPTR> expected{SIPTR(BADDR(root)), SIPTR(BADDR(again))};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(handed, expected);
}

TEST_F(HandlerTest, ShutdownWithoutALockHandlerReleasesTheLocksItself) {
    Insert(testkit::BlankImage("work"));
    ASSERT_TRUE(Start());
    ASSERT_NE(client().Lock("work:"), 0);
    // With its port gone there is no one to take the lock, so dn_Task must end as null and not
    // point at a port that no longer exists.
    host::StopLockHandler();
    EXPECT_EQ(Stop(), DOSTRUE);
    EXPECT_EQ(mount().Node()->dn_Task, nullptr);
    EXPECT_TRUE(host::VolumeNames().empty());
    // The fixture finds the lock freed.
}

// Polls with a generous bound, so a slow machine only makes a test slower.
template <typename Condition>
bool Eventually(Condition condition) {
    // The steady clock is not moved by changes to the system time. The condition is tried before
    // the deadline is looked at, so one that already holds returns true without sleeping.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST_F(HandlerTest, NestedShutdownIsRefusedAndTheOuterOneCompletes) {
    Insert(testkit::BlankImage("work"));
    ASSERT_TRUE(Start());
    // The outer shutdown keeps waiting for the DOS list and serves packets
    // meanwhile; a second shutdown reaches it there.
    host::RefuseDosEntryChanges(1L << 40);
    // Written by the shutdown thread and read after the join, which is what makes the plain
    // variable sufficient. The shutdown needs a thread of its own because the call does not return
    // until the handler has ended.
    SIPTR outer = 0;
    std::thread shutdown([&] { outer = mount().Shutdown(); });
    // The shutdown is under way once its first try to change the DOS list
    // was refused.
    ASSERT_TRUE(Eventually([] { return host::DosEntryChangesRefused() > 0; }));
    host::PacketResult nested = client().Send(ACTION_SHUTDOWN);
    EXPECT_EQ(nested.res1, 0);
    EXPECT_EQ(nested.res2, ERROR_OBJECT_IN_USE);
    EXPECT_TRUE(client().IsFileSystem());
    // The refusal must be lifted before the join: until the DOS list can be changed the outer
    // shutdown cannot end, and the join would wait for it forever.
    host::RefuseDosEntryChanges(0);
    shutdown.join();
    EXPECT_EQ(outer, DOSTRUE);
    EXPECT_FALSE(Running());
    EXPECT_TRUE(host::VolumeNames().empty());
}

// Holds the handler inside a requester until released, so that a test can
// queue packets behind the one it is serving.
class RequesterLatch {
public:
    // The answerer runs where the requester is shown, so waiting in it holds up the handler. It
    // reports that it was entered, then sleeps until Release. The wait gives up the mutex, so
    // AwaitEntered and Release can take it meanwhile. The 0 it returns makes the pending open
    // fail.
    RequesterLatch() {
        host::SetAnswerer([this](const host::Request&) {
            std::unique_lock<std::mutex> hold(lock_);
            entered_ = true;
            changed_.notify_all();
            changed_.wait(hold, [this] { return released_; });
            return LONG(0);
        });
    }
    // The installed answerer holds a pointer to this object, so it is replaced before the object
    // goes away.
    ~RequesterLatch() { host::SetAnswerer(host::FixedAnswerer(0)); }
    // True once the handler is in the requester; false when finish() came first.
    bool AwaitEntered() {
        std::unique_lock<std::mutex> hold(lock_);
        // Waiting for entered_ alone would hang if the open ended without a requester. Finish,
        // called once the open is answered, wakes this wait too, and the result then tells which
        // of the two happened.
        changed_.wait(hold, [this] { return entered_ || finished_; });
        return entered_;
    }
    void Finish() { Set(&finished_); }
    void Release() { Set(&released_); }

private:
    // The flag changes under the mutex, so a waiter cannot test it, miss the change and then sleep
    // through the notification. All waiters are woken because the answerer and AwaitEntered share
    // one condition variable.
    void Set(bool* flag) {
        std::lock_guard<std::mutex> hold(lock_);
        *flag = true;
        changed_.notify_all();
    }
    std::mutex lock_;
    std::condition_variable changed_;
    // The flags go from false to true and are not reset, so one latch serves one requester.
    bool entered_ = false;
    bool released_ = false;
    bool finished_ = false;
};

TEST_F(HandlerTest, PacketsQueuedBehindTheShutdownGoToTheLockHandler) {
    testkit::ImageBuilder builder(testkit::BlankImage("work"));
    // 600 bytes fill 254 + 254 + 92 bytes of three blocks. The fault is put on the second, so the
    // disk mounts normally and the trouble starts when the file is opened.
    std::vector<testkit::BlockAddr> chain = builder.AddFile("data", std::string(600, 'x'));
    Insert(builder.image());
    drive().FailReads(testkit::BlockNumber(chain[1].track, chain[1].sector), -1);
    ASSERT_TRUE(Start());
    RequesterLatch latch;
    host::PacketResult opened;
    MsgPort* port = mount().Port();
    // The client lives on the thread that waits for its answer.
    std::thread opener([&] {
        host::DosClient client(port);
        host::BString name("work:data");
        alignas(8) FileHandle handle{};
        opened = client.Send(ACTION_FINDINPUT, MKBADDR(&handle), 0, name.bstr());
        latch.Finish();
    });
    if (!latch.AwaitEntered()) {
        // The thread is joined before FAIL leaves the test, because destroying a std::thread that
        // is still joinable ends the program.
        opener.join();
        FAIL() << "opening the file asked nothing about its unreadable block";
    }
    SIPTR stopped = 0;
    std::thread shutdown([&] { stopped = mount().Shutdown(); });
    // The handler is held in the requester, so the request stays queued.
    ASSERT_TRUE(Eventually([port] { return host::MessagesWaiting(port); }));
    // These packets are sent after the shutdown request is seen waiting at the port, so they stand
    // behind it in the queue. Once released, the handler answers the open, serves the shutdown and
    // must pass on both of them, in the order they were sent.
    host::DosClient late(port);
    late.SendAsync(ACTION_IS_FILESYSTEM);
    late.SendAsync(ACTION_CURRENT_VOLUME);
    latch.Release();
    opener.join();
    shutdown.join();
    EXPECT_EQ(opened.res1, 0);
    EXPECT_EQ(stopped, DOSTRUE);
    // The lock handler answers what was passed on to it.
    EXPECT_EQ(late.WaitReply().res2, ERROR_DEVICE_NOT_MOUNTED);
    EXPECT_EQ(late.WaitReply().res2, ERROR_DEVICE_NOT_MOUNTED);
    EXPECT_EQ(host::ForwardedActions(), (std::vector<LONG>{ACTION_IS_FILESYSTEM, ACTION_CURRENT_VOLUME}));
}

// A file whose second block never reads.
std::vector<uint8_t> ImageWithBadFile(testkit::BlockAddr* bad) {
    testkit::ImageBuilder builder(testkit::BlankImage("work"));
    std::vector<testkit::BlockAddr> chain = builder.AddFile("data", std::string(600, 'x'));
    *bad = chain[1];
    // One status byte per block follows the image data, indexed by block number. Every block gets
    // 0x01, and the 0x05 for the second block of the file makes its reads fail. The fault thus
    // belongs to the disk and not to the drive.
    std::vector<uint8_t> image = builder.image();
    image.resize(host::kImageSizeWithErrors, 0x01);
    image[testkit::kImageSize + testkit::BlockNumber(bad->track, bad->sector)] = 0x05;
    return image;
}

TEST_F(HandlerTest, AnUnreadableBlockIsPutToTheUser) {
    testkit::BlockAddr bad;
    Insert(ImageWithBadFile(&bad));
    ASSERT_TRUE(Start());
    host::SetAnswerer(host::FixedAnswerer(2));  // "Ignore"
    FileHandle* file = client().Open("work:data", ACTION_FINDINPUT);
    ASSERT_EQ(host::RequestsShown().size(), 1u);
    host::Request request = host::RequestsShown()[0];
    EXPECT_EQ(request.text, "Volume work has a\nread/write error on\ntrack " + std::to_string(bad.track) +
                                ", sector " + std::to_string(bad.sector) + ".");
    // Ten attempts on demand, after one in idle time if the loader got there first.
    long reads = drive().Reads(testkit::BlockNumber(bad.track, bad.sector));
    EXPECT_GE(reads, 10);
    EXPECT_LE(reads, 11);
    // What the open makes of the ignored block's slot depends on what it
    // held before; the image is not cleared.
    if (file) client().Close(file);
}

TEST_F(HandlerTest, AProcessWithoutRequestersGetsTheFailure) {
    testkit::BlockAddr bad;
    Insert(ImageWithBadFile(&bad));
    ASSERT_TRUE(Start());
    host::SetAnswerer(host::FixedAnswerer(2));
    auto* self = reinterpret_cast<Process*>(host::Exec()->FindTask(nullptr));
    APTR window = self->pr_WindowPtr;
    // A pr_WindowPtr of -1 is the AmigaDOS convention for a process that wants no requesters. It
    // is set on the test's own process, the sender of the packet, and the handler must respect it
    // although the requester would be its own.
    self->pr_WindowPtr = reinterpret_cast<APTR>(-1);
    FileHandle* file = client().Open("work:data", ACTION_FINDINPUT);
    // Restored before the second open, so that requesters are allowed again. That the second open
    // still fails without asking can then come only from the remembered refusal, not from the
    // window pointer.
    self->pr_WindowPtr = window;
    EXPECT_EQ(file, nullptr);
    EXPECT_NE(client().LastError(), 0);
    EXPECT_TRUE(host::RequestsShown().empty());
    // Declining stands for "Abort All" until the next disk, for everyone.
    EXPECT_EQ(client().Open("work:data", ACTION_FINDINPUT), nullptr);
    EXPECT_TRUE(host::RequestsShown().empty());
}

TEST_P(BothSchedulers, InhibitGateLetsOnlyInfoInhibitAndFormatThrough) {
    Insert(testkit::BlankImage("work"));
    ASSERT_TRUE(Start());
    ASSERT_TRUE(client().Inhibit(true));
    // While inhibited, even the unknown action 12345 gets ERROR_NOT_A_DOS_DISK and not
    // ERROR_ACTION_NOT_KNOWN, so the gate comes before the choice of action. ACTION_SHUTDOWN is
    // refused as well, which keeps the handler running for the rest of the test. ACTION_INFO is
    // refused too; the information packet let through is ACTION_DISK_INFO.
    for (LONG action : std::vector<LONG>{ACTION_INFO, ACTION_IS_FILESYSTEM, ACTION_FREE_LOCK, 12345, ACTION_SHUTDOWN,
                        ACTION_CURRENT_VOLUME, ACTION_LOCATE_OBJECT}) {
        SCOPED_TRACE(action);
        host::PacketResult result = client().Send(action);
        EXPECT_EQ(result.res1, 0);
        EXPECT_EQ(result.res2, ERROR_NOT_A_DOS_DISK);
    }
    InfoData* info = host::DosClient::NewInfo();
    info->id_VolumeNode = 77;
    info->id_InUse = 77;
    ASSERT_TRUE(client().DiskInfo(info));
    // An inhibited drive reports ID_BUSY but otherwise looks like an empty one: all 683 blocks
    // used, and the two marked fields left as the caller set them.
    EXPECT_EQ(info->id_DiskType, ID_BUSY);
    EXPECT_EQ(info->id_NumBlocksUsed, 683);
    EXPECT_EQ(info->id_VolumeNode, 77);
    EXPECT_EQ(info->id_InUse, 77);
    host::DosClient::Free(info);
    EXPECT_TRUE(client().Inhibit(false));
    EXPECT_TRUE(client().IsFileSystem());
}

TEST_P(BothSchedulers, ShutdownWritesPendingChangesFirst) {
    Insert(testkit::BlankImage("work"));
    ASSERT_TRUE(Start());
    FileHandle* file = client().Open("work:new", ACTION_FINDOUTPUT);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(client().Write(file, "hello", 5), 5);
    ASSERT_TRUE(client().Close(file));
    // No time passes: only the shutdown can have written the directory.
    EXPECT_EQ(Stop(), DOSTRUE);
    // The file is read from the raw image, not through the handler, so it is found only if its
    // data and its directory entry reached the disk. CheckImage then looks over the disk as a
    // whole.
    EXPECT_EQ(testkit::ReadFile(DiskImage(), "new"), (std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}));
    EXPECT_TRUE(testkit::CheckImage(DiskImage()).empty());
}

TEST_F(HandlerTest, AFileClosedWhileTheShutdownWaitsForDosReachesTheDisk) {
    Insert(testkit::BlankImage("work"));
    ASSERT_TRUE(Start());
    host::RefuseDosEntryChanges(1L << 40);
    SIPTR stopped = 0;
    std::thread shutdown([&] { stopped = mount().Shutdown(); });
    ASSERT_TRUE(Eventually([] { return host::DosEntryChangesRefused() > 0; }));
    // Served from inside the shutdown's wait for the DOS list.
    FileHandle* file = client().Open("work:late", ACTION_FINDOUTPUT);
    ASSERT_NE(file, nullptr) << client().LastError();
    EXPECT_EQ(client().Write(file, "hello", 5), 5);
    EXPECT_TRUE(client().Close(file));
    // The file is created and closed before the refusal ends, so its changes come after the
    // shutdown has begun. A shutdown that wrote pending changes only at its start would lose them.
    host::RefuseDosEntryChanges(0);
    shutdown.join();
    EXPECT_EQ(stopped, DOSTRUE);
    EXPECT_EQ(testkit::ReadFile(DiskImage(), "late"), (std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}));
    EXPECT_TRUE(testkit::CheckImage(DiskImage()).empty());
}

TEST_F(PacketTest, ShutdownWithAVolumeAwayFromTheDrive) {
    Insert(testkit::BlankImage("work"));
    ASSERT_TRUE(Start());
    // The lock keeps the volume "work" in the DOS list after its disk has left the drive. Without
    // it the shutdown would have one volume to take out and no lock to hand over.
    BPTR kept = client().Lock("work:");
    ASSERT_NE(kept, 0);
    SwapDisk(testkit::BlankImage("other"));
    EXPECT_EQ(host::VolumeNames(), (std::vector<std::string>{"work", "other"}));
    FileHandle* file = client().Open("other:new", ACTION_FINDOUTPUT);
    ASSERT_NE(file, nullptr) << client().LastError();
    EXPECT_EQ(client().Write(file, "hello", 5), 5);
    EXPECT_TRUE(client().Close(file));
    EXPECT_EQ(Stop(), DOSTRUE);
    EXPECT_TRUE(host::VolumeNames().empty());
    std::vector<SIPTR> handed;
    for (const host::Collected& item : host::CollectedObjects()) handed.push_back(item.object);
    EXPECT_EQ(handed, std::vector<SIPTR>{SIPTR(BADDR(kept))});
    // The disk in the drive gets its pending changes, the one away nothing.
    EXPECT_EQ(testkit::ReadFile(DiskImage(), "new"), (std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}));
    EXPECT_TRUE(testkit::CheckImage(DiskImage()).empty());
}

TEST_P(BothSchedulers, StartServeAndStopRepeatedly) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        Insert(testkit::BlankImage(round % 2 ? "odd" : "even"));
        // Counted after the disk is inserted and compared after the unmount, so whatever one round
        // of start, service and stop leaves behind shows up in that same round.
        long before = host::OutstandingAllocations();
        ASSERT_TRUE(Start());
        EXPECT_TRUE(client().IsFileSystem());
        InfoData* info = host::DosClient::NewInfo();
        EXPECT_TRUE(client().DiskInfo(info));
        EXPECT_EQ(info->id_DiskType, ID_CBM_DISK);
        host::DosClient::Free(info);
        EXPECT_EQ(Stop(), DOSTRUE);
        EXPECT_TRUE(host::VolumeNames().empty());
        Unmount();
        EXPECT_EQ(host::OutstandingAllocations(), before);
    }
}

}  // namespace

namespace {

// Waits on a timer request of this process's own for `micros`: a wait that
// lets the scheduler run the handler (and sleep) meanwhile.
void WaitOnOwnTimer(ULONG micros) {
    // DoIO waits through Exec, which lets the cooperative scheduler run the handler's fiber. A
    // plain thread sleep would stop the fibers along with the test.
    ExecIFace* exec = host::Exec();
    MsgPort* port = exec->CreateMsgPort();
    IORequest* request = exec->CreateIORequest(port, sizeof(TimeRequest));
    ASSERT_EQ(exec->OpenDevice("timer.device", UNIT_MICROHZ, request, 0), 0);
    auto* timed = reinterpret_cast<TimeRequest*>(request);
    timed->tr_node.io_Command = TR_ADDREQUEST;
    // The time is split into whole seconds and the remainder: 50000 becomes 0 seconds and 50000
    // microseconds, 1500000 becomes 1 and 500000.
    timed->tr_time = TimeVal{micros / 1000000, micros % 1000000};
    exec->DoIO(request);
    // Taken down in reverse order: the device is closed through the request, and the request goes
    // before the port it replies to.
    exec->CloseDevice(request);
    exec->DeleteIORequest(request);
    exec->DeleteMsgPort(port);
}

}  // namespace

// On the real clock the delayed write-back reaches the disk with the
// handler running on, both while its client only waits and while the
// client keeps it busy with packets (then no one ever sleeps).
TEST_P(BothSchedulers, TheWriteBackRunsOnTheRealClockWhetherTheClientWaitsOrKeepsItBusy) {
    // Switched before the start, so that the write-back delay set by the handler passes in real
    // time and not through AdvanceSeconds.
    host::UseRealClock();
    Insert(testkit::BlankImage("work"));
    ASSERT_TRUE(Start());
    const std::vector<uint8_t> hello{'h', 'e', 'l', 'l', 'o'};
    auto onDisk = [this, &hello](const std::string& name) {
        // ReadFile throws when the name is not in the directory, which is the normal state until
        // the write-back has run. It counts as "not yet" and the loop below goes on.
        try {
            return testkit::ReadFile(DiskImage(), name) == hello;
        } catch (const std::exception&) {
            return false;  // no entry yet
        }
    };
    for (bool busy : {false, true}) {
        SCOPED_TRACE(busy ? "busy" : "waiting");
        std::string name = busy ? "work:busy" : "work:idle";
        FileHandle* file = client().Open(name, ACTION_FINDOUTPUT);
        ASSERT_NE(file, nullptr) << client().LastError();
        ASSERT_EQ(client().Write(file, "hello", 5), 5);
        ASSERT_TRUE(client().Close(file));
        auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Both rounds run on one handler, so the second also shows that the delay works again
        // after a first write-back. substr(5) drops "work:", since the directory on the disk holds
        // the bare name.
        while (!onDisk(name.substr(5)) && std::chrono::steady_clock::now() < giveUp) {
            if (busy) {
                client().IsFileSystem();
            } else {
                WaitOnOwnTimer(50'000);
            }
        }
        EXPECT_TRUE(onDisk(name.substr(5)));
        EXPECT_TRUE(testkit::CheckImage(DiskImage()).empty());
    }
    EXPECT_EQ(Stop(), DOSTRUE);
}
