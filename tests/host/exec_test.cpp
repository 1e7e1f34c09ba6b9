// The hosted exec: processes, signals, ports, memory, lists, libraries, I/O.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "host/device_base.h"
#include "host/system.h"

using namespace host;

namespace {

ExecIFace* E() { return Exec(); }

// Runs body on a fresh process and waits for it to end.
void RunInProcess(const std::function<void()>& body) { JoinProcess(StartProcess("test process", body)); }

ULONG Bit(int n) { return ULONG(1) << n; }

TEST(Processes, AreFourByteAlignedProcessNodesFoundByNameAndFromInside) {
    std::promise<Task*> inside;
    std::promise<void> release;
    ProcessHandle* handle = StartProcess("worker one", [&] {
        inside.set_value(E()->FindTask(nullptr));
        release.get_future().wait();
    });
    Process* process = ProcessOf(handle);
    EXPECT_EQ(inside.get_future().get(), &process->pr_Task);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(process) % 4, 0u);
    EXPECT_EQ(process->pr_Task.tc_Node.ln_Type, NT_PROCESS);
    EXPECT_STREQ(process->pr_Task.tc_Node.ln_Name, "worker one");
    EXPECT_EQ(process->pr_MsgPort.mp_SigTask, &process->pr_Task);
    EXPECT_EQ(process->pr_MsgPort.mp_SigBit, 8);
    EXPECT_EQ(process->pr_WindowPtr, nullptr);
    EXPECT_EQ(E()->FindTask("worker one"), &process->pr_Task);
    release.set_value();
    JoinProcess(handle);
    EXPECT_EQ(E()->FindTask("worker one"), nullptr);
}

TEST(Processes, ForeignThreadsGetTheirOwnProcessOnce) {
    Task* mainTask = E()->FindTask(nullptr);
    EXPECT_EQ(E()->FindTask(nullptr), mainTask);
    long before = OutstandingAllocations();
    std::thread([&] {
        Task* first = E()->FindTask(nullptr);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(E()->FindTask(nullptr), first);
        EXPECT_NE(first, mainTask);
        EXPECT_EQ(first->tc_Node.ln_Type, NT_PROCESS);
        // It can wait for replies like any process.
        MsgPort* port = E()->CreateMsgPort();
        ASSERT_NE(port, nullptr);
        EXPECT_EQ(port->mp_SigTask, first);
        E()->DeleteMsgPort(port);
    }).join();
    EXPECT_EQ(OutstandingAllocations(), before);
}

TEST(Signals, AllocationHandsOutHighBitsFirstAndRefusesWhenFull) {
    RunInProcess([] {
        EXPECT_EQ(E()->AllocSignal(8), -1);  // the process port's bit
        EXPECT_EQ(E()->AllocSignal(3), -1);  // system bits
        for (int expected = 31; expected >= 16; --expected) EXPECT_EQ(E()->AllocSignal(-1), expected);
        EXPECT_EQ(E()->AllocSignal(-1), -1);
        EXPECT_EQ(E()->CreateMsgPort(), nullptr);
        E()->FreeSignal(20);
        E()->Signal(E()->FindTask(nullptr), Bit(20));
        EXPECT_EQ(E()->AllocSignal(20), 20);
        EXPECT_EQ(E()->SetSignal(0, 0) & Bit(20), 0u) << "a fresh bit starts clear";
    });
}

TEST(Signals, SetSignalChangesOnlyMaskedBitsAndReturnsOldState) {
    RunInProcess([] {
        Task* self = E()->FindTask(nullptr);
        E()->Signal(self, Bit(20) | Bit(21));
        EXPECT_EQ(E()->SetSignal(Bit(22), Bit(21) | Bit(22)), Bit(20) | Bit(21));
        EXPECT_EQ(E()->SetSignal(0, 0), Bit(20) | Bit(22));
        EXPECT_EQ(E()->Wait(Bit(20) | Bit(23)), Bit(20));
        EXPECT_EQ(E()->SetSignal(0, 0), Bit(22));
    });
}

