// The client side of DOS packets: a process that sends packets to a handler
// port and collects the answers at a reply port of its own.
#include "host/client.h"

#include <algorithm>
#include <cstring>

#include "host/dos_internal.h"
#include "host/system.h"

namespace host {

namespace {

// Turns DOS calls into packets: each call wraps its names as BCPL strings, posts a packet to the
// handler's port and reads two results from the answer. Send and the calls built on it reuse one
// packet and block until it returns, while SendAsync makes a fresh packet each time and leaves its
// answer for WaitReply. Both kinds of answer arrive at the same reply port, so Send sets aside the
// ones that are not its own. The outcome of a call stays in last_ until the next one overwrites
// it.
constexpr size_t kMaxBstrLength = 255;  // what the length byte can count

}  // namespace

BString::BString(const std::string& text) {
    // The size below rounds up: 3 characters need 5 bytes and get (3 + 5) / 4 = 2 words, while 2
    // characters fit exactly into one.
    size_t length = std::min<size_t>(text.size(), kMaxBstrLength);
    // Length byte, characters, NUL, rounded up to whole words.
    words_.assign((length + 2 + 3) / 4, 0);
    auto* bytes = reinterpret_cast<UBYTE*>(words_.data());
    bytes[0] = UBYTE(length);
    std::memcpy(bytes + 1, text.data(), length);
}

// Points into words_, so the BString must outlive every use of the result.
BSTR BString::bstr() const { return MKBADDR(words_.data()); }

namespace {

// The message leads to the DosPacket embedded in a StandardPacket; stepping back by that member's
// offset gives the whole allocation, which is what FreePacket takes.
StandardPacket* PacketFrom(Message* message) {
    return reinterpret_cast<StandardPacket*>(reinterpret_cast<char*>(PacketOf(message)) -
                                             offsetof(StandardPacket, sp_Pkt));
}

// Takes ownership: the results are copied out before the packet is freed.
PacketResult Collect(StandardPacket* packet) {
    PacketResult result{packet->sp_Pkt.dp_Res1, packet->sp_Pkt.dp_Res2};
    FreePacket(packet);
    return result;
}

// WaitPort only waits and leaves the message queued; GetMsg takes it off.
StandardPacket* NextAnswer(MsgPort* reply) {
    Exec()->WaitPort(reply);
    return PacketFrom(Exec()->GetMsg(reply));
}

}  // namespace

DosClient::DosClient(MsgPort* port)
    : handler_(port), serial_(PortSerial(port)), reply_(Exec()->CreateMsgPort()) {}

DosClient::~DosClient() {
    // Without a reply port neither Send nor SendAsync makes a packet, so nothing is left to free.
    if (!reply_) return;
    // Answers nobody collected.
    for (StandardPacket* packet : early_) FreePacket(packet);
    FreePacket(packet_);
    while (Message* message = Exec()->GetMsg(reply_)) FreePacket(PacketFrom(message));
    Exec()->DeleteMsgPort(reply_);
}

void DosClient::SendAsync(LONG action, SIPTR arg1, SIPTR arg2, SIPTR arg3, SIPTR arg4) {
    StandardPacket* packet = reply_ && handler_ ? NewPacket() : nullptr;
    if (!packet) {
        // Nothing was sent, so WaitReply has nothing to wait for.
        last_ = {0, handler_ ? ERROR_NO_FREE_STORE : ERROR_DEVICE_NOT_MOUNTED};
        unsent_.push_back(last_);
        return;
    }
    SetPacket(packet->sp_Pkt, action, arg1, arg2, arg3, arg4);
    // A refused packet was not queued anywhere and still belongs to this call.
    if (!PostPacketIfLive(handler_, serial_, packet, reply_)) {
        FreePacket(packet);
        last_ = {0, ERROR_DEVICE_NOT_MOUNTED};
        unsent_.push_back(last_);
    }
}

// Failed sends are reported first, then answers Send set aside, then the port. If A is posted and
// B then cannot be sent, the first call gives B's failure and the second A's answer. With nothing
// outstanding it blocks.
PacketResult DosClient::WaitReply() {
    if (!unsent_.empty()) {
        last_ = unsent_.front();
        unsent_.pop_front();
        return last_;
    }
    StandardPacket* packet;
    if (!early_.empty()) {
        packet = early_.front();
        early_.pop_front();
    } else {
        packet = NextAnswer(reply_);
    }
    last_ = Collect(packet);
    return last_;
}

PacketResult DosClient::Send(LONG action, SIPTR arg1, SIPTR arg2, SIPTR arg3, SIPTR arg4) {
    if (reply_ && handler_) {
        if (packet_) {
            // The packet still carries the previous exchange and must be reset before it is posted
            // again.
            ClearPacket(packet_);
        } else {
            packet_ = NewPacket();
        }
    }
    if (!packet_ || !handler_) {
        // A missing handler is reported only when there is a reply port; otherwise the cause is a
        // failed allocation, of the port or the packet.
        last_ = {0, reply_ && !handler_ ? ERROR_DEVICE_NOT_MOUNTED : ERROR_NO_FREE_STORE};
        return last_;
    }
    StandardPacket* packet = packet_;
    SetPacket(packet->sp_Pkt, action, arg1, arg2, arg3, arg4);
    if (!PostPacketIfLive(handler_, serial_, packet, reply_)) {
        last_ = {0, ERROR_DEVICE_NOT_MOUNTED};
        return last_;
    }
    // Answers to earlier SendAsync calls can come first. With A and B queued before this packet,
    // both go to early_ in that order and WaitReply returns them later.
    for (;;) {
        StandardPacket* answer = NextAnswer(reply_);
        if (answer == packet) break;
        early_.push_back(answer);
    }
    // Read in place rather than through Collect, which would free the packet kept for the next
    // Send.
    last_ = {packet->sp_Pkt.dp_Res1, packet->sp_Pkt.dp_Res2};
    return last_;
}

bool DosClient::FitsBstr(const std::string& name) {
    if (name.size() <= kMaxBstrLength) return true;
    last_ = {0, ERROR_INVALID_COMPONENT_NAME};
    return false;
}

BPTR DosClient::Lock(const std::string& name, LONG access, BPTR dirLock) {
    if (!FitsBstr(name)) return 0;
    // A local string is enough here and in the calls below, because Send returns only after the
    // handler has answered.
    BString bname(name);
    return Send(ACTION_LOCATE_OBJECT, dirLock, bname.bstr(), access).res1;
}

bool DosClient::UnLock(BPTR lock) { return Send(ACTION_FREE_LOCK, lock).res1 != DOSFALSE; }
BPTR DosClient::DupLock(BPTR lock) { return Send(ACTION_COPY_DIR, lock).res1; }
BPTR DosClient::ParentDir(BPTR lock) { return Send(ACTION_PARENT, lock).res1; }
bool DosClient::SameLock(BPTR a, BPTR b) { return Send(ACTION_SAME_LOCK, a, b).res1 != DOSFALSE; }

bool DosClient::Examine(BPTR lock, FileInfoBlock* fib) {
    return Send(ACTION_EXAMINE_OBJECT, lock, MKBADDR(fib)).res1 != DOSFALSE;
}

// False also marks the end of the directory, which LastError() tells apart from a real failure.
// The fib must be the one Examine filled, since it carries the position of the scan.
bool DosClient::ExNext(BPTR lock, FileInfoBlock* fib) {
    return Send(ACTION_EXAMINE_NEXT, lock, MKBADDR(fib)).res1 != DOSFALSE;
}

FileHandle* DosClient::Open(const std::string& name, LONG action, BPTR dirLock) {
    if (!FitsBstr(name)) return nullptr;
    auto* fh = static_cast<FileHandle*>(Exec()->AllocVec(sizeof(FileHandle), MEMF_PUBLIC | MEMF_CLEAR));
    if (!fh) {
        last_ = {0, ERROR_NO_FREE_STORE};
        return nullptr;
    }
    fh->fh_Type = handler_;
    BString bname(name);
    // On success the handler has put its own file reference into fh_Arg1, which Read, Write, Seek
    // and Close send back. On failure LastError() still holds its reason, as FreeHandle sends
    // nothing.
    if (Send(action, MKBADDR(fh), dirLock, bname.bstr()).res1 == DOSFALSE) {
        FreeHandle(fh);
        return nullptr;
    }
    return fh;
}

SIPTR DosClient::Read(FileHandle* fh, void* buffer, SIPTR length) {
    return Send(ACTION_READ, fh->fh_Arg1, reinterpret_cast<SIPTR>(buffer), length).res1;
}

SIPTR DosClient::Write(FileHandle* fh, const void* buffer, SIPTR length) {
    return Send(ACTION_WRITE, fh->fh_Arg1, reinterpret_cast<SIPTR>(buffer), length).res1;
}

SIPTR DosClient::Seek(FileHandle* fh, SIPTR offset, LONG mode) {
    return Send(ACTION_SEEK, fh->fh_Arg1, offset, mode).res1;
}

bool DosClient::Close(FileHandle* fh) {
    if (!fh) return true;
    // A handler that has ended also gives false here, and fh then remains the caller's.
    if (Send(ACTION_END, fh->fh_Arg1).res1 == DOSFALSE) return false;
    FreeHandle(fh);
    return true;
}

void DosClient::FreeHandle(FileHandle* fh) { Exec()->FreeVec(fh); }

bool DosClient::Delete(const std::string& name, BPTR dirLock) {
    if (!FitsBstr(name)) return false;
    BString bname(name);
    return Send(ACTION_DELETE_OBJECT, dirLock, bname.bstr()).res1 != DOSFALSE;
}

bool DosClient::Rename(const std::string& from, const std::string& to) {
    if (!FitsBstr(from) || !FitsBstr(to)) return false;
    BString bfrom(from), bto(to);
    // Both directory locks are 0, so the two names are resolved from the root of the volume.
    return Send(ACTION_RENAME_OBJECT, 0, bfrom.bstr(), 0, bto.bstr()).res1 != DOSFALSE;
}

bool DosClient::Relabel(const std::string& name) {
    if (!FitsBstr(name)) return false;
    BString bname(name);
    return Send(ACTION_RENAME_DISK, bname.bstr()).res1 != DOSFALSE;
}

bool DosClient::Info(BPTR lock, InfoData* info) {
    return Send(ACTION_INFO, lock, MKBADDR(info)).res1 != DOSFALSE;
}

bool DosClient::DiskInfo(InfoData* info) { return Send(ACTION_DISK_INFO, MKBADDR(info)).res1 != DOSFALSE; }
bool DosClient::Inhibit(bool on) { return Send(ACTION_INHIBIT, on ? DOSTRUE : DOSFALSE).res1 != DOSFALSE; }

bool DosClient::Format(const std::string& name) {
    if (!FitsBstr(name)) return false;
    BString bname(name);
    return Send(ACTION_FORMAT, bname.bstr(), ID_CBM_DISK).res1 != DOSFALSE;
}

bool DosClient::IsFileSystem() { return Send(ACTION_IS_FILESYSTEM).res1 != DOSFALSE; }

FileInfoBlock* DosClient::NewFib() {
    return static_cast<FileInfoBlock*>(Exec()->AllocVec(sizeof(FileInfoBlock), MEMF_PUBLIC | MEMF_CLEAR));
}

InfoData* DosClient::NewInfo() {
    return static_cast<InfoData*>(Exec()->AllocVec(sizeof(InfoData), MEMF_PUBLIC | MEMF_CLEAR));
}

void DosClient::Free(void* object) { Exec()->FreeVec(object); }

std::string DosClient::FibName(const FileInfoBlock* fib) {
    // The cast keeps a length byte of 200 from becoming -56 where char is signed, and the cap
    // keeps a bad length from reading past the array.
    auto length = std::min<size_t>(static_cast<UBYTE>(fib->fib_FileName[0]), sizeof fib->fib_FileName - 1);
    return std::string(fib->fib_FileName + 1, length);
}

}  // namespace host
