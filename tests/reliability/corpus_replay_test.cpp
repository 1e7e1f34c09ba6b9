// Replays the committed fuzz corpora through the fuzz targets, so that
// every input that once mattered keeps being checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "fuzz/fuzz_targets.h"
#include "tests/support/handler_fixture.h"

namespace {

// Each test feeds bytes to a fuzz target and turns what the target reports into test failures.
// SetUp points this pointer at the fixture's own list and installs Record as the sink, so Record,
// a free function, can reach that list. Replay then reads the list after each input; TearDown
// undoes both.
std::vector<std::string>* failures = nullptr;

void Record(const std::string& message) { failures->push_back(message); }

std::vector<std::filesystem::path> CorpusFiles(const std::string& name) {
    std::vector<std::filesystem::path> files;
    // A missing directory throws here; an empty list means one without regular files.
    for (const auto& entry : std::filesystem::directory_iterator(std::string(OMBREL_CORPUS_DIR) + "/" + name)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    // Directory iteration has no specified order; sorting makes runs repeatable.
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<uint8_t> Contents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class CorpusReplay : public testkit::HandlerTest {
protected:
    void SetUp() override {
        HandlerTest::SetUp();
        failures = &recorded_;
        fuzzing::SetFailureSink(Record);
    }
    void TearDown() override {
        // The sink goes before the pointer, since Record dereferences it unchecked.
        fuzzing::SetFailureSink(nullptr);
        failures = nullptr;
        HandlerTest::TearDown();
    }

    void Replay(const std::string& corpus, int (*target)(const uint8_t*, size_t)) {
        std::vector<std::filesystem::path> files = CorpusFiles(corpus);
        // Without this, an empty corpus would pass with nothing tested.
        ASSERT_FALSE(files.empty()) << "no corpus in " << corpus;
        for (const std::filesystem::path& file : files) {
            // Cleared per file, so that each message is reported under the input that caused it.
            recorded_.clear();
            std::vector<uint8_t> input = Contents(file);
            target(input.data(), input.size());
            for (const std::string& message : recorded_) ADD_FAILURE() << file.filename() << ": " << message;
        }
        std::printf("replayed %zu %s inputs\n", files.size(), corpus.c_str());
    }

    std::vector<std::string> recorded_;
};

TEST_F(CorpusReplay, ImageCorpus) { Replay("image", fuzzing::FuzzImage); }

TEST_F(CorpusReplay, PacketCorpus) { Replay("packets", fuzzing::FuzzPackets); }

TEST_F(CorpusReplay, RepairCorpus) { Replay("repair", fuzzing::FuzzRepair); }

// The image corpus starts from the seed disk; it must mount and read clean.
TEST_F(CorpusReplay, SeedInputReadsClean) {
    std::vector<uint8_t> seed = fuzzing::ImageSeedInput();
    fuzzing::FuzzImage(seed.data(), seed.size());
    // Comparing with an empty list prints the recorded messages on a mismatch.
    EXPECT_EQ(recorded_, std::vector<std::string>());
}

}  // namespace
