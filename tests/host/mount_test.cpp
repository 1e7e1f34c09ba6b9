// The mount helper and the packet client against a minimal handler written
// here: it takes the start-up packet at its process port, answers from a
// port of its own, records every packet it gets and answers each the way
// handlers do (to the port in dp_Port, which then names the handler).
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "host/client.h"
#include "host/mount.h"
#include "host/system.h"

using namespace host;

namespace {

// Actions of the minimal handler beyond the ones it serves as a handler.
constexpr LONG kHold = 5001;     // kept unanswered until the next packet comes
// Serve gives this its own case because an action without one falls through to the general DOSTRUE
// answer, and then no test could see an error code travel back to the client.
constexpr LONG kUnknown = 4242;  // answered "action not known"
// The marker answers differ from each other and from DOSTRUE, so a result alone tells which branch
// of Serve produced it.
constexpr SIPTR kHeldAnswer = 77;
constexpr SIPTR kLockAnswer = 0x55;
// Serve stores this in fh_Arg1 when a file is opened. Read, Write, Seek and Close must then send
// it as their first argument, which shows that they take it from the handle and do not send the
// handle's own address.
constexpr SIPTR kFileState = 0x4440;

// A copy by value, names included, because the packet and its strings belong to the sender again
// once it is answered.
struct Received {
    SIPTR action = 0;
    SIPTR args[4] = {};
    std::vector<std::string> names;  // the BSTR arguments, in order
    MsgPort* sender = nullptr;
    bool linked = false;  // message and packet name each other
};

// What the start-up packet carried. processPort is the port it arrived at, kept so that a test can
// tell it from the port the handler serves afterwards.
struct StartupSeen {
    Received packet;
    std::string device;
    ULONG unit = 0;
    ULONG flags = 0;
    MsgPort* processPort = nullptr;
};

// Guards startupSeen and received: with the thread scheduler the handler writes them on its own
// thread while the test reads them. endWithoutAnswer is read outside this lock and is atomic for
// that reason.
std::mutex seenLock;
StartupSeen startupSeen;
std::vector<Received> received;
std::atomic<bool> endWithoutAnswer{false};

// A BSTR is a BPTR to a length byte followed by that many characters, so the text is taken by
// count and not up to a terminator. The bytes 3, 'f', 'o', 'o' give "foo"; a zero BSTR gives an
// empty string.
std::string BstrText(SIPTR bstr) {
    if (!bstr) return {};
    const auto* bytes = static_cast<const unsigned char*>(BADDR(bstr));
    return std::string(reinterpret_cast<const char*>(bytes + 1), bytes[0]);
}

// Which arguments (1-based) of an action are names.
std::vector<int> NameArgs(SIPTR action) {
    // An action not listed has its arguments recorded as plain numbers. Listing one whose argument
    // is not a BSTR would make Record follow that number as a pointer.
    switch (action) {
    case ACTION_LOCATE_OBJECT:
    case ACTION_DELETE_OBJECT: return {2};
    case ACTION_RENAME_OBJECT: return {2, 4};
    case ACTION_RENAME_DISK:
    case ACTION_FORMAT: return {1};
    case ACTION_FINDINPUT:
    case ACTION_FINDOUTPUT:
    case ACTION_FINDUPDATE: return {3};
    default: return {};
    }
}

// Has to run before the packet is answered: Answer overwrites dp_Port, which is the sender noted
// here, and the sender may reuse the packet afterwards.
Received Record(Message* message) {
    // In the DOS packet convention the message's node name is not text but the address of the
    // packet; dp_Link points back from the packet to the message.
    auto* packet = reinterpret_cast<DosPacket*>(message->mn_Node.ln_Name);
    Received r;
    r.action = packet->dp_Type;
    SIPTR args[4] = {packet->dp_Arg1, packet->dp_Arg2, packet->dp_Arg3, packet->dp_Arg4};
    std::copy(args, args + 4, r.args);
    for (int n : NameArgs(r.action)) r.names.push_back(BstrText(args[n - 1]));
    r.sender = packet->dp_Port;
    r.linked = packet->dp_Link == message;
    return r;
}

// The reply port is read out first, since the same field then has to carry the handler's port back
// to the sender.
void Answer(ExecIFace* exec, DosPacket* packet, MsgPort* ours, SIPTR res1, SIPTR res2) {
    MsgPort* sender = packet->dp_Port;
    packet->dp_Port = ours;
    packet->dp_Res1 = res1;
    packet->dp_Res2 = res2;
    // Sending comes last: from here on the packet is the sender's, so the results must already be
    // in place and nothing may touch it afterwards.
    exec->PutMsg(sender, packet->dp_Link);
}

// Serves one packet; false once it has served the shutdown.
bool Serve(ExecIFace* exec, DosPacket* packet, MsgPort* port, bool& inhibited, DosPacket*& held) {
    // A held packet is answered ahead of the new one, so its reply reaches the client's port
    // first. Clearing held before the switch prevents a second answer and leaves room for another
    // kHold.
    if (held) {
        Answer(exec, held, port, kHeldAnswer, 0);
        held = nullptr;
    }
    // Cases that return have answered or held the packet themselves; those that break, and actions
    // not named here, get the DOSTRUE answer at the end. Each packet must take just one of these
    // ways, or its sender would wait forever or get it twice.
    switch (packet->dp_Type) {
    case kHold: held = packet; return true;
    case kUnknown: Answer(exec, packet, port, 0, ERROR_ACTION_NOT_KNOWN); return true;
    case ACTION_SHUTDOWN:
        // A refusal returns true, so the handler keeps running and can be asked again after the
        // inhibit is lifted.
        if (inhibited) {
            Answer(exec, packet, port, 0, ERROR_NOT_A_DOS_DISK);
            return true;
        }
        Answer(exec, packet, port, DOSTRUE, 0);
        return false;
    // Exactly DOSTRUE sets the state; another value, such as the 0 sent for "off", clears it.
    case ACTION_INHIBIT: inhibited = packet->dp_Arg1 == DOSTRUE; break;
    case ACTION_LOCATE_OBJECT: Answer(exec, packet, port, kLockAnswer, 0); return true;
    // The third argument is the byte count, so a request for 10 bytes reports 10 as done. The
    // buffer itself is not touched.
    case ACTION_READ:
    case ACTION_WRITE: Answer(exec, packet, port, packet->dp_Arg3, 0); return true;
    case ACTION_FINDINPUT:
    case ACTION_FINDOUTPUT:
    // The handle is the client's memory and is filled in before the answer, so that the value is
    // there when the open call returns.
    case ACTION_FINDUPDATE: static_cast<FileHandle*>(BADDR(packet->dp_Arg1))->fh_Arg1 = kFileState; break;
    }
    Answer(exec, packet, port, DOSTRUE, 0);
    return true;
}

LONG MiniHandler(STRPTR, LONG, ExecBase* sysbase) {
    ExecIFace* exec = sysbase->MainInterface;
    auto* self = reinterpret_cast<Process*>(exec->FindTask(nullptr));
    // WaitPort only waits and leaves the message queued; GetMsg takes it off the port.
    exec->WaitPort(&self->pr_MsgPort);
    Message* message = exec->GetMsg(&self->pr_MsgPort);
    auto* startup = reinterpret_cast<DosPacket*>(message->mn_Node.ln_Name);
    {
        std::lock_guard<std::mutex> guard(seenLock);
        startupSeen.packet = Record(message);
        startupSeen.processPort = &self->pr_MsgPort;
        // The second argument is zero when the mount omits its parameters, and then there is no
        // start-up message to read.
        if (startup->dp_Arg2) {
            auto* fssm = static_cast<FileSysStartupMsg*>(BADDR(startup->dp_Arg2));
            startupSeen.device = BstrText(fssm->fssm_Device);
            startupSeen.unit = fssm->fssm_Unit;
            startupSeen.flags = fssm->fssm_Flags;
        }
    }
    if (endWithoutAnswer) return 0;
    // Refused from the process port, before a port is created or dn_Task is set, so a failed start
    // leaves the node without a handler.
    if (!startup->dp_Arg2) {
        Answer(exec, startup, &self->pr_MsgPort, 0, ERROR_REQUIRED_ARG_MISSING);
        return 0;
    }
    MsgPort* port = exec->CreateMsgPort();
    // The port is published in the node and in dp_Arg4 before the answer goes out, because the
    // starter may look at both as soon as it has the reply.
    static_cast<DeviceNode*>(BADDR(startup->dp_Arg3))->dn_Task = port;
    startup->dp_Arg4 = reinterpret_cast<SIPTR>(port);
    Answer(exec, startup, port, DOSTRUE, 0);

    bool inhibited = false;
    DosPacket* held = nullptr;
    // One wake-up can stand for several messages, so the inner loop empties the port before
    // waiting again. It tests running first, so no message is taken after an accepted shutdown.
    for (bool running = true; running;) {
        exec->WaitPort(port);
        while (running && (message = exec->GetMsg(port))) {
            {
                std::lock_guard<std::mutex> guard(seenLock);
                // Recorded before it is served: once the answer is out, the test may look for the
                // packet in received at once.
                received.push_back(Record(message));
            }
            running = Serve(exec, reinterpret_cast<DosPacket*>(message->mn_Node.ln_Name), port, inhibited, held);
        }
    }
    // No held packet can be left at this point, since the shutdown packet itself made Serve answer
    // it first.
    exec->DeleteMsgPort(port);
    return 0;
}

// Under both schedulers: the handler a thread of its own, or a fiber on the
// test's thread (the parameter).
class MountTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (GetParam()) UseCooperativeScheduler();
        ASSERT_EQ(CooperativeSchedulerInUse(), GetParam());
        Exec()->FindTask(nullptr);  // this thread's process exists before counting
        std::lock_guard<std::mutex> guard(seenLock);
        startupSeen = {};
        received.clear();
        endWithoutAnswer = false;
        before_ = OutstandingAllocations();
    }
    // Runs after the test body's locals are gone, so whatever the destructors of Mount and
    // DosClient free is already off the count. Going back to threads also sets up the next test,
    // whichever scheduler it asks for.
    void TearDown() override {
        EXPECT_EQ(OutstandingAllocations(), before_) << "allocations leaked";
        EXPECT_TRUE(UseThreadScheduler()) << "a process was left running";
    }

    // Hands out a copy made under the lock, so the caller can examine it while the handler goes
    // on.
    static StartupSeen Startup() {
        std::lock_guard<std::mutex> guard(seenLock);
        return startupSeen;
    }
    static std::vector<Received> Packets() {
        std::lock_guard<std::mutex> guard(seenLock);
        return received;
    }

    long before_ = 0;
};

