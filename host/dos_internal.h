// Host-internal: pieces of the hosted DOS shared by its source files.
#pragma once

#include <string>

#include "platform/dos.h"

namespace host {

// A BSTR copy of text in its own 4-aligned AllocVec block: length byte (the
// text is cut to 255 characters), the characters, a NUL. 0 when memory is
// short.
BSTR NewBstr(const char* text, size_t length);
void FreeBstr(BSTR bstr);
// The characters of a BSTR; "" for 0.
std::string BstrText(BSTR bstr);

// A cleared StandardPacket whose message and packet point at each other.
StandardPacket* NewPacket();
void FreePacket(StandardPacket* packet);
// Makes a packet that has come back as it was when new, for sending again.
void ClearPacket(StandardPacket* packet);
// The packet a message carries in its ln_Name.
inline DosPacket* PacketOf(Message* message) {
    return reinterpret_cast<DosPacket*>(message->mn_Node.ln_Name);
}

// Sets a packet's action and first four arguments.
inline void SetPacket(DosPacket& packet, LONG action, SIPTR arg1, SIPTR arg2, SIPTR arg3, SIPTR arg4) {
    packet.dp_Type = action;
    packet.dp_Arg1 = arg1;
    packet.dp_Arg2 = arg2;
    packet.dp_Arg3 = arg3;
    packet.dp_Arg4 = arg4;
}

// Sends packet (type and arguments already set) to port with replyPort as
// the port to answer to (both dp_Port and mn_ReplyPort, whichever the
// receiver uses).
void PostPacket(MsgPort* port, StandardPacket* packet, MsgPort* replyPort);
// The same to the port of that serial number (PortSerial) only; false, with
// nothing sent, when that port is gone.
bool PostPacketIfLive(MsgPort* port, uint64_t serial, StandardPacket* packet, MsgPort* replyPort);

// Answers a packet the way handlers do: the message goes to the port in
// dp_Port, which then names ours.
void AnswerPacket(DosPacket* packet, MsgPort* ourPort, SIPTR res1, SIPTR res2);

// A synchronous packet from the calling process, answered to a port made
// for it: res1, and res2 in *res2 when given. With no port, or no memory
// for the packet, res1 is 0 and res2 says why.
SIPTR DoPacket(MsgPort* port, LONG action, SIPTR arg1, SIPTR arg2, SIPTR arg3, SIPTR arg4,
               SIPTR* res2);

}  // namespace host
