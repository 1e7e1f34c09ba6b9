// The hosted DOS: DOS objects, the DOS list, synchronous packets, the lock
// handler and the error table.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "host/dos_errors.h"
#include "host/dos_list.h"
#include "host/system.h"

using namespace host;

namespace {

// The DOS interface as a program gets it, dropped at the end of the scope.
class Dos {
public:
    // The interface belongs to a library base, so the base is opened first. Both pointers are kept
    // because the destructor has to give both back.
    Dos() {
        base_ = Exec()->OpenLibrary("dos.library", 52);
        dos_ = static_cast<DOSIFace*>(Exec()->GetInterface(base_, "main", 1, nullptr));
    }
    // Goes in the reverse order of the constructor: the interface is dropped while the library it
    // came from is still open.
    ~Dos() {
        Exec()->DropInterface(dos_);
        Exec()->CloseLibrary(base_);
    }
    // Lets a test write dos->Call() as a program would with its own interface pointer.
    DOSIFace* operator->() const { return dos_; }
    // The plain pointer is for lambdas that run on another thread. It stays usable only as long as
    // this object lives, which holds in the tests because they wait for the thread inside the same
    // scope.
    DOSIFace* get() const { return dos_; }

private:
    Library* base_;
    DOSIFace* dos_;
};

// Classic BPTRs and BSTRs drop the two low bits of an address, so whatever they designate has to
// sit on a four-byte boundary.
bool Aligned(const void* p) { return reinterpret_cast<uintptr_t>(p) % 4 == 0; }

// The bytes of a BSTR: length byte, characters and the NUL after them.
std::string BstrBytes(BSTR bstr) {
    // The length byte is read as unsigned, otherwise a length of 255 would become -1. Adding 2
    // takes in the length byte itself and the closing NUL: "GAMES" gives 5 + 2 = 7 bytes.
    const auto* bytes = static_cast<const char*>(BADDR(bstr));
    return std::string(bytes, static_cast<unsigned char>(bytes[0]) + 2);
}

// The casts give each tag and each value the same width in the argument list, and TAG_END closes
// it. The entry is not on the DOS list yet; the caller adds it and later frees it with
// FreeDosObject.
DosList* NewVolume(Dos& dos, const char* name) {
    return static_cast<DosList*>(
        dos->AllocDosObjectTags(DOS_DOSLIST, SIPTR(ADO_DOSType), SIPTR(DLT_VOLUME), SIPTR(ADO_Name),
                                reinterpret_cast<SIPTR>(name), SIPTR(TAG_END)));
}

// Runs body on another thread (which becomes a process of its own) and
// waits for it.
template <typename F>
auto OnOtherThread(F body) {
    // The async policy forces a real second thread; the default could run body on the caller at
    // get(). Since get() blocks until body has returned, body may use the caller's locals, and its
    // result is handed back.
    return std::async(std::launch::async, body).get();
}

TEST(DosObjects, AreClearedAlignedAndFreed) {
    Dos dos;
    Exec()->FindTask(nullptr);  // this thread's process exists before counting
    long before = OutstandingAllocations();
    struct Kind {
        ULONG type;
        size_t size;
    } kinds[] = {{DOS_LOCK, sizeof(FileLock)},
                 {DOS_FIB, sizeof(FileInfoBlock)},
                 {DOS_FILEHANDLE, sizeof(FileHandle)}};
    // Each object is freed with the type it was allocated with. The standard packet is left out of
    // this loop because it does not come back all zero.
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.type);
        auto* object = static_cast<unsigned char*>(dos->AllocDosObject(kind.type, nullptr));
        ASSERT_NE(object, nullptr);
        EXPECT_TRUE(Aligned(object));
        // Both strings are built with an explicit length, so the zero bytes are compared in full
        // instead of ending the string at the first one.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(object), kind.size), std::string(kind.size, '\0'));
        dos->FreeDosObject(kind.type, object);
    }

    // A standard packet arrives with its two halves linked: the message's name field holds the
    // address of the packet, and dp_Link leads back to the message. A receiver can so get from the
    // one to the other without further setup.
    auto* packet = static_cast<StandardPacket*>(dos->AllocDosObject(DOS_STDPKT, nullptr));
    ASSERT_NE(packet, nullptr);
    EXPECT_TRUE(Aligned(&packet->sp_Pkt));
    EXPECT_EQ(packet->sp_Msg.mn_Node.ln_Name, reinterpret_cast<char*>(&packet->sp_Pkt));
    EXPECT_EQ(packet->sp_Pkt.dp_Link, &packet->sp_Msg);
    EXPECT_EQ(packet->sp_Pkt.dp_Type, 0);
    dos->FreeDosObject(DOS_STDPKT, packet);

    EXPECT_EQ(OutstandingAllocations(), before);
}

