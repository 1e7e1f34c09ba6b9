// Running the built ombrel tool as a subprocess, and the files its tests
// work on.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tooltest {

struct Result {
    int status = -1;  // exit status; -1 when the tool did not exit normally
    std::string out;
    std::string err;
};

// Runs the tool (OMBREL_TOOL) with args, standard input from `input`,
// in folder cwd ("" = the test's own).
Result RunTool(const std::vector<std::string>& args, const std::string& input = "",
               const std::string& cwd = "");

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);
bool FileExists(const std::string& path);
// Names in a folder, sorted.
std::vector<std::string> ListFolder(const std::string& path);
// Bytes that differ from one test file to the next.
std::string Pattern(size_t length, unsigned seed);
// "GEOAPP", a GEOS VLIR application in the exchange form: the signature
// block (`blocks` its block count), the info block, the record block
// (`records`: each record's block count and the bytes used in its last
// block, 0x00 0xFF for an empty record), then `data`, the records each
// padded to whole blocks but the last.
std::string GeosExchangeForm(const std::vector<std::pair<uint8_t, uint8_t>>& records, const std::string& data,
                             uint8_t blocks);

// A fresh temporary folder per test, and a formatted image "disk.d64"
// named "demo" in it.
class ToolTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    // Makes an image with `new`; fails the test if the tool refuses.
    void NewImage(const std::string& image, const std::string& name = "demo");
    // Puts data onto the image as name.
    void Put(const std::string& image, const std::string& name, const std::string& data);

    std::string dir_;
    std::string image_;
};

// Prints the tool's output when an expectation fails.
::testing::AssertionResult Exited(const Result& result, int status);

// A file system of 64 KiB (tmpfs) mounted on the folder `dir` while it
// lives, for images that run out of room; it needs root. mounted() tells
// whether it is there.
class SmallFileSystem {
public:
    explicit SmallFileSystem(const std::string& dir);
    ~SmallFileSystem();
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;
    bool mounted() const { return mounted_; }

private:
    std::string dir_;
    bool mounted_ = false;
};

// Writes a blank image at `image` whose blocks are holes but for 18/0 and
// 18/1 (a hole takes room only once written), then fills the file system
// it is on with the file `filler`, so that the image's new blocks find no
// room. False when it could not.
bool SparseBlankOnAFullFileSystem(const std::string& image, const std::string& filler);

}  // namespace tooltest
