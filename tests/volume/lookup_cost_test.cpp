// What a name lookup costs in names compared: in a full directory no more
// than in an almost empty one, whatever the name and wherever its file is.
#include <cstdio>

#include "platform/utility.h"
#include "process/process.h"
#include "tests/support/d64_image.h"
#include "tests/volume/volume_env.h"

namespace volumetest {
namespace {

using namespace ombrel;

// The handler's utility library, with its name comparisons counted.
class CountingUtility final : public UtilityIFace {
public:
    explicit CountingUtility(UtilityIFace* real) : real_(real) {}
    LONG Stricmp(CONST_STRPTR a, CONST_STRPTR b) override {
        ++compared;
        return real_->Stricmp(a, b);
    }
    LONG SNPrintf(STRPTR, LONG, CONST_STRPTR, ...) override {
        ADD_FAILURE() << "a lookup formats nothing";
        return 0;
    }
    long compared = 0;

private:
    UtilityIFace* real_;
};

class LookupCostTest : public VolumeTest {
protected:
    // Names compared by a lookup of the name, the lock it gives freed.
    long Compared(const std::string& name, LONG* error) {
        CountingUtility counting(IUtility);
        UtilityIFace* real = IUtility;
        IUtility = &counting;
        BPTR lock = Find(name, SHARED_LOCK, error);
        IUtility = real;
        if (lock) Free(lock);
        return counting.compared;
    }
};

std::string NameOf(int i) {
    char name[17];
    std::snprintf(name, sizeof name, "file %03d", i);
    return name;
}

TEST_F(LookupCostTest, AFullDirectoryCostsNoMoreComparisonsThanAnAlmostEmptyOne) {
    for (int files : {1, 144}) {
        SCOPED_TRACE(files);
        testkit::ImageBuilder disk(testkit::BlankImage("cost"));
        for (int i = 0; i < files; ++i) disk.AddFile(NameOf(i), "x");
        Insert(disk.image());
        ASSERT_EQ(dirsize, files);
        // Every file, the last of the directory as much as the first, in
        // the case written and the other; and names no file has.
        long most = 0;
        for (int i = 0; i < files; ++i) {
            for (std::string name : {NameOf(i), "FILE " + NameOf(i).substr(5)}) {
                LONG error = 0;
                most = std::max(most, Compared(name, &error));
                EXPECT_EQ(error, 0) << name;
            }
        }
        for (const char* absent : {"file 999", "nothing", "f", "FILE 14"}) {
            LONG error = 0;
            most = std::max(most, Compared(absent, &error));
            EXPECT_EQ(error, ERROR_OBJECT_NOT_FOUND) << absent;
        }
        // A handful (the names that share a slot list of the index); a walk
        // over the table compares up to 144.
        EXPECT_LE(most, 8);
    }
}

}  // namespace
}  // namespace volumetest
