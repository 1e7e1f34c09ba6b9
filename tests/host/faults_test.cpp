// Fault plans and the faulty system base.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "host/device_base.h"
#include "host/dos_list.h"
#include "platform/devices.h"
#include "host/system.h"

using namespace host;

namespace {

// Runs exec and dos calls through a base that consults a fault plan, so chosen calls return their
// failure value while the rest reach the real system. A test names the call to fail and its turn,
// calls through E, then reads the counts back from the plan. Calls through Exec() bypass the plan,
// so helpers can be made without using up a turn. The plan is declared before the base, which is
// built with its address. Destruction frees the base and compares allocation counts, so each test
// must release what it obtained.
struct FaultyBase : ::testing::Test {
    FaultPlan plan;
    ExecBase* base = MakeFaultySysBase(&plan);
    ExecIFace* E = base->MainInterface;
    long before = OutstandingAllocations();
    ~FaultyBase() override {
        FreeFaultySysBase(base);
        EXPECT_EQ(OutstandingAllocations(), before);
    }
};

TEST_F(FaultyBase, FailsOnlyTheSecondAllocVec) {
    plan.Fail("AllocVec", 2);
    APTR first = E->AllocVec(16, MEMF_CLEAR);
    APTR real = Exec()->AllocVec(16, 0);  // the real base is never failed or counted
    APTR second = E->AllocVec(16, MEMF_CLEAR);
    APTR third = E->AllocVec(16, MEMF_CLEAR);
    EXPECT_NE(first, nullptr);
    EXPECT_NE(real, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr);
    // The failed call counts too: first, second and third make 3, while the one through Exec() is
    // left out.
    EXPECT_EQ(plan.Calls("AllocVec"), 3);
    EXPECT_TRUE(plan.Fired());
    E->FreeVec(first);
    E->FreeVec(third);
    Exec()->FreeVec(real);
}

TEST_F(FaultyBase, AlwaysFailsFromTheNthCallOn) {
    plan.Fail("CreateMsgPort", 2, true);
    MsgPort* first = E->CreateMsgPort();
    EXPECT_NE(first, nullptr);
    EXPECT_FALSE(plan.Fired());
    // These are calls 2, 3 and 4. With the third argument true, the failure persists instead of
    // ending after call 2.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(E->CreateMsgPort(), nullptr);
    EXPECT_TRUE(plan.Fired());
    E->DeleteMsgPort(first);
}

TEST_F(FaultyBase, GroupCountsSeveralFunctionsTogether) {
    plan.CountAs("AllocVec", "alloc");
    plan.CountAs("CreateMsgPort", "alloc");
    // The group's turn is counted across both functions: a is 1, p is 2, q is 3 and fails, b is 4
    // and works again.
    plan.Fail("alloc", 3);
    APTR a = E->AllocVec(8, 0);
    MsgPort* p = E->CreateMsgPort();
    MsgPort* q = E->CreateMsgPort();
    APTR b = E->AllocVec(8, 0);
    EXPECT_NE(a, nullptr);
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(q, nullptr);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(plan.Calls("alloc"), 4);
    // Grouping does not replace a function's own count, so p and q still give 2 here.
    EXPECT_EQ(plan.Calls("CreateMsgPort"), 2);
    E->FreeVec(a);
    E->FreeVec(b);
    E->DeleteMsgPort(p);
}

// Each failable exec call, failed on its first use, gives its own failure
// value; its second use goes through.
TEST_F(FaultyBase, EachExecCallFailsWithItsOwnValue) {
    // Taken from the real exec, so that the CreateMsgPort case below still sees its own call as
    // the first.
    MsgPort* port = Exec()->CreateMsgPort();
    struct Case {
        const char* name;
        std::function<bool()> failsThenWorks;  // true when the first call failed properly
    } cases[] = {
        {"AllocVec", [&] { return E->AllocVec(4, 0) == nullptr; }},
        {"CreateMsgPort", [&] { return E->CreateMsgPort() == nullptr; }},
        {"CreateIORequest", [&] { return E->CreateIORequest(port, sizeof(IOStdReq)) == nullptr; }},
        {"OpenLibrary", [&] { return E->OpenLibrary("utility.library", 52) == nullptr; }},
        {"GetInterface",
         [&] { return E->GetInterface(Exec()->OpenLibrary("utility.library", 52), "main", 1, nullptr) == nullptr; }},
        {"AllocSignal", [&] { return E->AllocSignal(-1) == -1; }},
        {"OpenDevice",
         [&] {
             IORequest* r = Exec()->CreateIORequest(port, sizeof(IOStdReq));
             // A failed open must report itself twice, in the return value and in io_Error, since
             // callers may look at either one. The request is then deleted without CloseDevice
             // because nothing was opened.
             bool failed = E->OpenDevice("timer.device", UNIT_VBLANK, r, 0) != 0 && r->io_Error != 0;
             Exec()->DeleteIORequest(r);
             return failed;
         }},
    };
    for (const Case& c : cases) {
        // Each case must make exactly one counted call to its function. That is why the
        // GetInterface case opens its library through Exec(): the OpenLibrary count stays at 1.
        plan.Fail(c.name, 1);
        EXPECT_TRUE(c.failsThenWorks()) << c.name;
        EXPECT_EQ(plan.Calls(c.name), 1) << c.name;
    }
    // Second uses go through.
    APTR mem = E->AllocVec(4, 0);
    EXPECT_NE(mem, nullptr);
    E->FreeVec(mem);
    MsgPort* p = E->CreateMsgPort();
    EXPECT_NE(p, nullptr);
    E->DeleteMsgPort(p);
    BYTE bit = E->AllocSignal(-1);
    // Exec keeps signals 0 to 15 for the system, so a bit handed to a program is 16 or higher.
    EXPECT_GE(bit, 16);
    E->FreeSignal(bit);
    Library* lib = E->OpenLibrary("utility.library", 52);
    EXPECT_NE(lib, nullptr);
    Interface* i = E->GetInterface(lib, "main", 1, nullptr);
    EXPECT_NE(i, nullptr);
    E->DropInterface(i);
    E->CloseLibrary(lib);
    E->CloseLibrary(lib);  // the one opened for the GetInterface case
    Exec()->DeleteMsgPort(port);
}

TEST_F(FaultyBase, InterfacesFromTheFaultyExecWorkAndAreDroppedCleanly) {
    Library* lib = E->OpenLibrary("utility.library", 52);
    auto* u = dynamic_cast<UtilityIFace*>(E->GetInterface(lib, "main", 1, nullptr));
    // A null interface and one of the wrong type both end here, since dynamic_cast gives null for
    // either.
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->Data_LibBase, lib);
    char buf[16];
    // "ab" is padded to four characters and 7 adds one, so the result is 5, without the
    // terminating zero.
    EXPECT_EQ(u->SNPrintf(buf, sizeof buf, "%-4s%ld", "ab", 7), 5);
    EXPECT_STREQ(buf, "ab  7");
    EXPECT_EQ(u->Stricmp("ABC", "abc"), 0);
    E->DropInterface(u);  // ASan reports the wrapper or the inner one if leaked
    Library* exec = E->OpenLibrary("exec.library", 0);
    EXPECT_EQ(E->GetInterface(exec, "main", 1, nullptr), E) << "exec's own interface stays faulty";
    E->CloseLibrary(exec);
    E->CloseLibrary(lib);
}