TEST(Signals, WaitSleepsUntilAnotherThreadSignalsAndClearsOnlyWhatItReturns) {
    std::promise<Task*> ready;
    std::atomic<ULONG> woken{0};
    std::atomic<ULONG> leftOver{0};
    ProcessHandle* handle = StartProcess("waiter", [&] {
        E()->AllocSignal(30);
        E()->AllocSignal(29);
        ready.set_value(E()->FindTask(nullptr));
        woken = E()->Wait(Bit(30));
        leftOver = E()->SetSignal(0, 0);
    });
    Task* waiter = ready.get_future().get();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(woken.load(), 0u);
    E()->Signal(waiter, Bit(29));  // not waited for: must not wake it
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(woken.load(), 0u);
    std::thread([&] { E()->Signal(waiter, Bit(30)); }).join();
    JoinProcess(handle);
    EXPECT_EQ(woken.load(), Bit(30));
    EXPECT_EQ(leftOver.load(), Bit(29));
}

struct TestMessage {
    Message msg;
    int value;
};

TEST(Ports, CreatedPortSignalsItsCreatorOnItsOwnBit) {
    RunInProcess([] {
        MsgPort* port = E()->CreateMsgPort();
        ASSERT_NE(port, nullptr);
        EXPECT_EQ(port->mp_Node.ln_Type, NT_MSGPORT);
        EXPECT_EQ(port->mp_Flags & PF_ACTION, PA_SIGNAL);
        EXPECT_EQ(port->mp_SigTask, E()->FindTask(nullptr));
        EXPECT_EQ(port->mp_SigBit, 31);
        TestMessage m{};
        E()->PutMsg(port, &m.msg);
        EXPECT_EQ(m.msg.mn_Node.ln_Type, NT_MESSAGE);
        EXPECT_EQ(E()->SetSignal(0, 0) & Bit(31), Bit(31));
        EXPECT_EQ(E()->WaitPort(port), &m.msg);
        EXPECT_EQ(E()->WaitPort(port), &m.msg) << "WaitPort leaves the message queued";
        EXPECT_EQ(E()->GetMsg(port), &m.msg);
        EXPECT_EQ(E()->GetMsg(port), nullptr);
        E()->DeleteMsgPort(port);
        EXPECT_EQ(E()->AllocSignal(-1), 31) << "deleting the port frees its bit";
    });
}

TEST(Ports, ReplyMarksMessagesAndFreesThoseWithoutReplyPort) {
    RunInProcess([] {
        MsgPort* port = E()->CreateMsgPort();
        TestMessage replied{};
        replied.msg.mn_ReplyPort = port;
        TestMessage orphan{};
        E()->ReplyMsg(&replied.msg);
        E()->ReplyMsg(&orphan.msg);
        EXPECT_EQ(replied.msg.mn_Node.ln_Type, NT_REPLYMSG);
        EXPECT_EQ(orphan.msg.mn_Node.ln_Type, NT_FREEMSG);
        EXPECT_EQ(E()->GetMsg(port), &replied.msg);
        EXPECT_EQ(E()->GetMsg(port), nullptr);
        E()->DeleteMsgPort(port);
    });
}

