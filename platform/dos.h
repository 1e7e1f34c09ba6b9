// DOS: packets, locks, file handles, info blocks, the DOS list and the mount
// entry, declared as the handler uses them.
#pragma once

#include "platform/exec.h"

// ---- Packets -----------------------------------------------------------------

// A packet travels as an exec message whose ln_Name holds its address.
// Arguments and results are pointer-wide.
struct DosPacket {
    Message* dp_Link;   // the message that carries the packet
    MsgPort* dp_Port;   // reply port; on return the handler's port
    SIPTR dp_Type;      // action
    SIPTR dp_Res1;
    SIPTR dp_Res2;
    SIPTR dp_Arg1;
    SIPTR dp_Arg2;
    SIPTR dp_Arg3;
    SIPTR dp_Arg4;
    SIPTR dp_Arg5;
    SIPTR dp_Arg6;
    SIPTR dp_Arg7;
};

// A message and its packet in one allocation.
struct StandardPacket {
    Message sp_Msg;
    DosPacket sp_Pkt;
};

enum : LONG {
    ACTION_NIL = 0,
    ACTION_STARTUP = 0,
    ACTION_CURRENT_VOLUME = 7,
    ACTION_LOCATE_OBJECT = 8,
    ACTION_RENAME_DISK = 9,
    ACTION_FREE_LOCK = 15,
    ACTION_DELETE_OBJECT = 16,
    ACTION_RENAME_OBJECT = 17,
    ACTION_COPY_DIR = 19,
    ACTION_CREATE_DIR = 22,
    ACTION_EXAMINE_OBJECT = 23,
    ACTION_EXAMINE_NEXT = 24,
    ACTION_DISK_INFO = 25,
    ACTION_INFO = 26,
    ACTION_FLUSH = 27,
    ACTION_PARENT = 29,
    ACTION_INHIBIT = 31,
    ACTION_SAME_LOCK = 40,
    ACTION_READ = 82,
    ACTION_WRITE = 87,
    ACTION_FINDUPDATE = 1004,
    ACTION_FINDINPUT = 1005,
    ACTION_FINDOUTPUT = 1006,
    ACTION_END = 1007,
    ACTION_SEEK = 1008,
    ACTION_FORMAT = 1020,
    ACTION_SET_FILE_SIZE = 1022,
    ACTION_IS_FILESYSTEM = 1027,
    ACTION_COPY_DIR_FH = 1030,
    ACTION_PARENT_FH = 1031,
    ACTION_EXAMINE_FH = 1034,
    ACTION_SHUTDOWN = 3000,
    ACTION_COLLECT = 3001,  // hand an object over to the lock handler
};

// Kinds of object handed over with ACTION_COLLECT.
enum : LONG {
    CMODE_LOCK = 1,
    CMODE_OBJECT = 2,
};

// ---- Errors --------------------------------------------------------------------

enum : LONG {
    ERROR_NO_FREE_STORE = 103,
    ERROR_BAD_NUMBER = 115,
    ERROR_REQUIRED_ARG_MISSING = 116,
    ERROR_OBJECT_IN_USE = 202,
    ERROR_OBJECT_EXISTS = 203,
    ERROR_DIR_NOT_FOUND = 204,
    ERROR_OBJECT_NOT_FOUND = 205,
    ERROR_BAD_STREAM_NAME = 206,
    ERROR_OBJECT_TOO_LARGE = 207,
    ERROR_ACTION_NOT_KNOWN = 209,
    ERROR_INVALID_COMPONENT_NAME = 210,
    ERROR_INVALID_LOCK = 211,
    ERROR_OBJECT_WRONG_TYPE = 212,
    ERROR_DISK_NOT_VALIDATED = 213,
    ERROR_DISK_WRITE_PROTECTED = 214,
    ERROR_RENAME_ACROSS_DEVICES = 215,
    ERROR_DIRECTORY_NOT_EMPTY = 216,
    ERROR_DEVICE_NOT_MOUNTED = 218,
    ERROR_SEEK_ERROR = 219,
    ERROR_COMMENT_TOO_BIG = 220,
    ERROR_DISK_FULL = 221,
    ERROR_DELETE_PROTECTED = 222,
    ERROR_WRITE_PROTECTED = 223,
    ERROR_READ_PROTECTED = 224,
    ERROR_NOT_A_DOS_DISK = 225,
    ERROR_NO_DISK = 226,
    ERROR_NO_MORE_ENTRIES = 232,
    // A block that could not be stored or fetched in the middle of a file
    // creation or seek.
    ERROR_BLOCK_UNAVAILABLE = 296,
};

// ---- Locks and file handles --------------------------------------------------

enum : LONG {
    SHARED_LOCK = -2,
    ACCESS_READ = -2,
    EXCLUSIVE_LOCK = -1,
    ACCESS_WRITE = -1,
};

struct FileLock {
    BPTR fl_Link;        // the next lock of the handler's chain, as a plain address
    LONG fl_Key;         // the object
    LONG fl_Access;      // SHARED_LOCK or EXCLUSIVE_LOCK
    MsgPort* fl_Port;    // the handler that made the lock
    BPTR fl_Volume;      // the volume's DOS list entry
    SIPTR fl_Reserved[2];  // private to DOS; the handler clears them
};