INSTANTIATE_TEST_SUITE_P(, MountTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Fibers" : "Threads"; });

// Unit and flags change with the round, for example 2 and 0x12 in the last, so values left over
// from an earlier mount would show.
TEST_P(MountTest, StartsServesAndShutsDownAgainAndAgain) {
    for (ULONG round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Mount mount;
        MountOptions options;
        options.device = "test.device";
        options.unit = round;
        options.flags = 0x10 + round;
        ASSERT_TRUE(mount.Start(MiniHandler, options));
        EXPECT_EQ(mount.StartRes1(), DOSTRUE);
        EXPECT_EQ(mount.StartRes2(), 0);
        EXPECT_TRUE(mount.Running());

        StartupSeen seen = Startup();
        EXPECT_EQ(seen.packet.action, ACTION_STARTUP);
        EXPECT_EQ(seen.packet.args[0], 0);
        EXPECT_EQ(seen.packet.args[1], MKBADDR(mount.Startup()));
        EXPECT_EQ(seen.packet.args[2], MKBADDR(mount.Node()));
        EXPECT_TRUE(seen.packet.linked);
        EXPECT_EQ(seen.device, "test.device");
        EXPECT_EQ(seen.unit, round);
        EXPECT_EQ(seen.flags, 0x10 + round);
        EXPECT_NE(mount.Port(), nullptr);
        // The handler must be reached at the port it created, not at the one where it was started.
        EXPECT_NE(mount.Port(), seen.processPort);
        EXPECT_EQ(mount.Node()->dn_Task, mount.Port());

        {
            DosClient client(mount.Port());
            EXPECT_TRUE(client.IsFileSystem());
            EXPECT_EQ(client.LastError(), 0);
            std::vector<Received> packets = Packets();
            // One packet and not two, because the start-up packet goes to startupSeen and never
            // into received.
            ASSERT_EQ(packets.size(), 1u);
            EXPECT_EQ(packets.back().action, ACTION_IS_FILESYSTEM);
            EXPECT_EQ(packets.back().sender, client.ReplyPort());
            EXPECT_TRUE(packets.back().linked);
        }

        // Starts at a value the handler does not send, so the 0 checked below proves that Shutdown
        // wrote it.
        SIPTR res2 = -1;
        EXPECT_EQ(mount.Shutdown(&res2), DOSTRUE);
        EXPECT_EQ(res2, 0);
        EXPECT_FALSE(mount.Running());
        std::lock_guard<std::mutex> guard(seenLock);
        // The next round again expects exactly one packet after its first call.
        received.clear();
    }
}

TEST_P(MountTest, StartupWithoutMountParametersReachesTheHandlerAsZero) {
    Mount mount;
    MountOptions options;
    options.omitStartup = true;
    EXPECT_FALSE(mount.Start(MiniHandler, options));
    EXPECT_EQ(Startup().packet.args[1], 0);
    EXPECT_EQ(Startup().packet.args[2], MKBADDR(mount.Node()));
    EXPECT_EQ(mount.StartRes1(), 0);
    EXPECT_EQ(mount.StartRes2(), ERROR_REQUIRED_ARG_MISSING);
    EXPECT_FALSE(mount.Running());
    EXPECT_EQ(mount.Node()->dn_Task, nullptr);
}

TEST_P(MountTest, HandlerThatEndsWithoutAnsweringDoesNotHangTheStart) {
    // Has to be set before Start, since the handler reads it right after taking the start-up
    // packet.
    endWithoutAnswer = true;
    Mount mount;
    EXPECT_FALSE(mount.Start(MiniHandler));
    EXPECT_EQ(mount.StartRes1(), 0);
    EXPECT_FALSE(mount.Running());
}

TEST_P(MountTest, RefusedShutdownKeepsTheHandlerAndTheDestructorStillEndsIt) {
    {
        Mount mount;
        ASSERT_TRUE(mount.Start(MiniHandler));
        DosClient client(mount.Port());
        // Makes Serve refuse the shutdown below with ERROR_NOT_A_DOS_DISK.
        ASSERT_TRUE(client.Inhibit(true));
        SIPTR res2 = 0;
        EXPECT_EQ(mount.Shutdown(&res2), 0);
        EXPECT_EQ(res2, ERROR_NOT_A_DOS_DISK);
        EXPECT_TRUE(mount.Running());
    }
    // Read after the block, so the last packet is one the destructor caused. MiniHandler leaves
    // its loop only when a shutdown finds inhibited false, so the packet alone does not prove that
    // the process ended.
    std::vector<Received> packets = Packets();
    ASSERT_FALSE(packets.empty());
    EXPECT_EQ(packets.back().action, ACTION_SHUTDOWN);
    // TearDown's count shows the process ended and everything was freed.
}

// Each row makes one client call and states its result and the packet it must cause. The rows run
// in order and depend on it: Open sets fh, which Read, Write, Seek and Close use.
TEST_P(MountTest, ThinCallsSendTheirPackets) {
    Mount mount;
    ASSERT_TRUE(mount.Start(MiniHandler));
    DosClient client(mount.Port());
    FileInfoBlock* fib = DosClient::NewFib();
    InfoData* info = DosClient::NewInfo();
    ASSERT_TRUE(fib && info);
    // A BPTR is the address divided by four, so a block that is not aligned to four bytes could
    // not be passed as one.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(fib) % 4, 0u);
    char buffer[16] = {};
    FileHandle* fh = nullptr;
    SIPTR openedAs = 0;
    // Two markers for arguments the loop does not compare as numbers. A name's address is not
    // known here, so its text is compared through names; any stands for the file handle, which
    // does not exist until Open has run.
    const SIPTR name = INTPTR_MIN;  // an argument that is a BSTR, compared by its text
    const SIPTR any = INTPTR_MIN + 1;

    struct Call {
        const char* what;
        std::function<SIPTR()> call;
        SIPTR result;
        SIPTR action;
        SIPTR args[4];
        std::vector<std::string> names;
    } calls[] = {
        {"Lock", [&] { return client.Lock("foo", EXCLUSIVE_LOCK, 0x10); }, kLockAnswer,
         ACTION_LOCATE_OBJECT, {0x10, name, EXCLUSIVE_LOCK, 0}, {"foo"}},
        {"UnLock", [&] { return SIPTR(client.UnLock(0x21)); }, 1, ACTION_FREE_LOCK, {0x21}, {}},
        {"DupLock", [&] { return client.DupLock(0x22); }, DOSTRUE, ACTION_COPY_DIR, {0x22}, {}},
        {"ParentDir", [&] { return client.ParentDir(0x23); }, DOSTRUE, ACTION_PARENT, {0x23}, {}},
        {"SameLock", [&] { return SIPTR(client.SameLock(1, 2)); }, 1, ACTION_SAME_LOCK, {1, 2}, {}},
        {"Examine", [&] { return SIPTR(client.Examine(0x24, fib)); }, 1, ACTION_EXAMINE_OBJECT,
         {0x24, MKBADDR(fib)}, {}},
        {"ExNext", [&] { return SIPTR(client.ExNext(0x24, fib)); }, 1, ACTION_EXAMINE_NEXT,
         {0x24, MKBADDR(fib)}, {}},
        {"Open", [&] { 
             // fh is captured by reference, so the later rows see the handle opened here and not
             // the null it held when the table was built.
             fh = client.Open("file", ACTION_FINDOUTPUT, 0x25);
             openedAs = MKBADDR(fh);
             return SIPTR(fh != nullptr);
         }, 1,
         ACTION_FINDOUTPUT, {any, 0x25, name, 0}, {"file"}},
        {"Read", [&] { return client.Read(fh, buffer, 10); }, 10, ACTION_READ,
         {kFileState, reinterpret_cast<SIPTR>(buffer), 10}, {}},
        {"Write", [&] { return client.Write(fh, buffer, 7); }, 7, ACTION_WRITE,
         {kFileState, reinterpret_cast<SIPTR>(buffer), 7}, {}},
        {"Seek", [&] { return client.Seek(fh, 5, OFFSET_END); }, DOSTRUE, ACTION_SEEK,
         {kFileState, 5, OFFSET_END}, {}},
        {"Close", [&] { return SIPTR(client.Close(fh)); }, 1, ACTION_END, {kFileState}, {}},
        {"Delete", [&] { return SIPTR(client.Delete("gone", 0x26)); }, 1, ACTION_DELETE_OBJECT,
         {0x26, name}, {"gone"}},
        {"Rename", [&] { return SIPTR(client.Rename("old", "new")); }, 1, ACTION_RENAME_OBJECT,
         {0, name, 0, name}, {"old", "new"}},
        {"Relabel", [&] { return SIPTR(client.Relabel("Disk")); }, 1, ACTION_RENAME_DISK, {name}, {"Disk"}},
        {"Info", [&] { return SIPTR(client.Info(0x27, info)); }, 1, ACTION_INFO, {0x27, MKBADDR(info)}, {}},
        {"DiskInfo", [&] { return SIPTR(client.DiskInfo(info)); }, 1, ACTION_DISK_INFO, {MKBADDR(info)}, {}},
        {"Inhibit on", [&] { return SIPTR(client.Inhibit(true)); }, 1, ACTION_INHIBIT, {DOSTRUE}, {}},
        {"Inhibit off", [&] { return SIPTR(client.Inhibit(false)); }, 1, ACTION_INHIBIT, {0}, {}},
        {"Format", [&] { return SIPTR(client.Format("New")); }, 1, ACTION_FORMAT, {name, ID_CBM_DISK},
         {"New"}},
        {"IsFileSystem", [&] { return SIPTR(client.IsFileSystem()); }, 1, ACTION_IS_FILESYSTEM, {}, {}},
    };
    for (const Call& c : calls) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), c.result);
        std::vector<Received> packets = Packets();
        ASSERT_FALSE(packets.empty());
        const Received& got = packets.back();
        EXPECT_EQ(got.action, c.action);
        // Arguments a row leaves out are zero by aggregate initialization, so {0x21} also demands
        // that the other three arrive as 0.
        for (int i = 0; i < 4; ++i) {
            if (c.args[i] != name && c.args[i] != any) {
                EXPECT_EQ(got.args[i], c.args[i]) << "argument " << i + 1;
            }
        }
        EXPECT_EQ(got.names, c.names);
    }
    // Index 7 is the Open row, the eighth call. Its first argument could not be checked in the
    // loop, so it is compared here with the handle Open returned.
    EXPECT_EQ(Packets()[7].args[0], openedAs);  // the file handle goes as a BPTR
    // Equal counts mean that no call sent an extra packet. This has to precede the kUnknown packet
    // below, which adds one.
    EXPECT_EQ(Packets().size(), std::size(calls));

    EXPECT_EQ(client.Send(kUnknown).res1, 0);
    EXPECT_EQ(client.LastError(), ERROR_ACTION_NOT_KNOWN);
    DosClient::Free(fib);
    DosClient::Free(info);
    // Accepted only because the "Inhibit off" row came after "Inhibit on".
    EXPECT_EQ(mount.Shutdown(), DOSTRUE);
}

