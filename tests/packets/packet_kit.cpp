#include "tests/packets/packet_kit.h"

namespace packettest {

namespace {
// Round trips to wait for the handler to serve a timer or a disk change.
// A client that keeps sending can be served again before either, and on a
// loaded machine that happens many times over; the bound only stops a hang.
constexpr int kPatience = 20000;
}  // namespace

std::vector<uint8_t> Pattern(size_t length, uint8_t seed) {
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>((i * 7 + i / 254 * 13 + seed) & 0xFF);
    return bytes;
}

const uint8_t* BlockIn(const std::vector<uint8_t>& image, int track, int sector) {
    return image.data() + testkit::Ts2Offset(track, sector);
}

std::vector<std::string> DiskNames(const std::vector<uint8_t>& image) {
    std::vector<std::string> names;
    for (const auto& entry : testkit::ListDirectory(image)) {
        if (entry.live) names.push_back(entry.name);
    }
    return names;
}

void PacketTest::StartOn(const std::vector<uint8_t>& image, bool readOnly) {
    Insert(image, readOnly);
    ASSERT_TRUE(Start());
}

void PacketTest::WriteWhole(const std::string& name, const std::vector<uint8_t>& data, size_t chunk) {
    FileHandle* fh = dos().Open(name, ACTION_FINDOUTPUT);
    ASSERT_NE(fh, nullptr) << name << ": " << dos().LastError();
    if (chunk == 0) chunk = data.size() ? data.size() : 1;
    for (size_t at = 0; at < data.size(); at += chunk) {
        size_t n = std::min(chunk, data.size() - at);
        ASSERT_EQ(dos().Write(fh, data.data() + at, SIPTR(n)), SIPTR(n)) << name << " at " << at;
    }
    ASSERT_TRUE(dos().Close(fh));
}

std::vector<uint8_t> PacketTest::ReadWhole(const std::string& name, size_t chunk) {
    std::vector<uint8_t> bytes;
    FileHandle* fh = dos().Open(name, ACTION_FINDINPUT);
    EXPECT_NE(fh, nullptr) << name << ": " << dos().LastError();
    if (!fh) return bytes;
    std::vector<uint8_t> buffer(chunk);
    for (;;) {
        SIPTR got = dos().Read(fh, buffer.data(), SIPTR(chunk));
        EXPECT_GE(got, 0);
        if (got <= 0) break;
        bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + got);
    }
    EXPECT_TRUE(dos().Close(fh));
    return bytes;
}

std::vector<std::string> PacketTest::Walk() {
    std::vector<std::string> names;
    Fib fib;
    EXPECT_TRUE(dos().Examine(0, fib.get()));
    while (dos().ExNext(0, fib.get())) names.push_back(fib.Name());
    EXPECT_EQ(dos().LastError(), ERROR_NO_MORE_ENTRIES);
    return names;
}

std::string PacketTest::VolumeName() {
    Fib fib;
    EXPECT_TRUE(dos().Examine(0, fib.get())) << dos().LastError();
    return fib.Name();
}

long PacketTest::UsedBlocks() {
    InfoData* info = host::DosClient::NewInfo();
    EXPECT_TRUE(dos().Info(0, info));
    long used = info->id_NumBlocksUsed;
    host::DosClient::Free(info);
    return used;
}

void PacketTest::WriteBackNow() {
    const long bamblock = BlockOf(18, 0);
    long before = drive().Writes(bamblock);
    AdvanceSeconds(1);
    for (int round = 0; round < kPatience && drive().Writes(bamblock) == before; ++round) Sync();
}

// The disk type the handler reports now.
LONG PacketTest::DiskType() {
    InfoData* info = host::DosClient::NewInfo();
    EXPECT_TRUE(dos().DiskInfo(info));
    LONG type = info->id_DiskType;
    host::DosClient::Free(info);
    return type;
}

void PacketTest::SwapDisk(const std::vector<uint8_t>& next) {
    // The change signal may be served after packets that arrive with it,
    // so wait until the handler reports the drive as it is.
    Eject();
    for (int round = 0; round < kPatience && DiskType() != ID_NO_DISK_PRESENT; ++round) Sync();
    Insert(next);
    for (int round = 0; round < kPatience && DiskType() == ID_NO_DISK_PRESENT; ++round) Sync();
}

}  // namespace packettest
