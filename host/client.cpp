// Sending DOS packets from a client process.
#include "host/client.h"

namespace host {

BString::BString(const std::string&) {}
BSTR BString::bstr() const { return 0; }

DosClient::DosClient(MsgPort* port) : handler_(port), reply_(nullptr) {}
DosClient::~DosClient() {}
PacketResult DosClient::Send(LONG, SIPTR, SIPTR, SIPTR, SIPTR) { return {}; }
void DosClient::SendAsync(LONG, SIPTR, SIPTR, SIPTR, SIPTR) {}
PacketResult DosClient::WaitReply() { return {}; }
BPTR DosClient::Lock(const std::string&, LONG, BPTR) { return 0; }
bool DosClient::UnLock(BPTR) { return false; }
BPTR DosClient::DupLock(BPTR) { return 0; }
BPTR DosClient::ParentDir(BPTR) { return 0; }
bool DosClient::SameLock(BPTR, BPTR) { return false; }
bool DosClient::Examine(BPTR, FileInfoBlock*) { return false; }
bool DosClient::ExNext(BPTR, FileInfoBlock*) { return false; }
FileHandle* DosClient::Open(const std::string&, LONG, BPTR) { return nullptr; }
SIPTR DosClient::Read(FileHandle*, void*, SIPTR) { return -1; }
SIPTR DosClient::Write(FileHandle*, const void*, SIPTR) { return -1; }
SIPTR DosClient::Seek(FileHandle*, SIPTR, LONG) { return -1; }
bool DosClient::Close(FileHandle*) { return false; }
void DosClient::FreeHandle(FileHandle*) {}
bool DosClient::Delete(const std::string&, BPTR) { return false; }
bool DosClient::Rename(const std::string&, const std::string&) { return false; }
bool DosClient::Relabel(const std::string&) { return false; }
bool DosClient::Info(BPTR, InfoData*) { return false; }
bool DosClient::DiskInfo(InfoData*) { return false; }
bool DosClient::Inhibit(bool) { return false; }
bool DosClient::Format(const std::string&) { return false; }
bool DosClient::IsFileSystem() { return false; }
FileInfoBlock* DosClient::NewFib() { return nullptr; }
InfoData* DosClient::NewInfo() { return nullptr; }
void DosClient::Free(void*) {}
std::string DosClient::FibName(const FileInfoBlock*) { return {}; }

}  // namespace host
