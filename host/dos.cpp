// The hosted DOS library interface: DOS objects and synchronous packets.
// The DOS list calls live in dos_list.cpp.
#include <cstdarg>
#include <cstring>

#include "host/device_base.h"
#include "host/dos_internal.h"
#include "host/exec_internal.h"
#include "host/system.h"

// Builds DOS packets, carries them between Exec message ports, and creates and frees the DOS
// objects callers ask for by type. A packet travels inside a message: it is addressed with a reply
// port, put on the receiver's port, and the same message comes back carrying two results. DoPacket
// wraps that round trip in one blocking call with a temporary reply port. HostDos is a thin layer
// over these functions and the DOS list calls, and memory comes from AllocVec, so FreeVec releases
// it.
static_assert(sizeof(SIPTR) == sizeof(void*), "packet fields are pointer-wide");
static_assert(offsetof(StandardPacket, sp_Pkt) % 4 == 0, "a packet is reached by BPTR");

namespace host {

// Implemented in dos_list.cpp.
DosList* DosListAttemptLock(ULONG flags);
void DosListUnLock(ULONG flags);
LONG DosListAdd(DosList* entry);
LONG DosListModify(DosList* entry, LONG mode, APTR arg1, APTR arg2);
void DosListForget(const DosList* entry);

// The length sits in the first byte, so text beyond 255 bytes is cut off. The two extra bytes are
// that length byte and a closing zero left by MEMF_CLEAR: "abc" takes 5 bytes, 3 'a' 'b' 'c' 0.
// Returns 0 when memory runs out.
BSTR NewBstr(const char* text, size_t length) {
    if (length > 255) length = 255;
    // AllocVec blocks are 16-byte aligned, so the BPTR form is exact.
    auto* bytes = static_cast<UBYTE*>(Exec()->AllocVec(ULONG(length + 2), MEMF_PUBLIC | MEMF_CLEAR));
    if (!bytes) return 0;
    bytes[0] = UBYTE(length);
    if (length) std::memcpy(bytes + 1, text, length);
    return MKBADDR(bytes);
}

void FreeBstr(BSTR bstr) {
    if (bstr) Exec()->FreeVec(BADDR(bstr));
}

std::string BstrText(BSTR bstr) {
    if (!bstr) return {};
    const auto* bytes = static_cast<const UBYTE*>(BADDR(bstr));
    return std::string(reinterpret_cast<const char*>(bytes + 1), bytes[0]);
}

StandardPacket* NewPacket() {
    auto* packet = static_cast<StandardPacket*>(Exec()->AllocVec(sizeof(StandardPacket), MEMF_PUBLIC));
    if (packet) ClearPacket(packet);
    return packet;
}

// Ties message and packet together in both directions: ln_Name leads from the message to the
// packet, dp_Link back to the message. The memset wipes the list node too, so a packet still
// queued on a port must not be cleared.
void ClearPacket(StandardPacket* packet) {
    std::memset(packet, 0, sizeof *packet);
    packet->sp_Msg.mn_Node.ln_Type = NT_MESSAGE;
    packet->sp_Msg.mn_Node.ln_Name = reinterpret_cast<char*>(&packet->sp_Pkt);
    packet->sp_Msg.mn_Length = sizeof(StandardPacket);
    packet->sp_Pkt.dp_Link = &packet->sp_Msg;
}

void FreePacket(StandardPacket* packet) {
    if (packet) Exec()->FreeVec(packet);
}

namespace {

// Needed before each send, because AnswerPacket replaces dp_Port with the answering side's port.
void AddressPacket(StandardPacket* packet, MsgPort* replyPort) {
    packet->sp_Pkt.dp_Port = replyPort;
    packet->sp_Msg.mn_ReplyPort = replyPort;
    packet->sp_Pkt.dp_Res1 = 0;
    packet->sp_Pkt.dp_Res2 = 0;
}

}  // namespace

void PostPacket(MsgPort* port, StandardPacket* packet, MsgPort* replyPort) {
    AddressPacket(packet, replyPort);
    Exec()->PutMsg(port, &packet->sp_Msg);
}

// The packet is addressed before the port is looked at, so its old reply port and results are gone
// whatever this returns.
bool PostPacketIfLive(MsgPort* port, uint64_t serial, StandardPacket* packet, MsgPort* replyPort) {
    AddressPacket(packet, replyPort);
    return PutMsgIfLive(port, serial, &packet->sp_Msg);
}

void AnswerPacket(DosPacket* packet, MsgPort* ourPort, SIPTR res1, SIPTR res2) {
    // Read before the next line overwrites it; the answer goes to this port.
    MsgPort* sender = packet->dp_Port;
    packet->dp_Port = ourPort;
    packet->dp_Res1 = res1;
    packet->dp_Res2 = res2;
    if (sender) {
        // The results are stored before this call, since the sender may read and free the packet
        // as soon as it arrives. Nothing may touch the packet afterwards.
        Exec()->PutMsg(sender, packet->dp_Link);
    } else if (packet->dp_Link && packet->dp_Link->mn_ReplyPort) {
        // A sender that named no packet port still gets its message back.
        Exec()->ReplyMsg(packet->dp_Link);
    }
}

SIPTR DoPacket(MsgPort* port, LONG action, SIPTR arg1, SIPTR arg2, SIPTR arg3, SIPTR arg4,
               SIPTR* res2) {
    StandardPacket* packet = port ? NewPacket() : nullptr;
    MsgPort* reply = packet ? Exec()->CreateMsgPort() : nullptr;
    // One test covers a null port, a failed packet and a failed reply port, as each leaves reply
    // null.
    if (!reply) {
        FreePacket(packet);
        // Nobody to ask is answered as for a handler that is gone.
        if (res2) *res2 = port ? ERROR_NO_FREE_STORE : ERROR_DEVICE_NOT_MOUNTED;
        return 0;
    }
    DosPacket& pkt = packet->sp_Pkt;
    SetPacket(pkt, action, arg1, arg2, arg3, arg4);
    PostPacket(port, packet, reply);
    // Only this packet is ever answered to this port.
    Exec()->WaitPort(reply);
    // WaitPort leaves the message queued, so it is taken off here before the port is deleted.
    Exec()->GetMsg(reply);
    // pkt refers into the packet, so both results are copied out before FreePacket.
    SIPTR res1 = pkt.dp_Res1;
    if (res2) *res2 = pkt.dp_Res2;
    Exec()->DeleteMsgPort(reply);
    FreePacket(packet);
    return res1;
}

namespace {

// A volume entry's fields from the tag list: (tag, value) pairs, pointer
// wide, ending with TAG_END.
struct DosListTags {
    LONG type = DLT_VOLUME;
    const char* name = nullptr;
};

// Unknown tags are ignored, and a repeated tag overrides the earlier one.
void TakeTag(DosListTags& tags, SIPTR tag, SIPTR value) {
    if (ULONG(tag) == ADO_DOSType) tags.type = LONG(value);
    if (ULONG(tag) == ADO_Name) tags.name = reinterpret_cast<const char*>(value);
}

DosList* NewDosListEntry(const DosListTags& tags) {
    auto* entry = static_cast<DosList*>(Exec()->AllocVec(sizeof(DosList), MEMF_PUBLIC | MEMF_CLEAR));
    if (!entry) return nullptr;
    entry->dol_Type = tags.type;
    // A missing name becomes an empty BSTR, so a null dol_Name below can only mean that the
    // allocation failed.
    const char* name = tags.name ? tags.name : "";
    entry->dol_Name = NewBstr(name, std::strlen(name));
    if (!entry->dol_Name) {
        Exec()->FreeVec(entry);
        return nullptr;
    }
    return entry;
}

// Size of a plain DOS object, 0 for kinds that are not plain memory.
ULONG PlainObjectSize(ULONG type) {
    switch (type) {
    case DOS_FILEHANDLE: return sizeof(FileHandle);
    case DOS_FIB: return sizeof(FileInfoBlock);
    case DOS_LOCK: return sizeof(FileLock);
    default: return 0;
    }
}

class HostDos final : public DOSIFace {
public:
    APTR AllocDosObject(ULONG type, const void* tags) override {
        if (type == DOS_STDPKT) return NewPacket();
        if (type == DOS_DOSLIST) {
            DosListTags fields;
            const auto* pairs = static_cast<const SIPTR*>(tags);
            // Null tags skip the loop and give a volume entry with an empty name.
            for (; pairs && ULONG(pairs[0]) != TAG_END; pairs += 2) TakeTag(fields, pairs[0], pairs[1]);
            return NewDosListEntry(fields);
        }
        ULONG size = PlainObjectSize(type);
        if (!size) return nullptr;
        return Exec()->AllocVec(size, MEMF_PUBLIC | MEMF_CLEAR);
    }

