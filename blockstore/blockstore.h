// The block store: the whole disk image in memory, idle-time loading, every
// transfer to and from the disk device, and the read/write error requester.
#pragma once

#include "format/format.h"
#include "platform/devices.h"
#include "platform/dos.h"
#include "platform/exec.h"

namespace ombrel {

// ---- State (set up by InitDiskSS, torn down by QuitDiskSS) --------------------

extern UBYTE* diskimage;            // 683 slots of 256 bytes, never cleared
extern BYTE blockstate[kBlocks];    // 0 not read, 1 valid, -1 error; per generation
extern LONG loadcursor;             // where the idle loader's next search starts
extern LONG loaddone;               // idle loading finished or switched off
extern WORD ignoreall;              // requester answered "Ignore All" (until reset)
extern WORD abortall;               // requester answered "Abort All" (until reset)
extern ULONG chgcount;              // device change count at the last reset
extern LONG hardwprot;              // medium write-protected, at the last reset
extern LONG numsofterrors;          // failed transfers since start, never reset
extern WORD autoscan;               // 1: idle loading on
extern IOExtTD* diskreq;            // the one request for every disk command
extern MsgPort* diskport;           // its reply port
extern LONG diskopen;               // the disk device is open
extern ULONG generation;            // ResetDisk calls so far: a disk taken in afresh
// The device failed an update: writes it took since the last one may be
// lost, so the order the handler wrote in no longer holds on the disk. No
// more writes go to the medium until a disk goes in again (ResetDisk).
extern LONG mediumlost;
// Per slot, the slot its link bytes named when it was last transferred, or
// -1 (a last block, a link off the disk): a guess that a reader following a
// chain runs ahead on, checked against the link bytes at every use.
extern WORD linkslot[kBlocks];
// Transfers of blocks and changes of their state so far, over every disk
// and every start of the block store, never reset: whatever was worked out
// from the slots still holds while this is unchanged.
extern uint64_t slotchanges;

// 0, or ERROR_NO_FREE_STORE / ERROR_DEVICE_NOT_MOUNTED.
LONG InitDiskSS(CONST_STRPTR device, ULONG unit, ULONG flags);
void QuitDiskSS();
// A new generation: block states, requester answers, change count and
// protection read anew. The image is not touched.
void ResetDisk();
// One step of idle loading: 0 call again, 1 nothing to do.
UWORD LoadDisk();
// Flush and stop the motor once loading is done and no write-back is due.
void MotorOff();
// Asks the device to make every block written so far durable, now; a
// failure sets mediumlost. False when the update failed or the medium was
// lost before.
bool UpdateDisk();
UBYTE* getblock_ts(UBYTE track, UBYTE sector);
UBYTE* putblock_ts(UBYTE track, UBYTE sector, const UBYTE* data);
UBYTE* getputblock(ULONG block, WORD write);
void rwblock(LONG block, WORD write);
// Whether the last transfer of the block succeeded: putblock_ts hands back
// the slot even when the disk refused it.
inline bool Stored(UBYTE track, UBYTE sector) {
    LONG block = TS2Block(track, sector);
    return block >= 0 && blockstate[block] == 1;
}
// Whether the disk, asked now, holds `bytes` at the block: read into a
// buffer of its own, the slot and the block's state untouched. False when
// the read fails. ForgetDeviceBuffers first makes the device look at the
// medium again (another program may have written an image file).
bool DeviceHolds(LONG block, const UBYTE* bytes);
void ForgetDeviceBuffers();
// The block could not be read and the user chose to go on without it: its
// slot holds zeros, not the block, so nothing may be written from it.
bool ReadIgnored(UBYTE track, UBYTE sector);

// ---- Set by the volume layer above ------------------------------------------------

// The DOS list entry of the volume of the disk in the drive, or NULL while
// none is mounted (set as volumes are mounted and removed): the idle loader
// works only for a volume, and the requester names it.
extern DosList* curdoslist;
// The one-second write-back delay (made and deleted with the volume
// subsystem), or NULL: while it runs the drive is needed again within a
// second, and MotorOff leaves the motor on.
extern TimeRequest* UDStimer;

// ---- Requester -------------------------------------------------------------------

// Ask about an unreadable block: 1 Retry, 2 Ignore, 3 Ignore All, 0 Abort
// All (or declined by the sender), -1 no requester possible.
LONG ErrorRequest(LONG block);

}  // namespace ombrel