TEST(DosObjects, VolumeEntryKeepsItsOwnAlignedCopyOfTheName) {
    Dos dos;
    Exec()->FindTask(nullptr);
    long before = OutstandingAllocations();
    // The expected bytes cover an ordinary name, an empty one and one too long for a single length
    // byte. 300 characters are cut to 255, which gives 0xFF, 255 characters and the NUL, 257 bytes
    // in all.
    struct Case {
        std::string name;
        std::string bytes;  // what dol_Name designates
    } cases[] = {
        {"GAMES", std::string("\5GAMES\0", 7)},
        {"", std::string("\0\0", 2)},
        {std::string(300, 'x'), "\xFF" + std::string(255, 'x') + std::string(1, '\0')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.size());
        // A private copy, since the buffer is overwritten further down while c.name has to stay as
        // it is.
        std::string source = c.name;
        DosList* entry = NewVolume(dos, source.c_str());
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->dol_Type, DLT_VOLUME);
        EXPECT_EQ(entry->dol_Task, nullptr);
        EXPECT_TRUE(Aligned(BADDR(entry->dol_Name)));
        std::fill(source.begin(), source.end(), '?');  // the caller's buffer is not used again
        EXPECT_EQ(BstrBytes(entry->dol_Name), c.bytes);
        dos->FreeDosObject(DOS_DOSLIST, entry);
    }

    // The same through a tag array.
    SIPTR tags[] = {SIPTR(ADO_DOSType), DLT_DEVICE, SIPTR(ADO_Name), reinterpret_cast<SIPTR>("DF0"),
                    SIPTR(TAG_END)};
    // Here the tags are passed as a pointer to an array instead of as arguments; the result has to
    // be the same kind of entry.
    auto* device = static_cast<DosList*>(dos->AllocDosObject(DOS_DOSLIST, tags));
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->dol_Type, DLT_DEVICE);
    EXPECT_EQ(EntryName(device), "DF0");
    dos->FreeDosObject(DOS_DOSLIST, device);

    EXPECT_EQ(OutstandingAllocations(), before);
}

TEST(DosList, AddsFindsRenamesAndRemovesVolumes) {
    Dos dos;
    Exec()->FindTask(nullptr);
    long before = OutstandingAllocations();
    // The two names differ only in case, so they are equal to a lookup that ignores case but can
    // be told apart in the output of VolumeNames.
    DosList* first = NewVolume(dos, "Work");
    DosList* twin = NewVolume(dos, "work");
    // The list is locked for writing while the entries go in, and AddDosEntry has to work for the
    // process that holds that lock.
    ASSERT_NE(dos->AttemptLockDosList(LDF_VOLUMES | LDF_WRITE), nullptr);
    EXPECT_NE(dos->AddDosEntry(first), 0);
    EXPECT_NE(dos->AddDosEntry(twin), 0);  // volumes may share a name
    EXPECT_EQ(dos->AddDosEntry(first), 0);  // but an entry is listed once
    dos->UnLockDosList(LDF_VOLUMES | LDF_WRITE);
    EXPECT_EQ(VolumeNames(), (std::vector<std::string>{"Work", "work"}));
    // "WORK" matches both entries, and the one added first is found.
    EXPECT_EQ(FindVolume("WORK"), first);
    EXPECT_EQ(FindVolume("Games"), nullptr);

    // The rename acts on an entry that is still listed: its address stays the same while its name
    // is replaced. The const_cast is there because the parameter is not const.
    EXPECT_NE(dos->NonBlockingModifyDosEntry(first, NBM_RENAMEDOSENTRY, const_cast<char*>("Games"), nullptr), 0);
    EXPECT_EQ(BstrBytes(first->dol_Name), std::string("\5Games\0", 7));
    EXPECT_TRUE(Aligned(BADDR(first->dol_Name)));
    EXPECT_EQ(FindVolume("games"), first);

    // Removal only unlinks the entry. The memory still belongs to the test, which frees both
    // entries below.
    EXPECT_NE(dos->NonBlockingModifyDosEntry(first, NBM_REMDOSENTRY, nullptr, nullptr), 0);
    EXPECT_NE(dos->NonBlockingModifyDosEntry(twin, NBM_REMDOSENTRY, nullptr, nullptr), 0);
    EXPECT_TRUE(VolumeNames().empty());
    dos->FreeDosObject(DOS_DOSLIST, first);
    dos->FreeDosObject(DOS_DOSLIST, twin);
    EXPECT_EQ(OutstandingAllocations(), before);  // the old name went with the rename
}

