// The part of an input the image fuzzers share: the two link bytes of every
// block of a seed disk's files, in chain order, then the 19 sectors of
// track 18 (BAM and directory).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tools/checker/d64_check.h"

namespace fuzzing {

constexpr size_t kTrack18Offset = 357 * 256;
constexpr size_t kTrack18Bytes = 19 * 256;

// The input bytes that leave the seed image as it is.
inline std::vector<uint8_t> LinkInputOf(const std::vector<uint8_t>& image,
                                        const std::vector<d64check::BlockAddr>& chainBlocks) {
    std::vector<uint8_t> input;
    for (d64check::BlockAddr block : chainBlocks) {
        size_t offset = size_t(d64check::BlockNumber(block.track, block.sector)) * 256;
        input.push_back(image[offset]);
        input.push_back(image[offset + 1]);
    }
    input.insert(input.end(), image.begin() + kTrack18Offset, image.begin() + kTrack18Offset + kTrack18Bytes);
    return input;
}

// Puts the input's bytes from `at` on into the image; a short input changes
// only what it reaches.
inline void ApplyLinkInput(const uint8_t* data, size_t size, size_t at,
                           const std::vector<d64check::BlockAddr>& chainBlocks, std::vector<uint8_t>* image) {
    for (d64check::BlockAddr block : chainBlocks) {
        size_t offset = size_t(d64check::BlockNumber(block.track, block.sector)) * 256;
        for (int i = 0; i < 2 && at < size; ++i) (*image)[offset + i] = data[at++];
    }
    for (size_t i = 0; i < kTrack18Bytes && at < size; ++i) (*image)[kTrack18Offset + i] = data[at++];
}

}  // namespace fuzzing
