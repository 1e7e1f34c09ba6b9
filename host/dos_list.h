// The hosted DOS list and the lock handler.
#pragma once

#include <string>
#include <vector>

#include "platform/dos.h"

namespace host {

// Make the next n AttemptLockDosList calls (or NonBlockingModifyDosEntry
// calls) answer "not now", so that callers' retry paths run.
void RefuseDosListLocks(long n);
void RefuseDosEntryChanges(long n);
// How many entry changes were refused since the last RefuseDosEntryChanges:
// a caller is in its retry loop once this is above 0.
long DosEntryChangesRefused();
// Entries of type DLT_VOLUME now in the DOS list, as their names.
std::vector<std::string> VolumeNames();
// The volume entry of that name (case-insensitive), or NULL.
DosList* FindVolume(const std::string& name);
// The name of a DOS list entry as a C++ string.
std::string EntryName(const DosList* entry);

// The lock handler: a process with the public port "dos_lock_handler_port"
// that takes ACTION_COLLECT hand-overs and keeps what it is given. Other
// messages put to its port (packets forwarded by a handler that shut down)
// are recorded and answered with res1 0, res2 ERROR_DEVICE_NOT_MOUNTED.
constexpr const char* kLockHandlerPortName = "dos_lock_handler_port";
void StartLockHandler();
// Frees the locks it holds and ends the process.
void StopLockHandler();

struct Collected {
    LONG kind;     // CMODE_LOCK or CMODE_OBJECT
    SIPTR object;  // the lock's address, or the object
};
std::vector<Collected> CollectedObjects();
// Actions of the packets that reached the lock handler other than hand-overs.
std::vector<LONG> ForwardedActions();
// Forgets both records; the locks held so far are freed.
void ClearLockHandlerLog();

}  // namespace host
