// The devices the handler drives: a trackdisk-style disk device,
// timer.device and input.device. Only the commands and fields it uses.
#pragma once

#include "platform/exec.h"

// ---- Trackdisk-style disk device -------------------------------------------

enum : UWORD {
    TD_MOTOR = 9,
    TD_SEEK = 10,
    TD_FORMAT = 11,
    TD_REMOVE = 12,
    TD_CHANGENUM = 13,
    TD_CHANGESTATE = 14,
    TD_PROTSTATUS = 15,
    TD_ADDCHANGEINT = 20,
    TD_REMCHANGEINT = 21,

    TDF_EXTCOM = 0x8000,
    ETD_READ = CMD_READ | TDF_EXTCOM,      // 0x8002
    ETD_WRITE = CMD_WRITE | TDF_EXTCOM,    // 0x8003
    ETD_UPDATE = CMD_UPDATE | TDF_EXTCOM,  // 0x8004
    ETD_CLEAR = CMD_CLEAR | TDF_EXTCOM,    // 0x8005
};

enum : BYTE {
    TDERR_NotSpecified = 20,
    TDERR_NoSecHdr = 21,
    TDERR_BadSecPreamble = 22,
    TDERR_BadSecID = 23,
    TDERR_BadHdrSum = 24,
    TDERR_BadSecSum = 25,
    TDERR_TooFewSecs = 26,
    TDERR_BadSecHdr = 27,
    TDERR_WriteProt = 28,
    TDERR_DiskChanged = 29,
    TDERR_SeekError = 30,
    TDERR_NoMem = 31,
    TDERR_BadUnitNum = 32,
    TDERR_BadDriveType = 33,
    TDERR_DriveInUse = 34,
    TDERR_PostReset = 35,
};

// Extended request: an extended command whose iotd_Count is older than the
// medium's change count fails with TDERR_DiskChanged.
struct IOExtTD {
    IOStdReq iotd_Req;
    ULONG iotd_Count;
    ULONG iotd_SecLabel;
};

// ---- timer.device ----------------------------------------------------------

enum : ULONG {
    UNIT_MICROHZ = 0,
    UNIT_VBLANK = 1,
};

enum : UWORD {
    TR_ADDREQUEST = 9,
    TR_GETSYSTIME = 10,
};

struct TimeVal {
    ULONG tv_secs;
    ULONG tv_micro;
};

struct TimeRequest {
    IORequest tr_node;
    TimeVal tr_time;
};

// ---- input.device ----------------------------------------------------------

enum : UWORD {
    IND_WRITEEVENT = 11,
};

enum : UBYTE {
    IECLASS_NULL = 0,
    IECLASS_DISKREMOVED = 15,
    IECLASS_DISKINSERTED = 16,
};

struct InputEvent {
    InputEvent* ie_NextEvent;
    UBYTE ie_Class;
    UBYTE ie_SubClass;
    UWORD ie_Code;
    UWORD ie_Qualifier;
    APTR ie_EventAddress;
    TimeVal ie_TimeStamp;
};