TEST(DosList, DevicesOfOneNameAreListedOnce) {
    Dos dos;
    SIPTR tags[] = {SIPTR(ADO_DOSType), DLT_DEVICE, SIPTR(ADO_Name), reinterpret_cast<SIPTR>("DF0"),
                    SIPTR(TAG_END)};
    // Both entries come from the same tags but are separate objects, so the refusal of b can only
    // come from its type and name, not from its address. Volumes behave differently and may share
    // a name.
    auto* a = static_cast<DosList*>(dos->AllocDosObject(DOS_DOSLIST, tags));
    auto* b = static_cast<DosList*>(dos->AllocDosObject(DOS_DOSLIST, tags));
    EXPECT_NE(dos->AddDosEntry(a), 0);
    EXPECT_EQ(dos->AddDosEntry(b), 0);
    EXPECT_NE(dos->NonBlockingModifyDosEntry(a, NBM_REMDOSENTRY, nullptr, nullptr), 0);
    dos->FreeDosObject(DOS_DOSLIST, a);
    // b was refused and so is not on the list; it still has to be freed by its owner.
    dos->FreeDosObject(DOS_DOSLIST, b);
}

// FreeDosObject takes a listed entry off the list by itself, so later lookups do not run into
// freed memory.
TEST(DosList, AnEntryFreedWhileListedLeavesTheList) {
    Dos dos;
    DosList* entry = NewVolume(dos, "Freed");
    ASSERT_NE(dos->AddDosEntry(entry), 0);
    dos->FreeDosObject(DOS_DOSLIST, entry);
    EXPECT_EQ(FindVolume("Freed"), nullptr);
    EXPECT_TRUE(VolumeNames().empty());
}

TEST(DosList, RefusalsCountDownThenCallsSucceed) {
    Dos dos;
    DosList* entry = NewVolume(dos, "Refused");
    ASSERT_NE(dos->AddDosEntry(entry), 0);

    // The number is how many of the coming lock attempts fail: with 2, the first and second return
    // null and the third gets the lock.
    RefuseDosListLocks(2);
    EXPECT_EQ(dos->AttemptLockDosList(LDF_VOLUMES | LDF_WRITE), nullptr);
    EXPECT_EQ(dos->AttemptLockDosList(LDF_VOLUMES | LDF_WRITE), nullptr);
    ASSERT_NE(dos->AttemptLockDosList(LDF_VOLUMES | LDF_WRITE), nullptr);
    dos->UnLockDosList(LDF_VOLUMES | LDF_WRITE);

    // Renames and removals draw on one counter. With 3, the two renames and the first removal are
    // refused, and the second removal goes through.
    RefuseDosEntryChanges(3);
    const char* newName = "Renamed";
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(dos->NonBlockingModifyDosEntry(entry, NBM_RENAMEDOSENTRY, const_cast<char*>(newName), nullptr), 0);
    EXPECT_EQ(EntryName(entry), "Refused");  // a refused change changes nothing
    EXPECT_EQ(dos->NonBlockingModifyDosEntry(entry, NBM_REMDOSENTRY, nullptr, nullptr), 0);
    EXPECT_EQ(FindVolume("Refused"), entry);
    EXPECT_NE(dos->NonBlockingModifyDosEntry(entry, NBM_REMDOSENTRY, nullptr, nullptr), 0);
    EXPECT_EQ(FindVolume("Refused"), nullptr);
    dos->FreeDosObject(DOS_DOSLIST, entry);
}

