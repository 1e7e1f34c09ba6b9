// The hosted DOS list. Two levels of locking: the DOS list lock that callers
// take with AttemptLockDosList (owned by one process at a time, taken again
// by its owner without blocking; a process, not a thread, as processes may
// share one host thread), and an internal mutex that keeps the
// entries and the refusal counters consistent for every thread.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <vector>

#include "host/dos_internal.h"
#include "host/dos_list.h"
#include "host/exec_internal.h"

namespace host {

namespace {

std::mutex listMutex;
std::vector<DosList*> entries;
const Task* lockOwner = nullptr;  // the process holding the DOS list lock
long lockDepth = 0;
long refuseLocks = 0;
long refuseChanges = 0;
long refusedChanges = 0;  // refusals since RefuseDosEntryChanges, for tests

// What AttemptLockDosList hands back: callers only test it for NULL.
DosList listHead{};

const Task* Caller() { return &CurrentProcess()->pr_Task; }

bool HeldElsewhere(const Task* caller) { return lockDepth > 0 && lockOwner != caller; }

// Lower case over ISO 8859-1, as volume names compare.
unsigned char FoldCase(char c) {
    auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 0xC0 && u <= 0xDE && u != 0xD7)) return u + 0x20;
    return u;
}

bool SameNameIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return FoldCase(x) == FoldCase(y);
           });
}

bool Listed(const DosList* entry) {
    return std::find(entries.begin(), entries.end(), entry) != entries.end();
}

LONG RenameEntry(DosList* entry, const char* name) {
    BSTR copy = NewBstr(name, std::strlen(name));
    if (!copy) return 0;
    FreeBstr(entry->dol_Name);
    entry->dol_Name = copy;
    return DOSTRUE;
}

}  // namespace

DosList* DosListAttemptLock(ULONG flags) {
    const Task* caller = Caller();
    std::lock_guard<std::mutex> guard(listMutex);
    if (refuseLocks > 0) {
        --refuseLocks;
        return nullptr;
    }
    if (HeldElsewhere(caller)) return nullptr;
    lockOwner = caller;
    ++lockDepth;
    return &listHead;
}

void DosListUnLock(ULONG flags) {
    const Task* caller = Caller();
    std::lock_guard<std::mutex> guard(listMutex);
    if (lockDepth > 0 && lockOwner == caller) --lockDepth;
}

LONG DosListAdd(DosList* entry) {
    if (!entry) return 0;
    std::lock_guard<std::mutex> guard(listMutex);
    if (Listed(entry)) return 0;
    // Volumes may share a name (two disks called alike); devices and
    // assigns may not.
    if (entry->dol_Type != DLT_VOLUME) {
        std::string name = BstrText(entry->dol_Name);
        for (const DosList* other : entries) {
            if (other->dol_Type == entry->dol_Type && SameNameIgnoringCase(BstrText(other->dol_Name), name))
                return 0;
        }
    }
    entries.push_back(entry);
    return DOSTRUE;
}

LONG DosListModify(DosList* entry, LONG mode, APTR arg1, APTR arg2) {
    if (!entry) return 0;
    const Task* caller = Caller();
    std::lock_guard<std::mutex> guard(listMutex);
    if (refuseChanges > 0) {
        --refuseChanges;
        ++refusedChanges;
        return 0;
    }
    if (HeldElsewhere(caller)) return 0;
    switch (mode) {
    case NBM_REMDOSENTRY:
        // An entry that is not listed is as removed as it can be; answering
        // "try later" would keep its caller retrying for ever.
        entries.erase(std::remove(entries.begin(), entries.end(), entry), entries.end());
        return DOSTRUE;
    case NBM_RENAMEDOSENTRY:
        return RenameEntry(entry, arg1 ? static_cast<const char*>(arg1) : "");
    default:
        return 0;
    }
}

void DosListForget(const DosList* entry) {
    std::lock_guard<std::mutex> guard(listMutex);
    entries.erase(std::remove(entries.begin(), entries.end(), entry), entries.end());
}

void RefuseDosListLocks(long n) {
    std::lock_guard<std::mutex> guard(listMutex);
    refuseLocks = n;
}

void RefuseDosEntryChanges(long n) {
    std::lock_guard<std::mutex> guard(listMutex);
    refuseChanges = n;
    refusedChanges = 0;
}

long DosEntryChangesRefused() {
    std::lock_guard<std::mutex> guard(listMutex);
    return refusedChanges;
}

std::vector<std::string> VolumeNames() {
    std::lock_guard<std::mutex> guard(listMutex);
    std::vector<std::string> names;
    for (const DosList* entry : entries) {
        if (entry->dol_Type == DLT_VOLUME) names.push_back(BstrText(entry->dol_Name));
    }
    return names;
}

DosList* FindVolume(const std::string& name) {
    std::lock_guard<std::mutex> guard(listMutex);
    for (DosList* entry : entries) {
        if (entry->dol_Type == DLT_VOLUME && SameNameIgnoringCase(BstrText(entry->dol_Name), name))
            return entry;
    }
    return nullptr;
}

std::string EntryName(const DosList* entry) {
    if (!entry) return {};
    std::lock_guard<std::mutex> guard(listMutex);
    return BstrText(entry->dol_Name);
}

}  // namespace host
