// A volume side on the test's own thread: the handler's globals set up as
// the handler's start-up does, the hosted d64.device under it, and the
// calls the main loop would make (disk change, timer) made by the test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/client.h"
#include "volume/volume.h"

namespace volumetest {

class VolumeTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The drive receives a disk and the handler follows the change.
    void Insert(const std::vector<uint8_t>& image, bool readOnly = false);
    // The drive is emptied and the handler follows the change.
    void Eject();
    // The drive changes without the handler noticing yet.
    void SwapSilently(const std::vector<uint8_t>& image);
    // Let test time pass and serve the timer signal as the main loop does.
    void Advance(uint64_t micros);
    std::vector<uint8_t> Disk() const;

    // Resolution through findobject with a BSTR made of name.
    BPTR Find(const std::string& name, LONG access, LONG* error, ombrel::FileState* state = nullptr,
              WORD rootallowed = 1);
    void Free(BPTR lock) { ombrel::freelock(static_cast<FileLock*>(BADDR(lock))); }
    std::string CurrentName() const;
    // Live entries of the directory table, by name, in table order.
    std::vector<std::string> TableNames() const;

    long allocationsBefore_ = 0;
};

// A second of the test clock, in its microseconds.
constexpr uint64_t kSecond = 1'000'000;
// The BAM's block number (18/0).
constexpr long kBamBlockNumber = 357;

// A blank disk of that name holding count files f0, f1, ... of 10 bytes.
std::vector<uint8_t> DiskWithFiles(int count, const std::string& name = "test");

// The bytes of the block at track/sector of an image.
const uint8_t* BlockOf(const std::vector<uint8_t>& image, int track, int sector);
// The directory chain of an image as the sectors of track 18 in order.
std::vector<int> DirChain(const std::vector<uint8_t>& image);

}  // namespace volumetest
