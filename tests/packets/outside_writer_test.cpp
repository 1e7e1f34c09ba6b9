// Another program writes the image file while the handler serves it: the
// handler's next write-back still leaves on the disk every change it told
// done, whatever it last read or wrote there.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "packet_kit.h"
#include "tests/support/d64_image.h"

namespace packettest {
namespace {

class OutsideWriterTest : public PacketTest {
protected:
    void SetUp() override {
        PacketTest::SetUp();
        char dir[] = "/tmp/outside_writer_test.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        path_ = dir_ + "/disk.d64";
    }
    void TearDown() override {
        PacketTest::TearDown();
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    std::vector<uint8_t> FileBytes() const {
        std::ifstream in(path_, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }
    // Writes the whole file as another program does, with times of its own.
    void WriteElsewhere(const std::vector<uint8_t>& bytes) const {
        std::ofstream(path_, std::ios::binary | std::ios::in | std::ios::out)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        struct timespec times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
    }
    std::string dir_, path_;
};

// The other program compacts the directory into 18/1 and ends the chain
// there; the handler then renames the file whose entry it holds in 18/4.
// Leaving 18/1 alone because the handler last wrote those very bytes there
// would cut its chain off before the renamed entry.
TEST_F(OutsideWriterTest, AWriteBackAfterAnotherProgramWroteTheDirectoryKeepsEveryChangeToldDone) {
    testkit::ImageBuilder image(testkit::BlankImage("outside"));
    for (int i = 0; i < 9; ++i) image.AddFile("f" + std::to_string(i), std::string(300, char('a' + i)));
    {
        const std::vector<uint8_t>& bytes = image.image();
        std::ofstream(path_, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    InsertFile(path_);
    ASSERT_TRUE(Start());
    WaitUntilLoaded();
    ASSERT_TRUE(dos().Rename("f3", "g3"));
    WriteBackNow();  // the disk holds the handler's directory: 18/1 and 18/4

    std::vector<uint8_t> disk = FileBytes();
    uint8_t* first = disk.data() + BlockOf(18, 1) * 256;
    ASSERT_EQ(first[0], 18);
    uint8_t* second = disk.data() + BlockOf(18, first[1]) * 256;
    std::copy(second + 2, second + 32, first + 2);  // f8 over f0
    std::fill(second + 2, second + 32, 0);
    first[0] = 0;
    first[1] = 0xFF;
    WriteElsewhere(disk);
    ASSERT_EQ(DiskNames(FileBytes()).front(), "f8");

    ASSERT_TRUE(dos().Rename("f8", "h8"));
    WriteBackNow();
    Stop();
    EXPECT_EQ(DiskNames(FileBytes()),
              (std::vector<std::string>{"f0", "f1", "f2", "g3", "f4", "f5", "f6", "f7", "h8"}));
}

}  // namespace
}  // namespace packettest