// Several client threads send numbered messages to a server process, which
// replies each; every client gets all its replies back, in order.
TEST(Ports, RoundTripsAcrossThreadsLoseNothing) {
    constexpr int kClients = 4;
    constexpr int kMessages = 500;
    std::promise<MsgPort*> serverPort;
    std::atomic<bool> stop{false};
    ProcessHandle* server = StartProcess("echo server", [&] {
        MsgPort* port = &reinterpret_cast<Process*>(E()->FindTask(nullptr))->pr_MsgPort;
        serverPort.set_value(port);
        for (;;) {
            E()->WaitPort(port);
            while (Message* m = E()->GetMsg(port)) {
                auto* tm = reinterpret_cast<TestMessage*>(m);
                if (tm->value < 0) {
                    E()->ReplyMsg(m);
                    return;
                }
                tm->value += 1;
                E()->ReplyMsg(m);
            }
        }
    });
    MsgPort* target = serverPort.get_future().get();
    std::vector<std::thread> clients;
    std::atomic<int> failures{0};
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            MsgPort* reply = E()->CreateMsgPort();
            std::vector<TestMessage> msgs(kMessages);
            for (int i = 0; i < kMessages; ++i) {
                msgs[i].msg.mn_ReplyPort = reply;
                msgs[i].value = c * 10000 + i * 2;
                E()->PutMsg(target, &msgs[i].msg);
            }
            for (int i = 0; i < kMessages; ++i) {
                E()->WaitPort(reply);
                auto* got = reinterpret_cast<TestMessage*>(E()->GetMsg(reply));
                if (got != &msgs[i] || got->value != c * 10000 + i * 2 + 1) ++failures;
            }
            E()->DeleteMsgPort(reply);
        });
    }
    for (auto& t : clients) t.join();
    MsgPort* reply = E()->CreateMsgPort();
    TestMessage quit{};
    quit.msg.mn_ReplyPort = reply;
    quit.value = -1;
    E()->PutMsg(target, &quit.msg);
    EXPECT_EQ(E()->WaitPort(reply), &quit.msg);
    E()->GetMsg(reply);
    E()->DeleteMsgPort(reply);
    JoinProcess(server);
    EXPECT_EQ(failures.load(), 0);
}

TEST(Ports, PublicPortsAreFoundByNameUntilRemoved) {
    MsgPort* port = E()->CreateMsgPort();
    char name[] = "test public port";
    port->mp_Node.ln_Name = name;
    EXPECT_EQ(E()->FindPort(name), nullptr);
    E()->AddPort(port);
    EXPECT_EQ(E()->FindPort("test public port"), port);
    EXPECT_EQ(E()->FindPort("test public"), nullptr);
    E()->RemPort(port);
    EXPECT_EQ(E()->FindPort(name), nullptr);
    E()->DeleteMsgPort(port);
}

TEST(Memory, ClearedAlignedBlocksAreCountedUntilFreed) {
    long before = OutstandingAllocations();
    std::vector<UBYTE*> blocks;
    for (ULONG size : {1u, 7u, 256u, 4380u, 174848u}) {
        auto* b = static_cast<UBYTE*>(E()->AllocVec(size, MEMF_PUBLIC | MEMF_CLEAR));
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 16, 0u);
        for (ULONG i = 0; i < size; ++i) ASSERT_EQ(b[i], 0) << "size " << size << " byte " << i;
        blocks.push_back(b);
    }
    EXPECT_EQ(OutstandingAllocations(), before + 5);
    for (UBYTE* b : blocks) E()->FreeVec(b);
    E()->FreeVec(nullptr);
    EXPECT_EQ(OutstandingAllocations(), before);
}

TEST(Memory, CopyMemCopiesExactlyTheLength) {
    char src[8] = "abcdefg";
    char dst[8] = "-------";
    E()->CopyMem(src, dst, 3);
    EXPECT_STREQ(dst, "abc----");
}

std::vector<int> Contents(List* list) {
    std::vector<int> out;
    for (Node* n = list->lh_Head; n->ln_Succ; n = n->ln_Succ) out.push_back(n->ln_Pri);
    // The backward links must agree with the forward ones.
    std::vector<int> back;
    for (Node* n = list->lh_TailPred; n->ln_Pred; n = n->ln_Pred) back.insert(back.begin(), n->ln_Pri);
    EXPECT_EQ(out, back);
    return out;
}

