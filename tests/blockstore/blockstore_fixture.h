// The block store run on the test thread against drive 0 of the hosted
// "d64.device", with a stand-in volume named "work" mounted. No handler
// process runs: the tests call the block store's operations directly and
// watch the drive.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "blockstore/blockstore.h"
#include "host/client.h"
#include "host/disk_device.h"
#include "host/requester.h"
#include "host/system.h"
#include "packets/packets.h"
#include "tests/support/d64_image.h"
#include "volume/volume.h"

namespace blockstore_test {

// An image whose every block holds its own number in its first two bytes.
inline std::vector<uint8_t> NumberedImage() {
    std::vector<uint8_t> image(testkit::kImageSize);
    for (int b = 0; b < testkit::kBlocks; ++b) {
        image[b * 256] = uint8_t(b >> 8);
        image[b * 256 + 1] = uint8_t(b);
        image[b * 256 + 2] = 0x5A;
    }
    return image;
}

inline int BlockNumberIn(const UBYTE* slot) { return slot[0] << 8 | slot[1]; }

class BlockStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        ombrel::IExec = host::Exec();
        host::Drive(0).Eject();
        host::Drive(0).ClearFaults();
        host::ClearRequestsShown();
        host::SetAnswerer(host::FixedAnswerer(0));
        allocations_ = host::OutstandingAllocations();
        ASSERT_EQ(host::Drive(0).InsertBytes(NumberedImage()), "");
        ASSERT_EQ(ombrel::InitDiskSS("d64.device", 0, 0), 0);
        ombrel::UDStimer = nullptr;
        ombrel::dpsender = nullptr;
        entry_.dol_Name = name_.bstr();
        volume_.doslist = &entry_;
        ombrel::curvolumenode = &volume_;
        ombrel::curdoslist = &entry_;
        ombrel::ResetDisk();
        host::Drive(0).ResetCounters();
    }

    void TearDown() override {
        ombrel::curvolumenode = nullptr;
        ombrel::curdoslist = nullptr;
        ombrel::dpsender = nullptr;
        ombrel::QuitDiskSS();
        host::Drive(0).Eject();
        host::Drive(0).ClearFaults();
        host::SetAnswerer(host::FixedAnswerer(0));
        EXPECT_EQ(host::OutstandingAllocations(), allocations_);
    }

    host::DiskDrive& drive() { return host::Drive(0); }

    // Answers in turn, the last one repeated; counts the questions.
    void AnswerWith(std::vector<LONG> answers) {
        // The answerer may be copied for each question; the count is shared.
        auto asked = std::make_shared<size_t>(0);
        host::SetAnswerer([answers, asked](const host::Request&) {
            return answers[std::min((*asked)++, answers.size() - 1)];
        });
    }

    ombrel::VolumeNode volume_{};
    DosList entry_{};
    host::BString name_{"work"};
    long allocations_ = 0;
};

}  // namespace blockstore_test
