// Exec: memory, lists, signals, message ports, libraries and I/O requests,
// declared as the handler uses them. The services are reached through the
// exec interface (IExec->AllocVec(...)); the hosted implementation lives in
// host/ and can be replaced by a test double that fails chosen calls.
#pragma once

#include "platform/types.h"

// ---- Lists ---------------------------------------------------------------

enum : UBYTE {
    NT_UNKNOWN = 0,
    NT_TASK = 1,
    NT_INTERRUPT = 2,
    NT_DEVICE = 3,
    NT_MSGPORT = 4,
    NT_MESSAGE = 5,
    NT_FREEMSG = 6,
    NT_REPLYMSG = 7,
    NT_RESOURCE = 8,
    NT_LIBRARY = 9,
    NT_PROCESS = 13,
};

struct Node {
    Node* ln_Succ;
    Node* ln_Pred;
    UBYTE ln_Type;
    BYTE ln_Pri;
    char* ln_Name;
};

struct MinNode {
    MinNode* mln_Succ;
    MinNode* mln_Pred;
};

// Doubly linked list with head and tail sentinels overlapping in the header.
struct List {
    Node* lh_Head;
    Node* lh_Tail;
    Node* lh_TailPred;
    UBYTE lh_Type;
    UBYTE l_pad;
};

// ---- Memory --------------------------------------------------------------

enum : ULONG {
    MEMF_ANY = 0,
    MEMF_PUBLIC = 1,
    MEMF_CLEAR = 0x10000,
};

// ---- Tasks, signals, ports and messages ------------------------------------

struct MsgPort;
struct HostTask;  // host-private signal state
struct HostPort;  // host-private queue lock

enum : UBYTE {
    PA_SIGNAL = 0,
    PA_SOFTINT = 1,
    PA_IGNORE = 2,
    PF_ACTION = 3,
};

struct Message {
    Node mn_Node;
    MsgPort* mn_ReplyPort;
    UWORD mn_Length;
};

struct Task {
    Node tc_Node;
    UBYTE tc_Flags;
    UBYTE tc_State;
    ULONG tc_SigAlloc;  // allocated signal bits
    HostTask* tc_Host;  // signal state, guarded by the host
};

struct MsgPort {
    Node mp_Node;
    UBYTE mp_Flags;  // PA_SIGNAL in the low two bits: signal mp_SigTask
    UBYTE mp_SigBit;
    Task* mp_SigTask;
    List mp_MsgList;
    HostPort* mp_Host;  // queue lock, guarded by the host
};

struct Process {
    Task pr_Task;
    MsgPort pr_MsgPort;
    APTR pr_WindowPtr;  // (APTR)-1: this process wants no requesters
};

// ---- Libraries and interfaces ----------------------------------------------

struct Library {
    Node lib_Node;
    UWORD lib_Version;
    UWORD lib_Revision;
    UWORD lib_OpenCnt;
};

// Base of every library interface. An interface is a table of calls that a
// caller obtains with GetInterface and releases with DropInterface.
struct Interface {
    Library* Data_LibBase = nullptr;
    virtual ~Interface() = default;
};

// ---- Devices and I/O requests ----------------------------------------------

struct Device {
    Library dd_Library;
};

struct Unit {
    MsgPort unit_MsgPort;
};

enum : UBYTE {
    IOF_QUICK = 1,
};

enum : BYTE {
    IOERR_OPENFAIL = -1,
    IOERR_ABORTED = -2,
    IOERR_NOCMD = -3,
    IOERR_BADLENGTH = -4,
    IOERR_BADADDRESS = -5,
};

enum : UWORD {
    CMD_INVALID = 0,
    CMD_RESET = 1,
    CMD_READ = 2,
    CMD_WRITE = 3,
    CMD_UPDATE = 4,
    CMD_CLEAR = 5,
};

struct IORequest {
    Message io_Message;
    Device* io_Device;
    Unit* io_Unit;
    UWORD io_Command;
    UBYTE io_Flags;
    BYTE io_Error;
};

struct IOStdReq {
    Message io_Message;
    Device* io_Device;
    Unit* io_Unit;
    UWORD io_Command;
    UBYTE io_Flags;
    BYTE io_Error;
    ULONG io_Actual;
    ULONG io_Length;
    APTR io_Data;
    ULONG io_Offset;
};

// Interrupt code: a plain function called with is_Data. The hosted devices
// call it from their own thread; it may only call Signal.
struct Interrupt {
    Node is_Node;
    APTR is_Data;
    ULONG (*is_Code)(APTR is_Data);
};

// ---- The exec interface ------------------------------------------------------

struct ExecIFace : Interface {
    // Memory
    virtual APTR AllocVec(ULONG size, ULONG flags) = 0;
    virtual void FreeVec(APTR memory) = 0;
    virtual void CopyMem(const void* source, void* dest, ULONG size) = 0;

    // Lists
    virtual void NewList(List* list) = 0;
    virtual void AddHead(List* list, Node* node) = 0;
    virtual void AddTail(List* list, Node* node) = 0;
    virtual void Remove(Node* node) = 0;
    virtual Node* RemHead(List* list) = 0;

    // Tasks and signals. Signal may be called from any thread, including
    // device code standing in for interrupts; the rest act on the caller.
    virtual Task* FindTask(CONST_STRPTR name) = 0;
    virtual BYTE AllocSignal(BYTE signalNum) = 0;
    virtual void FreeSignal(BYTE signalNum) = 0;
    virtual void Signal(Task* task, ULONG signals) = 0;
    virtual ULONG SetSignal(ULONG newSignals, ULONG signalMask) = 0;
    virtual ULONG Wait(ULONG signalMask) = 0;

    // Ports and messages. PutMsg and ReplyMsg may be called from any thread.
    virtual MsgPort* CreateMsgPort() = 0;
    virtual void DeleteMsgPort(MsgPort* port) = 0;
    virtual void PutMsg(MsgPort* port, Message* message) = 0;
    virtual Message* GetMsg(MsgPort* port) = 0;
    virtual void ReplyMsg(Message* message) = 0;
    virtual Message* WaitPort(MsgPort* port) = 0;
    virtual void AddPort(MsgPort* port) = 0;
    virtual void RemPort(MsgPort* port) = 0;
    virtual MsgPort* FindPort(CONST_STRPTR name) = 0;

    // Libraries
    virtual Library* OpenLibrary(CONST_STRPTR name, ULONG version) = 0;
    virtual void CloseLibrary(Library* library) = 0;
    virtual Interface* GetInterface(Library* library, CONST_STRPTR name, ULONG version, APTR tags) = 0;
    virtual void DropInterface(Interface* interface) = 0;

    // Devices
    virtual IORequest* CreateIORequest(MsgPort* replyPort, ULONG size) = 0;
    virtual void DeleteIORequest(IORequest* request) = 0;
    virtual BYTE OpenDevice(CONST_STRPTR name, ULONG unit, IORequest* request, ULONG flags) = 0;
    virtual void CloseDevice(IORequest* request) = 0;
    virtual BYTE DoIO(IORequest* request) = 0;
    virtual void SendIO(IORequest* request) = 0;
    virtual IORequest* CheckIO(IORequest* request) = 0;
    virtual LONG AbortIO(IORequest* request) = 0;
    virtual BYTE WaitIO(IORequest* request) = 0;
};

// The system base a process is started with; its main interface is exec's.
struct ExecBase {
    Library LibNode;
    ExecIFace* MainInterface;
};