TEST(DosList, HeldByOneThreadMeansNotNowForOthersButNotForItself) {
    Dos dos;
    DosList* entry = NewVolume(dos, "Shared");
    ASSERT_NE(dos->AddDosEntry(entry), 0);

    ASSERT_NE(dos->AttemptLockDosList(LDF_VOLUMES | LDF_WRITE), nullptr);
    ASSERT_NE(dos->AttemptLockDosList(LDF_VOLUMES | LDF_READ), nullptr);  // again, by its holder
    DOSIFace* d = dos.get();
    // Tries both operations from a different process and gives back any lock it got, so a try
    // leaves no lock behind. Once the list is free, the removal works even though the trying
    // thread holds its own read lock at that moment.
    auto tryElsewhere = [d, entry] {
        bool locked = d->AttemptLockDosList(LDF_VOLUMES | LDF_READ) != nullptr;
        bool removed = d->NonBlockingModifyDosEntry(entry, NBM_REMDOSENTRY, nullptr, nullptr) != 0;
        if (locked) d->UnLockDosList(LDF_VOLUMES | LDF_READ);
        return std::make_pair(locked, removed);
    };
    EXPECT_EQ(OnOtherThread(tryElsewhere), std::make_pair(false, false));
    dos->UnLockDosList(LDF_VOLUMES | LDF_READ);
    EXPECT_EQ(OnOtherThread(tryElsewhere), std::make_pair(false, false));  // still held once
    // The holder locked twice, so only this second unlock releases the list. After it the other
    // thread gets its lock and its removal succeeds.
    dos->UnLockDosList(LDF_VOLUMES | LDF_WRITE);
    EXPECT_EQ(OnOtherThread(tryElsewhere), std::make_pair(true, true));
    EXPECT_EQ(FindVolume("Shared"), nullptr);
    dos->FreeDosObject(DOS_DOSLIST, entry);
}

// With no port to send to, DoPkt returns 0 at once and puts the reason in the second result
// instead of waiting for a reply.
TEST(DoPkt, WithoutAPortAnswersNotMounted) {
    Dos dos;
    SIPTR res2 = 0;
    EXPECT_EQ(dos->DoPkt(nullptr, ACTION_IS_FILESYSTEM, 0, 0, 0, 0, &res2), 0);
    EXPECT_EQ(res2, ERROR_DEVICE_NOT_MOUNTED);
}

TEST(LockHandler, KeepsHandOversAnswersForwardedPacketsAndFreesLocksAtStop) {
    Dos dos;
    Exec()->FindTask(nullptr);
    long before = OutstandingAllocations();
    StartLockHandler();
    // The log is emptied after the start, so the counts below cover only the packets sent by this
    // test.
    ClearLockHandlerLog();
    MsgPort* port = Exec()->FindPort(kLockHandlerPortName);
    ASSERT_NE(port, nullptr);

    // The lock is handed to the handler by the packet below, which is why this test does not free
    // it; stopping the handler does.
    auto* lock = static_cast<FileLock*>(dos->AllocDosObject(DOS_LOCK, nullptr));
    // A value no reply here uses, so that reading 0 afterwards proves the call has written the
    // second result.
    SIPTR res2 = -5;
    EXPECT_EQ(dos->DoPkt(port, ACTION_COLLECT, CMODE_LOCK, reinterpret_cast<SIPTR>(lock), 0, 0, &res2), DOSTRUE);
    EXPECT_EQ(res2, 0);
    EXPECT_EQ(dos->DoPkt(port, ACTION_COLLECT, CMODE_OBJECT, 0x1234, 0, 0, &res2), DOSTRUE);

    // Packets a shutting-down handler passes on: answered from another
    // process too, so nobody waits for ever.
    auto forwarded = OnOtherThread([d = dos.get(), port] {
        SIPTR error = 0;
        SIPTR res1 = d->DoPkt(port, ACTION_LOCATE_OBJECT, 0, 0, 0, 0, &error);
        return std::make_pair(res1, error);
    });
    EXPECT_EQ(forwarded, std::make_pair(SIPTR(0), SIPTR(ERROR_DEVICE_NOT_MOUNTED)));

    std::vector<Collected> kept = CollectedObjects();
    // Fatal on a mismatch, because the lines below index both elements. The objects are listed in
    // the order in which they were sent.
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].kind, CMODE_LOCK);
    EXPECT_EQ(kept[0].object, reinterpret_cast<SIPTR>(lock));
    EXPECT_EQ(kept[1].kind, CMODE_OBJECT);
    EXPECT_EQ(kept[1].object, 0x1234);
    EXPECT_EQ(ForwardedActions(), std::vector<LONG>{ACTION_LOCATE_OBJECT});

    // Stopping takes the port's public name away, empties the list of kept objects and frees the
    // kept lock.
    StopLockHandler();
    EXPECT_EQ(Exec()->FindPort(kLockHandlerPortName), nullptr);
    EXPECT_TRUE(CollectedObjects().empty());
    EXPECT_EQ(OutstandingAllocations(), before);  // the lock was freed with it
    ClearLockHandlerLog();
}