struct FileHandle {
    Message* fh_Link;
    MsgPort* fh_Type;      // the handler's port
    LONG fh_Interactive;   // 0: not interactive
    SIPTR fh_Arg1;         // handed back as dp_Arg1 of later file packets
    SIPTR fh_Arg2;
};

enum : LONG {
    OFFSET_BEGINNING = -1,
    OFFSET_CURRENT = 0,
    OFFSET_END = 1,
};

// ---- Info and examine -----------------------------------------------------------

struct DateStamp {
    LONG ds_Days;
    LONG ds_Minute;
    LONG ds_Tick;
};

struct InfoData {
    LONG id_NumSoftErrors;
    LONG id_UnitNumber;
    LONG id_DiskState;
    LONG id_NumBlocks;
    LONG id_NumBlocksUsed;
    LONG id_BytesPerBlock;
    LONG id_DiskType;
    BPTR id_VolumeNode;
    LONG id_InUse;
};

enum : LONG {
    ID_WRITE_PROTECTED = 80,
    ID_VALIDATING = 81,
    ID_VALIDATED = 82,

    ID_NO_DISK_PRESENT = -1,
    ID_UNREADABLE_DISK = 0x42414400,  // 'BAD\0'
    ID_BUSY = 0x42555359,             // 'BUSY'
    ID_CBM_DISK = 0x43424D00,         // 'CBM\0'
};

struct FileInfoBlock {
    LONG fib_DiskKey;
    LONG fib_DirEntryType;
    char fib_FileName[108];  // length byte, characters, NUL
    LONG fib_Protection;
    LONG fib_EntryType;
    LONG fib_Size;
    LONG fib_NumBlocks;
    DateStamp fib_Date;
    char fib_Comment[80];    // length byte, characters, NUL
    UWORD fib_OwnerUID;
    UWORD fib_OwnerGID;
    char fib_Reserved[32];
};

enum : LONG {
    ST_ROOT = 1,
    ST_USERDIR = 2,
    ST_FILE = -3,
};

// ---- DOS list and mount entry ----------------------------------------------------

enum : LONG {
    DLT_DEVICE = 0,
    DLT_DIRECTORY = 1,
    DLT_VOLUME = 2,
};

struct DosList {
    BPTR dol_Next;
    LONG dol_Type;
    MsgPort* dol_Task;       // the handler's port while the volume's disk is in
    BPTR dol_Lock;
    DateStamp dol_VolumeDate;
    BPTR dol_LockList;       // the volume's locks while its disk is out
    LONG dol_DiskType;
    BSTR dol_Name;
};

struct DeviceNode {
    BPTR dn_Next;
    LONG dn_Type;
    MsgPort* dn_Task;   // the handler's port
    BPTR dn_Lock;
    BSTR dn_Handler;
    LONG dn_StackSize;
    LONG dn_Priority;
    BPTR dn_Startup;    // the FileSysStartupMsg
    BPTR dn_SegList;
    BPTR dn_GlobalVec;
    BSTR dn_Name;
};

struct FileSysStartupMsg {
    ULONG fssm_Unit;
    BSTR fssm_Device;  // the disk device's name
    BPTR fssm_Environ;
    ULONG fssm_Flags;
};

// Objects of AllocDosObject.
enum : ULONG {
    DOS_FILEHANDLE = 0,
    DOS_FIB = 2,
    DOS_STDPKT = 3,
    DOS_LOCK = 9,
    DOS_DOSLIST = 12,
};

// Tags of AllocDosObjectTags for DOS_DOSLIST.
typedef ULONG Tag;
enum : ULONG {
    TAG_END = 0,
    ADO_DOSType = 0x800007D7,  // the DLT_ kind of the entry
    ADO_Name = 0x800007D9,     // its name; DOS keeps its own copy
};

// Flags of LockDosList.
enum : ULONG {
    LDF_READ = 1,
    LDF_WRITE = 2,
    LDF_DEVICES = 4,
    LDF_VOLUMES = 8,
};

// Modes of NonBlockingModifyDosEntry.
enum : LONG {
    NBM_REMDOSENTRY = 2,
    NBM_RENAMEDOSENTRY = 4,
};

struct DOSIFace : Interface {
    virtual APTR AllocDosObject(ULONG type, const void* tags) = 0;
    // The varargs are tag, value pairs, each pointer-wide, ending with TAG_END.
    virtual APTR AllocDosObjectTags(ULONG type, SIPTR tag1, ...) = 0;
    virtual void FreeDosObject(ULONG type, APTR object) = 0;

    // Never blocks: NULL when the list is held elsewhere.
    virtual DosList* AttemptLockDosList(ULONG flags) = 0;
    virtual void UnLockDosList(ULONG flags) = 0;
    virtual LONG AddDosEntry(DosList* entry) = 0;
    // Non-zero when done; 0: try again later.
    virtual LONG NonBlockingModifyDosEntry(DosList* entry, LONG mode, APTR arg1, APTR arg2) = 0;

    // Sends a packet and waits for its reply; res2 goes to *res2 when given.
    virtual SIPTR DoPkt(MsgPort* port, LONG action, SIPTR arg1, SIPTR arg2, SIPTR arg3, SIPTR arg4,
                        SIPTR* res2) = 0;
};