TEST(Lists, AddRemoveAndRemHeadKeepBothDirectionsLinked) {
    List list;
    Node n[4] = {};
    for (int i = 0; i < 4; ++i) n[i].ln_Pri = BYTE(i);
    E()->NewList(&list);
    EXPECT_EQ(Contents(&list), std::vector<int>{});
    EXPECT_EQ(E()->RemHead(&list), nullptr);
    E()->AddTail(&list, &n[1]);
    E()->AddHead(&list, &n[0]);
    E()->AddTail(&list, &n[2]);
    E()->AddTail(&list, &n[3]);
    EXPECT_EQ(Contents(&list), (std::vector<int>{0, 1, 2, 3}));
    E()->Remove(&n[2]);
    EXPECT_EQ(Contents(&list), (std::vector<int>{0, 1, 3}));
    E()->Remove(&n[3]);
    EXPECT_EQ(Contents(&list), (std::vector<int>{0, 1}));
    EXPECT_EQ(E()->RemHead(&list), &n[0]);
    EXPECT_EQ(E()->RemHead(&list), &n[1]);
    EXPECT_EQ(E()->RemHead(&list), nullptr);
    EXPECT_EQ(Contents(&list), std::vector<int>{});
}

TEST(Libraries, OpenByNameUpToTheirVersion) {
    struct Case {
        const char* name;
        ULONG version;
        bool opens;
    } cases[] = {
        {"exec.library", 0, true},       {"dos.library", 52, true},
        {"utility.library", 54, true},   {"intuition.library", 52, true},
        {"dos.library", 55, false},      {"graphics.library", 0, false},
        {"DOS.library", 0, false},
    };
    for (const Case& c : cases) {
        Library* lib = E()->OpenLibrary(c.name, c.version);
        EXPECT_EQ(lib != nullptr, c.opens) << c.name << " " << c.version;
        if (lib) {
            EXPECT_STREQ(lib->lib_Node.ln_Name, c.name);
            EXPECT_EQ(lib->lib_Node.ln_Type, NT_LIBRARY);
        }
        E()->CloseLibrary(lib);
    }
}

TEST(Libraries, MainInterfaceVersionOneOnly) {
    Library* utility = E()->OpenLibrary("utility.library", 52);
    Library* intuition = E()->OpenLibrary("intuition.library", 52);
    Library* exec = E()->OpenLibrary("exec.library", 0);
    EXPECT_EQ(E()->GetInterface(utility, "main", 2, nullptr), nullptr);
    EXPECT_EQ(E()->GetInterface(utility, "other", 1, nullptr), nullptr);
    EXPECT_EQ(E()->GetInterface(nullptr, "main", 1, nullptr), nullptr);
    Interface* u = E()->GetInterface(utility, "main", 1, nullptr);
    EXPECT_NE(dynamic_cast<UtilityIFace*>(u), nullptr);
    EXPECT_EQ(u->Data_LibBase, utility);
    Interface* i = E()->GetInterface(intuition, "main", 1, nullptr);
    EXPECT_NE(dynamic_cast<IntuitionIFace*>(i), nullptr);
    Interface* x = E()->GetInterface(exec, "main", 1, nullptr);
    EXPECT_EQ(x, Exec());
    EXPECT_EQ(SysBase()->MainInterface, Exec());
    E()->DropInterface(u);
    E()->DropInterface(i);
    E()->DropInterface(x);
    E()->CloseLibrary(utility);
    E()->CloseLibrary(intuition);
    E()->CloseLibrary(exec);
}

// ---- I/O ------------------------------------------------------------------

constexpr UWORD CMD_TEST_FAIL = 100;  // completes with error 42

// Completes every request at once.
class QuickDevice : public HostDevice {
public:
    BYTE Open(IORequest* request, ULONG unit, ULONG flags) override {
        if (unit != 0) return IOERR_OPENFAIL;
        request->io_Device = this;
        request->io_Unit = nullptr;
        ++opens;
        return 0;
    }
    void Close(IORequest*) override { ++closes; }
    void BeginIO(IORequest* request) override {
        request->io_Error = request->io_Command == CMD_TEST_FAIL ? 42 : 0;
        CompleteRequest(request);
    }
    LONG Abort(IORequest*) override { return 0; }
    int opens = 0;
    int closes = 0;
};

