// The client side: a process sends DOS packets to a handler port and waits
// for each reply, and thin DOS calls built on them for tools and tests.
// Every call is made from the calling thread's own process (a thread gets
// one on first use) with a reply port of its own.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "platform/dos.h"

namespace host {

struct PacketResult {
    SIPTR res1 = 0;
    SIPTR res2 = 0;
};

// A BSTR in 4-byte aligned memory, kept for as long as the object lives.
// Text beyond 255 bytes is cut (DosClient refuses such names instead).
class BString {
public:
    explicit BString(const std::string& text);
    BSTR bstr() const;
private:
    std::vector<uint32_t> words_;
};

class DosClient {
public:
    // Packets go to port (a handler's port, from Mount::Port()). The reply
    // port belongs to the constructing thread's process: use a client on
    // the thread that made it.
    explicit DosClient(MsgPort* port);
    ~DosClient();
    DosClient(const DosClient&) = delete;
    DosClient& operator=(const DosClient&) = delete;

    MsgPort* HandlerPort() const { return handler_; }
    // The reply port of this client's packets.
    MsgPort* ReplyPort() const { return reply_; }

    // One packet, synchronously. A handler whose port is gone (it has
    // ended) is answered for: res1 0, res2 ERROR_DEVICE_NOT_MOUNTED.
    PacketResult Send(LONG action, SIPTR arg1 = 0, SIPTR arg2 = 0, SIPTR arg3 = 0,
                      SIPTR arg4 = 0);
    // Sends without waiting; Wait() collects the next reply in order of
    // arrival. For tests that queue several packets.
    void SendAsync(LONG action, SIPTR arg1 = 0, SIPTR arg2 = 0, SIPTR arg3 = 0, SIPTR arg4 = 0);
    PacketResult WaitReply();

    // Thin DOS calls. Results as the packets give them; res2 of the last
    // call in LastError(). A name of more than 255 bytes is refused (210).
    BPTR Lock(const std::string& name, LONG access = SHARED_LOCK, BPTR dirLock = 0);
    bool UnLock(BPTR lock);
    BPTR DupLock(BPTR lock);
    BPTR ParentDir(BPTR lock);
    bool SameLock(BPTR a, BPTR b);
    // fib must be 4-byte aligned (use NewFib()).
    bool Examine(BPTR lock, FileInfoBlock* fib);
    bool ExNext(BPTR lock, FileInfoBlock* fib);
    // Opens with ACTION_FINDINPUT, ACTION_FINDOUTPUT or ACTION_FINDUPDATE;
    // NULL on failure. The handle is freed by Close (even when the close
    // fails, call FreeHandle once it is no longer retried).
    FileHandle* Open(const std::string& name, LONG action, BPTR dirLock = 0);
    SIPTR Read(FileHandle* fh, void* buffer, SIPTR length);
    SIPTR Write(FileHandle* fh, const void* buffer, SIPTR length);
    SIPTR Seek(FileHandle* fh, SIPTR offset, LONG mode);
    bool Close(FileHandle* fh);
    void FreeHandle(FileHandle* fh);
    bool Delete(const std::string& name, BPTR dirLock = 0);
    bool Rename(const std::string& from, const std::string& to);
    bool Relabel(const std::string& name);
    bool Info(BPTR lock, InfoData* info);
    bool DiskInfo(InfoData* info);
    bool Inhibit(bool on);
    bool Format(const std::string& name);
    bool IsFileSystem();

    SIPTR LastError() const { return last_.res2; }
    PacketResult Last() const { return last_; }

    // Aligned allocations for the structures a BPTR points at.
    static FileInfoBlock* NewFib();
    static InfoData* NewInfo();
    static void Free(void* object);

    // File names of the fib as C++ strings (length byte, characters).
    static std::string FibName(const FileInfoBlock* fib);

private:
    // A name longer than a BSTR holds would reach the handler cut short,
    // naming another object: false, with nothing sent and last_ set to
    // ERROR_INVALID_COMPONENT_NAME.
    bool FitsBstr(const std::string& name);

    MsgPort* handler_;
    // Which port handler_ was when this client was made: packets go to
    // that port only, never to one made later at its address.
    uint64_t serial_;
    MsgPort* reply_;
    PacketResult last_;
    // Answers that came in while Send waited for its own, in order of
    // arrival, for WaitReply.
    std::deque<StandardPacket*> early_;
    // Results of SendAsync calls that could not send, for WaitReply.
    std::deque<PacketResult> unsent_;
    // The packet of every Send: it is back before Send returns, so one is
    // made on first use and kept until the client goes (NULL until then).
    StandardPacket* packet_ = nullptr;
};

// A FileInfoBlock from the client's aligned allocator for the length of a
// scope.
class ScopedFib {
public:
    ScopedFib() : fib_(DosClient::NewFib()) {}
    ~ScopedFib() { DosClient::Free(fib_); }
    ScopedFib(const ScopedFib&) = delete;
    ScopedFib& operator=(const ScopedFib&) = delete;
    FileInfoBlock* get() const { return fib_; }
    FileInfoBlock* operator->() const { return fib_; }
    BPTR bptr() const { return MKBADDR(fib_); }
    std::string Name() const { return DosClient::FibName(fib_); }

private:
    FileInfoBlock* fib_;
};

}  // namespace host
