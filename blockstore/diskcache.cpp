// The disk image cache: every block of the disk is kept in memory, filled
// in idle time and on demand, and every change is written through at once.
// All disk-device commands except those of change detection go through the
// one request diskreq.
#include <cstring>

#include "blockstore/blockstore.h"
#include "process/process.h"

namespace ombrel {

UBYTE* diskimage;
BYTE blockstate[kBlocks];
LONG loadcursor;
LONG loaddone;
WORD ignoreall;
WORD abortall;
ULONG chgcount;
LONG hardwprot;
LONG numsofterrors;
WORD autoscan;
IOExtTD* diskreq;
MsgPort* diskport;
LONG diskopen;
ULONG generation;
DosList* curdoslist;
TimeRequest* UDStimer;
LONG mediumlost;
WORD linkslot[kBlocks];
uint64_t slotchanges;

namespace {

constexpr BYTE kNotRead = 0;
constexpr BYTE kValid = 1;
constexpr BYTE kFailed = -1;
constexpr int kReadAttempts = 10;

// Blocks in the error state whose slot may still be served: the user chose
// to go on without the block ("Ignore", "Ignore All"), or a write failed
// after the slot took the new bytes. Any other failure (an idle-time read
// nobody has seen, a read the user aborted) is read again with retries when
// the block is needed, so whatever the slot held from an earlier disk is
// never handed out as if it were the block.
bool slotusable[kBlocks];
// Blocks whose read failed and was answered "Ignore" or "Ignore All": their
// slot is zeros until a read succeeds. Cleared by a transfer that works.
bool readignored[kBlocks];

IORequest* Request() { return reinterpret_cast<IORequest*>(diskreq); }

UBYTE* Slot(LONG block) { return diskimage + block * kBlockSize; }

void Command(UWORD command, UBYTE flags) {
    diskreq->iotd_Req.io_Command = command;
    diskreq->iotd_Req.io_Flags = flags;
    IExec->DoIO(Request());
}

void StopMotor() {
    diskreq->iotd_Req.io_Length = 0;
    Command(TD_MOTOR, 0);
}

// The answers of the requester, as the block store acts on them.
enum : LONG {
    kAnswerRetry = 1,
    kAnswerIgnore = 2,
    kAnswerIgnoreAll = 3,
};

// Reading with retries, then the user's decision.
UBYTE* ReadBlock(LONG block) {
    if (blockstate[block] == kValid) return Slot(block);
    if (blockstate[block] == kFailed && slotusable[block]) return Slot(block);
    for (;;) {
        for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
            loadcursor = block;
            rwblock(block, 0);
            if (blockstate[block] == kValid) return Slot(block);
        }
        switch (ErrorRequest(block)) {
            case kAnswerRetry:
                continue;
            case kAnswerIgnore:
                slotusable[block] = true;
                readignored[block] = true;
                return Slot(block);
            case kAnswerIgnoreAll:
                ignoreall = 1;
                slotusable[block] = true;
                readignored[block] = true;
                return Slot(block);
            default:
                abortall = 1;
                return nullptr;
        }
    }
}

// Writes are tried as often as reads: a block the drive refuses once still
// reaches the disk, so the disk holds what the handler goes on with.
void WriteBlock(LONG block) {
    // The slot took new bytes, whatever the disk makes of them.
    ++slotchanges;
    if (mediumlost) {
        // The medium takes nothing more; the slot keeps the new bytes as
        // after any refused write.
        blockstate[block] = kFailed;
        slotusable[block] = true;
        ++numsofterrors;
        return;
    }
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        rwblock(block, 1);
        if (blockstate[block] == kValid) return;
    }
    // A refused block may be a passing fault of the drive, or a medium that
    // lost writes it had taken (an image file that ran out of room): the
    // update tells which, so that no change after this one is answered as
    // done when the medium takes none.
    UpdateDisk();
}

void ForgetEverything() {
    ++slotchanges;
    diskimage = nullptr;
    diskport = nullptr;
    diskreq = nullptr;
    diskopen = 0;
    std::memset(blockstate, 0, sizeof blockstate);
    std::memset(slotusable, 0, sizeof slotusable);
    std::memset(readignored, 0, sizeof readignored);
    std::memset(linkslot, 0xFF, sizeof linkslot);
    mediumlost = 0;
    loadcursor = kBamBlock;
    loaddone = 0;
    ignoreall = 0;
    abortall = 0;
    chgcount = 0;
    hardwprot = 0;
    numsofterrors = 0;
    autoscan = 1;
}

}  // namespace

LONG InitDiskSS(CONST_STRPTR device, ULONG unit, ULONG flags) {
    ForgetEverything();
    LONG error = ERROR_NO_FREE_STORE;
    diskimage = static_cast<UBYTE*>(IExec->AllocVec(kImageSize, MEMF_PUBLIC));
    if (diskimage) diskport = IExec->CreateMsgPort();
    if (diskport) diskreq = reinterpret_cast<IOExtTD*>(IExec->CreateIORequest(diskport, sizeof(IOExtTD)));
    if (diskreq) {
        if (IExec->OpenDevice(device, unit, Request(), flags) == 0) {
            diskopen = 1;
            return 0;
        }
        error = ERROR_DEVICE_NOT_MOUNTED;
    }
    QuitDiskSS();
    return error;
}