TEST_P(MountTest, AnswerToAnEarlierPacketWaitsForWaitReply) {
    Mount mount;
    ASSERT_TRUE(mount.Start(MiniHandler));
    DosClient client(mount.Port());
    client.SendAsync(kHold);
    // The held packet is answered first, while Send waits for its own.
    PacketResult own = client.Send(ACTION_IS_FILESYSTEM);
    // Send must pass over the reply with 77 that arrives first and return its own. WaitReply then
    // has to deliver the one passed over.
    EXPECT_EQ(own.res1, DOSTRUE);
    EXPECT_EQ(client.WaitReply().res1, kHeldAnswer);
    EXPECT_EQ(mount.Shutdown(), DOSTRUE);
}

TEST_P(MountTest, RoundTripFromAProcessThroughDosLibrary) {
    Mount mount;
    ASSERT_TRUE(mount.Start(MiniHandler));
    SIPTR res1 = 0, res2 = -1;
    MsgPort* port = mount.Port();
    // The lambda writes res1 and res2 by reference from another process, so they may be read only
    // after JoinProcess returns.
    JoinProcess(StartProcess("client", [&] {
        Library* base = Exec()->OpenLibrary("dos.library", 52);
        auto* dos = static_cast<DOSIFace*>(Exec()->GetInterface(base, "main", 1, nullptr));
        // The primary result is returned and the secondary one goes through the last pointer,
        // which is why res2 starts at -1.
        res1 = dos->DoPkt(port, ACTION_IS_FILESYSTEM, 0, 0, 0, 0, &res2);
        Exec()->DropInterface(dos);
        Exec()->CloseLibrary(base);
    }));
    EXPECT_EQ(res1, DOSTRUE);
    EXPECT_EQ(res2, 0);
    EXPECT_EQ(mount.Shutdown(), DOSTRUE);
}

}  // namespace