// The dos interface got through the faulty exec fails its DOS list calls
// as planned and otherwise reaches the real DOS, tags included.
TEST_F(FaultyBase, DosCallsFailAsPlannedAndForwardOtherwise) {
    Library* lib = E->OpenLibrary("dos.library", 52);
    auto* dos = dynamic_cast<DOSIFace*>(E->GetInterface(lib, "main", 1, nullptr));
    ASSERT_NE(dos, nullptr);
    // Each name has its own count, so the first AllocDosObject and the first AllocDosObjectTags
    // both fail, and the second call of each goes through.
    for (const char* name : {"AllocDosObject", "AllocDosObjectTags", "AttemptLockDosList", "AddDosEntry",
                             "NonBlockingModifyDosEntry"})
        plan.Fail(name, 1);
    char volumeName[] = "FAULTY VOL";
    EXPECT_EQ(dos->AllocDosObject(DOS_LOCK, nullptr), nullptr);
    EXPECT_EQ(dos->AllocDosObjectTags(DOS_DOSLIST, ADO_DOSType, DLT_VOLUME, ADO_Name, SIPTR(volumeName), TAG_END),
              nullptr);
    EXPECT_EQ(dos->AttemptLockDosList(LDF_VOLUMES | LDF_WRITE), nullptr);

    APTR lock = dos->AllocDosObject(DOS_LOCK, nullptr);
    EXPECT_NE(lock, nullptr);
    dos->FreeDosObject(DOS_LOCK, lock);
    auto* entry = static_cast<DosList*>(
        dos->AllocDosObjectTags(DOS_DOSLIST, ADO_DOSType, DLT_VOLUME, ADO_Name, SIPTR(volumeName), TAG_END));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->dol_Type, DLT_VOLUME);
    EXPECT_EQ(EntryName(entry), "FAULTY VOL");
    // The earlier refused attempt left nothing to unlock. This lock is held for writing until all
    // list changes below are finished.
    ASSERT_NE(dos->AttemptLockDosList(LDF_VOLUMES | LDF_WRITE), nullptr);
    EXPECT_EQ(dos->AddDosEntry(entry), 0);
    // A planned failure must leave the list untouched, otherwise the second AddDosEntry would be
    // adding an entry already in it.
    EXPECT_EQ(FindVolume("FAULTY VOL"), nullptr);
    EXPECT_NE(dos->AddDosEntry(entry), 0);
    EXPECT_EQ(FindVolume("faulty vol"), entry);
    EXPECT_EQ(dos->NonBlockingModifyDosEntry(entry, NBM_REMDOSENTRY, nullptr, nullptr), 0);
    EXPECT_EQ(FindVolume("FAULTY VOL"), entry);
    EXPECT_NE(dos->NonBlockingModifyDosEntry(entry, NBM_REMDOSENTRY, nullptr, nullptr), 0);
    EXPECT_EQ(FindVolume("FAULTY VOL"), nullptr);
    dos->UnLockDosList(LDF_VOLUMES | LDF_WRITE);
    // Removal only unlinks the entry, so it must still be freed, and only after it has left the
    // list.
    dos->FreeDosObject(DOS_DOSLIST, entry);
    E->DropInterface(dos);
    E->CloseLibrary(lib);
}

}  // namespace