// Keeps every request until a test finishes it, from any thread.
class HoldingDevice : public HostDevice {
public:
    BYTE Open(IORequest* request, ULONG, ULONG) override {
        request->io_Device = this;
        return 0;
    }
    void Close(IORequest*) override {}
    void BeginIO(IORequest* request) override {
        request->io_Flags &= ~IOF_QUICK;
        std::lock_guard<std::mutex> guard(lock);
        kept.push_back(request);
    }
    LONG Abort(IORequest* request) override {
        if (Take(request)) {
            request->io_Error = IOERR_ABORTED;
            CompleteRequest(request);
        }
        return 0;
    }
    void Finish(IORequest* request, BYTE error) {
        if (!Take(request)) return;
        request->io_Error = error;
        CompleteRequest(request);
    }
    size_t Kept() {
        std::lock_guard<std::mutex> guard(lock);
        return kept.size();
    }

private:
    bool Take(IORequest* request) {
        std::lock_guard<std::mutex> guard(lock);
        for (auto it = kept.begin(); it != kept.end(); ++it) {
            if (*it == request) {
                kept.erase(it);
                return true;
            }
        }
        return false;
    }
    std::mutex lock;
    std::vector<IORequest*> kept;
};

QuickDevice quickDevice;
HoldingDevice holdingDevice;

class Io : public ::testing::Test {
protected:
    void SetUp() override {
        RegisterDevice("quick.test", &quickDevice);
        RegisterDevice("holding.test", &holdingDevice);
        before = OutstandingAllocations();
        port = E()->CreateMsgPort();
        ASSERT_NE(port, nullptr);
    }
    void TearDown() override {
        E()->DeleteMsgPort(port);
        EXPECT_EQ(OutstandingAllocations(), before);
    }
    IOStdReq* Open(const char* device) {
        auto* r = reinterpret_cast<IOStdReq*>(E()->CreateIORequest(port, sizeof(IOStdReq)));
        EXPECT_EQ(E()->OpenDevice(device, 0, reinterpret_cast<IORequest*>(r), 0), 0);
        return r;
    }
    void Close(IOStdReq* r) {
        E()->CloseDevice(reinterpret_cast<IORequest*>(r));
        E()->DeleteIORequest(reinterpret_cast<IORequest*>(r));
    }
    static IORequest* Io_(IOStdReq* r) { return reinterpret_cast<IORequest*>(r); }
    long before = 0;
    MsgPort* port = nullptr;
};

TEST_F(Io, CreateIORequestAllocatesExactlyTheClearedSize) {
    EXPECT_EQ(E()->CreateIORequest(nullptr, 56), nullptr);
    for (ULONG size : {ULONG(sizeof(IOStdReq)), ULONG(sizeof(IORequest)) + 16}) {
        IORequest* r = E()->CreateIORequest(port, size);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->io_Message.mn_ReplyPort, port);
        EXPECT_EQ(r->io_Message.mn_Length, size);
        auto* bytes = reinterpret_cast<UBYTE*>(r);
        for (ULONG i = sizeof(Message); i < size; ++i) ASSERT_EQ(bytes[i], 0) << i;
        // Never sent: complete, and waiting for it returns at once.
        EXPECT_EQ(E()->CheckIO(r), r);
        EXPECT_EQ(E()->WaitIO(r), 0);
        E()->DeleteIORequest(r);
    }
}

TEST_F(Io, OpenDeviceFailsForUnknownNamesAndUnits) {
    IORequest* r = E()->CreateIORequest(port, sizeof(IOStdReq));
    EXPECT_EQ(E()->OpenDevice("no such.device", 0, r, 0), IOERR_OPENFAIL);
    EXPECT_EQ(r->io_Error, IOERR_OPENFAIL);
    EXPECT_EQ(E()->OpenDevice("quick.test", 1, r, 0), IOERR_OPENFAIL);
    EXPECT_EQ(r->io_Error, IOERR_OPENFAIL);
    int opens = quickDevice.opens;
    EXPECT_EQ(E()->OpenDevice("quick.test", 0, r, 0), 0);
    EXPECT_EQ(r->io_Error, 0);
    EXPECT_EQ(quickDevice.opens, opens + 1);
    EXPECT_EQ(r->io_Device, &quickDevice);
    int closes = quickDevice.closes;
    E()->CloseDevice(r);
    EXPECT_EQ(quickDevice.closes, closes + 1);
    E()->DeleteIORequest(r);
}

