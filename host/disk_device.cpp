// The hosted disk device (being written).
#include "host/disk_device.h"

#include "host/device_base.h"

namespace host {

struct DiskDrive::State {};

std::string DiskDrive::InsertFile(const std::string&, bool) { return "not available yet"; }
std::string DiskDrive::InsertBytes(const std::vector<uint8_t>&, bool) { return "not available yet"; }
void DiskDrive::Eject() {}
bool DiskDrive::HasDisk() const { return false; }
void DiskDrive::SetProtected(bool) {}
bool DiskDrive::Protected() const { return false; }
ULONG DiskDrive::ChangeCount() const { return 0; }
std::vector<uint8_t> DiskDrive::Image() const { return {}; }
void DiskDrive::FailReads(long, long) {}
void DiskDrive::FailWrites(long, long) {}
void DiskDrive::FailReadNumber(long, bool) {}
void DiskDrive::FailWriteNumber(long, bool) {}
void DiskDrive::ClearFaults() {}
long DiskDrive::Reads(long) const { return 0; }
long DiskDrive::Writes(long) const { return 0; }
long DiskDrive::TotalReads() const { return 0; }
long DiskDrive::TotalWrites() const { return 0; }
long DiskDrive::Updates() const { return 0; }
long DiskDrive::MotorOffs() const { return 0; }
bool DiskDrive::MotorOn() const { return false; }
void DiskDrive::ResetCounters() {}
void DiskDrive::SetTransferDelayMicros(long) {}

DiskDrive& Drive(ULONG) {
    static DiskDrive drive{new DiskDrive::State};
    return drive;
}

void RegisterDiskDevice() {}

}  // namespace host