TEST(DosErrors, TextsAndTheErrnoTableAgree) {
    struct Row {
        LONG dos;
        int err;
        const char* text;
    } rows[] = {
        {ERROR_OBJECT_NOT_FOUND, ENOENT, "object not found"},
        {ERROR_DISK_FULL, ENOSPC, "disk full"},
        {ERROR_DISK_WRITE_PROTECTED, EROFS, "disk is write-protected"},
        {ERROR_OBJECT_IN_USE, EBUSY, "object in use"},
        {ERROR_OBJECT_EXISTS, EEXIST, "object already exists"},
        {ERROR_INVALID_COMPONENT_NAME, EINVAL, "invalid name component"},
        {ERROR_OBJECT_WRONG_TYPE, ENOTDIR, nullptr},
        {ERROR_ACTION_NOT_KNOWN, ENOSYS, nullptr},
        {ERROR_NO_FREE_STORE, ENOMEM, nullptr},
        {ERROR_NO_DISK, ENOMEDIUM, "no disk in drive"},
        {ERROR_NOT_A_DOS_DISK, EMEDIUMTYPE, "not a DOS disk"},
        {ERROR_DEVICE_NOT_MOUNTED, ENXIO, "device (or volume) is not mounted"},
        {ERROR_BLOCK_UNAVAILABLE, EIO, "block could not be read or written"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.dos);
        EXPECT_EQ(ErrnoForDosError(row.dos), row.err);
        // The way back is checked too, so each row names the one DOS error that its errno is
        // translated to, even if other DOS errors share that errno.
        EXPECT_EQ(DosErrorForErrno(row.err), row.dos);
        // A null text means the wording is not checked for that row.
        if (row.text) {
            EXPECT_EQ(DosErrorText(row.dos), row.text);
        }
    }

    // Every DOS error has a text and an errno that maps back to a DOS error
    // with that same errno.
    for (LONG error = 100; error < 300; ++error) {
        // A number without a text of its own is answered with "error" and the number, which marks
        // it as no known DOS error, so it is skipped.
        if (DosErrorText(error) == "error " + std::to_string(error)) continue;
        SCOPED_TRACE(error);
        int err = ErrnoForDosError(error);
        // Several DOS errors may map to one errno, so the way back need not give the same DOS
        // error. What must hold is that the error it does give maps to the same errno again.
        EXPECT_EQ(ErrnoForDosError(DosErrorForErrno(err)), err);
    }

    // Zero means no error in both directions. An unknown number such as 9999 becomes EIO, and its
    // text is made from the number.
    EXPECT_EQ(ErrnoForDosError(0), 0);
    EXPECT_EQ(DosErrorForErrno(0), 0);
    EXPECT_EQ(ErrnoForDosError(9999), EIO);
    EXPECT_EQ(DosErrorText(9999), "error 9999");
}

}  // namespace