void QuitDiskSS() {
    if (diskopen) IExec->CloseDevice(Request());
    diskopen = 0;
    if (diskreq) IExec->DeleteIORequest(Request());
    diskreq = nullptr;
    if (diskport) IExec->DeleteMsgPort(diskport);
    diskport = nullptr;
    if (diskimage) IExec->FreeVec(diskimage);
    diskimage = nullptr;
}

void ResetDisk() {
    ++generation;
    ++slotchanges;
    loaddone = autoscan == 0;
    std::memset(blockstate, 0, sizeof blockstate);
    std::memset(slotusable, 0, sizeof slotusable);
    std::memset(readignored, 0, sizeof readignored);
    loadcursor = kBamBlock;
    abortall = 0;
    ignoreall = 0;
    Command(TD_CHANGENUM, IOF_QUICK);
    // A medium that lost writes takes none until a medium goes in again;
    // the disk taken in afresh after an inhibit is still that medium.
    if (diskreq->iotd_Req.io_Actual != chgcount) mediumlost = 0;
    chgcount = diskreq->iotd_Req.io_Actual;
    diskreq->iotd_Count = chgcount;
    Command(ETD_CLEAR, IOF_QUICK);
    Command(TD_PROTSTATUS, IOF_QUICK);
    hardwprot = LONG(diskreq->iotd_Req.io_Actual);
}

UWORD LoadDisk() {
    if (loaddone || !curdoslist || !autoscan) return 1;
    LONG block = loadcursor;
    while (block < kBlocks && blockstate[block] != kNotRead) ++block;
    if (block >= kBlocks) {
        if (loadcursor != 0) {
            loadcursor = 0;
            return 0;
        }
        StopMotor();
        loaddone = 1;
        return 1;
    }
    loadcursor = block;
    rwblock(block, 0);
    return 0;
}

void rwblock(LONG block, WORD write) {
    diskreq->iotd_Count = chgcount;
    diskreq->iotd_Req.io_Data = Slot(block);
    diskreq->iotd_Req.io_Offset = ULONG(block) * kBlockSize;
    diskreq->iotd_Req.io_Length = kBlockSize;
    diskreq->iotd_Req.io_Command = write ? ETD_WRITE : ETD_READ;
    diskreq->iotd_Req.io_Flags = 0;
    slotusable[block] = write != 0;
    ++slotchanges;
    if (IExec->DoIO(Request()) == 0) {
        blockstate[block] = kValid;
        readignored[block] = false;
        const UBYTE* slot = Slot(block);
        linkslot[block] = static_cast<WORD>(TS2Block(slot[kLinkTrack], slot[kLinkSector]));
        return;
    }
    blockstate[block] = kFailed;
    ++numsofterrors;
    // A read that failed leaves no stale block behind: should the user go on
    // without the block, it reads as zeros, a last block that links nowhere,
    // rather than as whatever an earlier disk or transfer left in the slot.
    if (!write) std::memset(Slot(block), 0, kBlockSize);
    // While a disk is being taken in, a failing drive is not left spinning.
    if (!curdoslist) StopMotor();
}

UBYTE* getblock_ts(UBYTE track, UBYTE sector) {
    LONG block = TS2Block(track, sector);
    if (block < 0) return nullptr;
    return ReadBlock(block);
}

UBYTE* putblock_ts(UBYTE track, UBYTE sector, const UBYTE* data) {
    LONG block = TS2Block(track, sector);
    if (block < 0) return nullptr;
    UBYTE* slot = Slot(block);
    // The BAM write-back passes the slot itself.
    if (data != slot) std::memmove(slot, data, kBlockSize);
    WriteBlock(block);
    return slot;
}

UBYTE* getputblock(ULONG block, WORD write) {
    if (block >= ULONG(kBlocks)) return nullptr;
    if (write) WriteBlock(LONG(block));
    return ReadBlock(LONG(block));
}

bool UpdateDisk() {
    if (!diskopen) return !mediumlost;
    diskreq->iotd_Count = chgcount;
    Command(ETD_UPDATE, 0);
    BYTE error = diskreq->iotd_Req.io_Error;
    // A disk that went is followed by the change interrupt; any other
    // failure may have dropped writes the device had taken.
    if (error != 0 && error != TDERR_DiskChanged) mediumlost = 1;
    return !mediumlost;
}

bool DeviceHolds(LONG block, const UBYTE* bytes) {
    if (!diskopen || block < 0 || block >= kBlocks) return false;
    UBYTE ondisk[kBlockSize];
    diskreq->iotd_Count = chgcount;
    diskreq->iotd_Req.io_Data = ondisk;
    diskreq->iotd_Req.io_Offset = ULONG(block) * kBlockSize;
    diskreq->iotd_Req.io_Length = kBlockSize;
    Command(ETD_READ, 0);
    if (diskreq->iotd_Req.io_Error != 0) return false;
    return std::memcmp(ondisk, bytes, kBlockSize) == 0;
}

void ForgetDeviceBuffers() {
    if (!diskopen) return;
    diskreq->iotd_Count = chgcount;
    Command(ETD_CLEAR, 0);
}

bool ReadIgnored(UBYTE track, UBYTE sector) {
    LONG block = TS2Block(track, sector);
    return block >= 0 && readignored[block];
}

void MotorOff() {
    if (!loaddone) return;
    // A write-back still due will need the drive again within a second.
    if (UDStimer && !IExec->CheckIO(&UDStimer->tr_node)) return;
    UpdateDisk();
    StopMotor();
}

}  // namespace ombrel