    APTR AllocDosObjectTags(ULONG type, SIPTR tag1, ...) override {
        if (type != DOS_DOSLIST) return AllocDosObject(type, nullptr);
        DosListTags fields;
        va_list args;
        va_start(args, tag1);
        // The first tag is a named parameter, so va_arg starts at its value; the body takes a
        // value, then the loop step takes the next tag. Callers must pass each argument
        // pointer-wide, TAG_END included.
        for (SIPTR tag = tag1; ULONG(tag) != TAG_END; tag = va_arg(args, SIPTR)) {
            TakeTag(fields, tag, va_arg(args, SIPTR));
        }
        va_end(args);
        return NewDosListEntry(fields);
    }

    // The type must be the one used for allocation: only DOS_DOSLIST takes the entry off the list
    // and frees its separately allocated name.
    void FreeDosObject(ULONG type, APTR object) override {
        if (!object) return;
        if (type == DOS_DOSLIST) {
            // An entry freed while still listed would leave the list
            // pointing at freed memory.
            DosListForget(static_cast<DosList*>(object));
            FreeBstr(static_cast<DosList*>(object)->dol_Name);
        }
        Exec()->FreeVec(object);
    }

    // A refusal means another process holds the list; callers try again
    // at once (serving their packets between tries), so the holder is
    // given its turn first, as time slicing would give it.
    DosList* AttemptLockDosList(ULONG flags) override {
        DosList* list = DosListAttemptLock(flags);
        if (!list) GiveWayAfterRefusal();
        return list;
    }
    void UnLockDosList(ULONG flags) override { DosListUnLock(flags); }
    LONG AddDosEntry(DosList* entry) override { return DosListAdd(entry); }
    LONG NonBlockingModifyDosEntry(DosList* entry, LONG mode, APTR arg1, APTR arg2) override {
        LONG done = DosListModify(entry, mode, arg1, arg2);
        if (!done) GiveWayAfterRefusal();
        return done;
    }

    SIPTR DoPkt(MsgPort* port, LONG action, SIPTR arg1, SIPTR arg2, SIPTR arg3, SIPTR arg4,
                SIPTR* res2) override {
        return DoPacket(port, action, arg1, arg2, arg3, arg4, res2);
    }
};

}  // namespace

DOSIFace* NewDosInterface() { return new HostDos(); }

}  // namespace host