TEST_F(Io, QuickDoIOQueuesNothing) {
    IOStdReq* r = Open("quick.test");
    for (UWORD command : {UWORD(CMD_READ), CMD_TEST_FAIL}) {
        r->io_Command = command;
        BYTE expected = command == CMD_TEST_FAIL ? 42 : 0;
        EXPECT_EQ(E()->DoIO(Io_(r)), expected);
        EXPECT_EQ(r->io_Error, expected);
        EXPECT_TRUE(r->io_Flags & IOF_QUICK);
        EXPECT_EQ(E()->CheckIO(Io_(r)), Io_(r));
        EXPECT_EQ(E()->GetMsg(port), nullptr);
        EXPECT_EQ(E()->SetSignal(0, 0) & Bit(port->mp_SigBit), 0u);
    }
    Close(r);
}

TEST_F(Io, DoIOWaitsForAKeptRequest) {
    IOStdReq* r = Open("holding.test");
    std::thread finisher([&] {
        while (holdingDevice.Kept() == 0) std::this_thread::yield();
        holdingDevice.Finish(Io_(r), 7);
    });
    EXPECT_EQ(E()->DoIO(Io_(r)), 7);
    finisher.join();
    EXPECT_EQ(E()->GetMsg(port), nullptr) << "DoIO takes the reply off the port";
    Close(r);
}

TEST_F(Io, SendIOCheckIOAndWaitIOFollowTheRequest) {
    IOStdReq* r = Open("holding.test");
    E()->SendIO(Io_(r));
    EXPECT_EQ(r->io_Flags, 0);
    EXPECT_EQ(E()->CheckIO(Io_(r)), nullptr);
    std::thread([&] { holdingDevice.Finish(Io_(r), 0); }).join();
    EXPECT_EQ(E()->CheckIO(Io_(r)), Io_(r));
    EXPECT_EQ(E()->WaitIO(Io_(r)), 0);
    EXPECT_EQ(E()->GetMsg(port), nullptr);
    Close(r);
}

TEST_F(Io, WaitIOTakesOnlyItsOwnRequestAndLeavesTheRestSignalled) {
    IOStdReq* a = Open("holding.test");
    IOStdReq* b = Open("holding.test");
    E()->SendIO(Io_(a));
    E()->SendIO(Io_(b));
    std::thread finisher([&] {
        holdingDevice.Finish(Io_(b), 2);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        holdingDevice.Finish(Io_(a), 1);
    });
    EXPECT_EQ(E()->WaitIO(Io_(a)), 1);
    finisher.join();
    EXPECT_EQ(E()->SetSignal(0, 0) & Bit(port->mp_SigBit), Bit(port->mp_SigBit))
        << "the other reply still wakes a Wait on the port";
    EXPECT_EQ(E()->GetMsg(port), &b->io_Message);
    EXPECT_EQ(E()->GetMsg(port), nullptr);
    EXPECT_EQ(E()->WaitIO(Io_(b)), 2) << "already taken with GetMsg: WaitIO just returns";
    Close(a);
    Close(b);
}

TEST_F(Io, AbortIORepliesAKeptRequestAborted) {
    IOStdReq* r = Open("holding.test");
    E()->SendIO(Io_(r));
    EXPECT_EQ(E()->CheckIO(Io_(r)), nullptr);
    E()->AbortIO(Io_(r));
    EXPECT_EQ(holdingDevice.Kept(), 0u);
    EXPECT_EQ(E()->CheckIO(Io_(r)), Io_(r));
    EXPECT_EQ(E()->WaitIO(Io_(r)), IOERR_ABORTED);
    E()->AbortIO(Io_(r));  // no longer kept: left alone
    EXPECT_EQ(r->io_Error, IOERR_ABORTED);
    EXPECT_EQ(E()->GetMsg(port), nullptr);
    Close(r);
}

}  // namespace
