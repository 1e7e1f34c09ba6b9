// What the fault sweeps share: a workload of small steps over a handler on
// drive 0, a record of every packet's answer, and a model of the files
// whose contents the disk owes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_session.h"
#include "tests/support/handler_fixture.h"

namespace sweep {

// Bytes that differ from file to file and block to block.
std::vector<uint8_t> Data(size_t length, unsigned seed);

// The packets of one run: each answer is logged with its step; Files()
// holds what every file must contain if the run left it alone after it was
// last written in full.
class Ops {
public:
    explicit Ops(fuzzing::HandlerSession& session) : session_(session), dos_(session.dos()) {}

    host::DosClient& dos() { return dos_; }
    fuzzing::HandlerSession& session() { return session_; }

    // Each returns whether the step did all it set out to do.
    bool Create(const std::string& name, const std::vector<uint8_t>& data);
    bool Append(const std::string& name, const std::vector<uint8_t>& data);
    bool Rename(const std::string& from, const std::string& to);
    // Writes data at offset into an existing file, as a mount does for a
    // write in the middle.
    bool Overwrite(const std::string& name, size_t offset, const std::vector<uint8_t>& data);
    bool Delete(const std::string& name);
    bool Format(const std::string& name);
    bool Read(const std::string& name, std::vector<uint8_t>* data);
    // A writing step the caller sends itself: its answer is logged like the
    // others'.
    void Note(const std::string& what, SIPTR res1, SIPTR res2);

    // Files known to hold exactly these bytes on the disk once written back.
    std::map<std::string, std::vector<uint8_t>>& Files() { return files_; }

    struct Answer {
        std::string what;
        SIPTR res1;
        SIPTR res2;
    };
    const std::vector<Answer>& Answers() const { return answers_; }

    // Called after every packet a step sends (the disk-change sweep changes
    // the disk there).
    std::function<void()> afterPacket;

private:
    void Log(const std::string& what);
    fuzzing::HandlerSession& session_;
    host::DosClient& dos_;
    std::map<std::string, std::vector<uint8_t>> files_;
    std::vector<Answer> answers_;
};

// A workload: the disk it starts from, the files on it that it must leave
// intact, and its steps. After every step the write-back runs.
struct Workload {
    std::string name;
    std::vector<uint8_t> image;
    std::map<std::string, std::vector<uint8_t>> files;  // on the image before the first step
    std::vector<std::function<void(Ops&)>> steps;
};

// The workloads of the I/O-error and disk-change sweeps, each small: a
// format; files of 0, 1, 254, 255 and 508 bytes; an append, a rename and a
// delete; a file that fills the disk; a directory that grows to 144 entries.
std::vector<Workload> Workloads();

// Sends the failure messages of the fuzz session helpers to the test.
class SweepTest : public testkit::HandlerTest {
protected:
    void SetUp() override;
    void TearDown() override;
};

// The DOS errors a packet may answer with when the disk fails under it:
// the block store gave up (205, 225 and 0 for short transfers), a seek
// (296), or the disk is full or gone (221, 218, 226).
bool DocumentedUnderFaults(SIPTR res2);

// Fails the test (with the label) when an answer is none of those.
void ExpectDocumented(const Ops& ops, const std::string& label);

// The problems the checker finds, one line each, for messages.
std::string Problems(const std::vector<uint8_t>& image);

// Every file of the model that the image does not hold with exactly its
// bytes, one line each; ExpectFiles fails the test with them.
std::vector<std::string> MissingFiles(const std::vector<uint8_t>& image,
                                      const std::map<std::string, std::vector<uint8_t>>& files);
void ExpectFiles(const std::vector<uint8_t>& image, const std::map<std::string, std::vector<uint8_t>>& files,
                 const std::string& label);

}  // namespace sweep
