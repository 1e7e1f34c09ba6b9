// `ombrel mount`: a disk image as a folder, used with ordinary tools and
// system calls, then read back from the image. Needs root and /dev/fuse;
// skipped, with the reason, where FUSE cannot be used.
#include <gmock/gmock.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "local/exact_name.h"
#include "tests/support/crash_replay.h"
#include "tests/support/d64_image.h"
#include "tool_runner.h"
#include "tools/checker/d64_check.h"

namespace tooltest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Guards against a hung mount, not speed checks.
constexpr int kMountWaitMs = 20000;
// Also the limit for the background mount, where the image is polled because no child can be
// waited for.
constexpr int kExitWaitMs = 30000;
// Longer than the 60 seconds Run allows a command, so a command that merely takes long is ended by
// its own limit before the whole mount is killed.
constexpr int kWatchdogSeconds = 120;

// Mount() may skip the test (FUSE not usable), which only ends the helper.
#define MOUNT_OR_RETURN(...)                               \
    do {                                                   \
        Mount(__VA_ARGS__);                                \
        if (HasFatalFailure() || IsSkipped()) return;      \
    } while (0)

// A status of -1 means that the command could not be started or that the shell was ended by a
// signal. The output holds stdout and stderr together.
struct Shell {
    int status = -1;
    std::string output;
};

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Writes data as a new file in one go; 0 or the errno of the failing call.
int WriteWhole(const std::string& path, const std::string& data, size_t* written = nullptr) {
    size_t done = 0;
    // Set before the open, so a caller reads 0 and not an old count when the file cannot even be
    // opened.
    if (written != nullptr) *written = 0;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return errno;
    int error = 0;
    // write may take less than it was given, above all when the disk is nearly full, so the loop
    // goes on from what was accepted until all is written or a call fails.
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            error = errno;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // The count is passed on after an error too: on a full disk it tells how long the stored part
    // is.
    if (written != nullptr) *written = done;
    // close can be the first call to report a failed write. An earlier error is kept, so ENOSPC
    // from write is not replaced by what close says.
    if (close(fd) != 0 && error == 0) error = errno;
    return error;
}

class MountTest : public ToolTest {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp here, so mnt_ stays empty and no folder has been made.
        // TearDown runs even then, which is why Mounted has to cope with an empty mnt_.
        if (geteuid() != 0) GTEST_SKIP() << "FUSE mounts need root here";
        if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is not usable";
        if (std::system("command -v fusermount3 >/dev/null 2>&1") != 0) {
            GTEST_SKIP() << "fusermount3 is not installed";
        }
        ToolTest::SetUp();
        mnt_ = Path("mnt");
        ASSERT_EQ(mkdir(mnt_.c_str(), 0755), 0);
    }

    void TearDown() override {
        // The child is still there only if a test stopped early, for example at a failed ASSERT.
        if (pid_ > 0) Unmount("fusermount3");
        if (Mounted()) {
            // -z takes the mount off the folder even while something still uses it or its server
            // is dead.
            Run("fusermount3 -u -z mnt");
            ADD_FAILURE() << "the folder was still mounted at the end";
        }
        // The thread has to be joined before the fixture goes away: destroying a std::thread that
        // is still joinable ends the whole program.
        StopWatchdog();
        // The base class must not work on the test folder while another file system hangs in it.
        if (!Mounted()) ToolTest::TearDown();
    }

    bool Mounted() const {
        if (mnt_.empty()) return false;
        struct stat folder, parent;
        // A mount whose server died answers "not connected" until unmounted.
        if (stat(mnt_.c_str(), &folder) != 0) return errno == ENOTCONN;
        if (stat(dir_.c_str(), &parent) != 0) return false;
        // A mounted file system has a device number of its own, so the folder differs from its
        // parent exactly when something is mounted on it.
        return folder.st_dev != parent.st_dev;
    }

    // Starts `ombrel mount -f` on the image and waits for the folder.
    void Mount(const std::vector<std::string>& options = {}) {
        // -f keeps the tool in the foreground, so pid_ is the process that serves the folder and
        // its exit status can be collected.
        std::vector<std::string> args = {"mount", "-f", image_, mnt_};
        args.insert(args.end(), options.begin(), options.end());
        std::string tool = std::getenv("OMBREL_TOOL") ? std::getenv("OMBREL_TOOL") : "";
        ASSERT_FALSE(tool.empty()) << "OMBREL_TOOL is not set";
        // The child's stderr goes to this file, which Mount and Unmount read to explain a failure.
        std::string errors = Path("mount.err");
        pid_ = fork();
        if (pid_ == 0) {
            int fd = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, STDERR_FILENO);
            int null = open("/dev/null", O_RDWR);
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
            // The pointers lead into tool and args, so both must stay unchanged until execv has
            // taken them.
            std::vector<char*> argv = {const_cast<char*>(tool.c_str())};
            for (std::string& arg : args) argv.push_back(arg.data());
            argv.push_back(nullptr);
            execv(tool.c_str(), argv.data());
            // Reached only when execv fails. The parent then sees an ended child before the folder
            // is mounted, and reports it.
            _exit(127);
        }
        ASSERT_GT(pid_, 0);
        // Looks every 20 ms, up to 1000 times. The folder is checked first, then whether the child
        // has ended, so a tool that gives up is noticed at once and not after 20 seconds.
        for (int waited = 0; waited < kMountWaitMs; waited += 20) {
            if (Mounted()) {
                StartWatchdog();
                return;
            }
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                // The child has been collected, so its number may go to another process; TearDown
                // must not signal or await it.
                pid_ = -1;
                std::string said = ReadFile(errors);
                // These two messages mean that the machine cannot mount, which skips the test; an
                // exit with another message is a failure of the tool.
                if (said.find("cannot mount") != std::string::npos ||
                    said.find("FUSE did not start") != std::string::npos) {
                    GTEST_SKIP() << "FUSE is not usable here: " << said;
                }
                FAIL() << "ombrel mount ended before the folder was there: " << said;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // pid_ stays set here, so TearDown still unmounts or kills the child.
        FAIL() << "the folder did not appear";
    }

    // Unmounts one of the ways a person would and waits for the tool to end,
    // which it does after the handler wrote its changes back, with the exit
    // status expected.
    void Unmount(const std::string& how, int expected = 0) {
        if (how == "SIGINT") {
            kill(pid_, SIGINT);
        } else {
            Shell done = Run(how == "umount" ? "umount mnt" : "fusermount3 -u mnt");
            EXPECT_EQ(done.status, 0) << how << ": " << done.output;
        }
        int status = 0;
        bool ended = false;
        for (int waited = 0; waited < kExitWaitMs && !ended; waited += 20) {
            ended = waitpid(pid_, &status, WNOHANG) == pid_;
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!ended) {
            ADD_FAILURE() << "ombrel mount did not end after " << how << "; killed";
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
        StopWatchdog();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == expected)
            << how << ": status " << status << ": " << ReadFile(Path("mount.err"));
    }

    // Kills the mount with SIGKILL, as a crash would, and takes the dead
    // mount off the folder.
    void KillMount() {
        // The tool gets no chance to write back what it still holds in memory. The wait below
        // makes sure that it is gone before anyone reads the image.
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        // The watchdog keeps the number of the killed process, which the system may give to
        // another one, so it must not fire later.
        StopWatchdog();
        // A dead mount stays on the folder and answers ENOTCONN; it has to go before Mount can use
        // the folder again.
        Run("fusermount3 -u -z mnt");
    }

    // A shell command in the test's folder, bounded in time.
    Shell Run(const std::string& command) {
        // The command stands in single quotes, so it must not contain any itself; its $ signs
        // reach the inner shell untouched. Names are relative to the test folder, hence "mnt/x".
        // After 60 seconds timeout asks the command to end and kills it 5 seconds later.
        std::string line = "cd '" + dir_ + "' && timeout -k 5 60 sh -c '" + command + "' 2>&1";
        Shell result;
        FILE* pipe = popen(line.c_str(), "r");
        if (pipe == nullptr) return result;
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
        int status = pclose(pipe);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return result;
    }

    std::string InMount(const std::string& name) const { return mnt_ + "/" + name; }

    // Mounts with every write to the image and every fsync logged to
    // writes.log (OMBREL_WRITE_LOG), for ExpectEveryStateOfTheWriteLog.
    void MountLoggingWrites() {
        setenv("OMBREL_WRITE_LOG", Path("writes.log").c_str(), 1);
        Mount();
        unsetenv("OMBREL_WRITE_LOG");
    }

    // Rebuilds every state a kill or a power loss at some point of the
    // writes in writes.log leaves from start, and expects check to find
    // each of them sound.
    void ExpectEveryStateOfTheWriteLog(const std::vector<uint8_t>& start, const replay::StateCheck& check) {
        std::vector<replay::FileEvent> events = replay::ReadWriteLog(Path("writes.log"));
        ASSERT_FALSE(events.empty());
        replay::ReplayResult kills = replay::ReplayKills(start, events, check);
        EXPECT_EQ(kills.bad, 0) << kills.bad << " of " << kills.states << " states a kill leaves; first " << kills.first;
        replay::ReplayResult losses = replay::ReplayPowerLosses(start, events, check);
        EXPECT_EQ(losses.bad, 0) << losses.bad << " of " << losses.states << " states a power loss leaves; first "
                                 << losses.first;
    }

    // A check of a sound disk on which a file of the name bytes holds one
    // of the texts.
    static replay::StateCheck NameHoldsOneOf(const std::string& petscii, const std::vector<std::string>& texts) {
        std::vector<uint8_t> field(16, 0xA0);
        std::copy(petscii.begin(), petscii.end(), field.begin());
        const std::string wanted = testkit::FromPetscii(field.data());
        return [wanted, texts](const std::vector<uint8_t>& image) -> std::string {
            std::string problem = replay::SafeWithFiles(image, {});
            if (!problem.empty()) return problem;
            for (const testkit::DirEntryInfo& entry : testkit::ListDirectory(image)) {
                if (!entry.live || entry.name != wanted) continue;
                std::vector<uint8_t> bytes = testkit::ReadChain(image, entry.first);
                if (std::find(texts.begin(), texts.end(), std::string(bytes.begin(), bytes.end())) != texts.end())
                    return "";
            }
            return "no file of the name holds its old bytes or its new";
        };
    }

    std::string GetFromImage(const std::string& name) {
        // Reads through the tool and not through the folder, so it shows what has reached the
        // image.
        Result got = RunTool({"get", image_, name, "-"});
        EXPECT_TRUE(Exited(got, 0)) << name;
        return got.out;
    }

    std::vector<std::string> ImageProblems() {
        return testkit::CheckImage(Bytes(ReadFile(image_)));
    }

    std::string mnt_;
    // Above 0 only while a child started by Mount has not been collected.
    pid_t pid_ = -1;

private:
    // A mount that hangs would hang the calls made into it: past the guard
    // the tool is killed, and those calls fail instead.
    void StartWatchdog() {
        // No lock is needed, as no watchdog runs at this point: Unmount and KillMount joined the
        // last one. Starting a second while one is still joinable would end the program.
        stopWatch_ = false;
        // The thread gets a copy, because pid_ is changed by the test's own thread while the
        // watchdog waits.
        pid_t pid = pid_;
        watchdog_ = std::thread([this, pid] {
            std::unique_lock<std::mutex> lock(watchMutex_);
            // The condition is checked again after each wake-up, so a stray one does no harm. The
            // result is false only when the time has passed without a stop.
            if (!watchCv_.wait_for(lock, std::chrono::seconds(kWatchdogSeconds),
                                   [this] { return stopWatch_; })) {
                kill(pid, SIGKILL);
            }
        });
    }

    void StopWatchdog() {
        // Makes a second call harmless, as when TearDown follows an Unmount, and covers tests that
        // never mounted.
        if (!watchdog_.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(watchMutex_);
            // Set under the lock, so the change cannot fall between the watchdog's check and its
            // going to sleep, where the notification would be lost.
            stopWatch_ = true;
        }
        watchCv_.notify_all();
        watchdog_.join();
    }

    std::thread watchdog_;
    std::mutex watchMutex_;
    std::condition_variable watchCv_;
    // Shared with the watchdog and guarded by watchMutex_ while that thread runs.
    bool stopWatch_ = false;
};

TEST_F(MountTest, OrdinaryToolsCopyListMoveAndRemoveAndTheImageHoldsTheResult) {
    // The sizes cover a last block partly filled, one block filled exactly, and a file of many
    // blocks: 3000 bytes take 12, 254 take 1, 40000 take 158.
    const std::string small = Pattern(3000, 1), block = Pattern(254, 2), large = Pattern(40000, 3);
    WriteFile(Path("small.src"), small);
    WriteFile(Path("block.src"), block);
    WriteFile(Path("large.src"), large);
    WriteFile(Path("empty.src"), "");
    MOUNT_OR_RETURN();

    Shell copied = Run("cp small.src mnt/small && cp block.src mnt/block && "
                       "cp empty.src mnt/empty && cp large.src mnt/large");
    ASSERT_EQ(copied.status, 0) << copied.output;
    // Directory order, as the walk gives it; the special files are not listed.
    EXPECT_EQ(Run("ls -1U mnt").output, "small\nblock\nempty\nlarge\n");
    Shell out = Run("cp mnt/large large.out && mv mnt/small mnt/renamed && rm mnt/block");
    ASSERT_EQ(out.status, 0) << out.output;
    EXPECT_EQ(ReadFile(Path("large.out")), large);
    // A rename keeps the entry's place in the directory, so "renamed" stands where "small" was.
    EXPECT_EQ(Run("ls -1U mnt").output, "renamed\nempty\nlarge\n");
    EXPECT_EQ(Run("cat mnt/renamed").output, small);

    // 664 blocks free on a blank disk; 12 + 1 + 158 now hold the files.
    Shell df = Run("df -P -B 254 mnt | tail -n 1 | tr -s \" \" | cut -d \" \" -f 2,4");
    // The three files hold 171 blocks, and 664 - 171 = 493. The total stays 683, since it includes
    // the directory track, and -B 254 makes df count in data bytes per block.
    EXPECT_EQ(df.output, "683 493\n");

    struct stat st;
    // The special names open and answer stat although ls does not show them; $d64 has the size of
    // the raw image, 683 * 256 bytes.
    ASSERT_EQ(stat(InMount("$d64").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 174848);
    ASSERT_EQ(stat(InMount("$").c_str(), &st), 0);
    EXPECT_THAT(ReadFile(InMount("$")), HasSubstr("\"renamed\""));
    EXPECT_EQ(stat(InMount("small").c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);

    // From here on the files are read from the image, which is complete only after the unmount.
    Unmount("fusermount3");
    EXPECT_EQ(GetFromImage("renamed"), small);
    EXPECT_EQ(GetFromImage("large"), large);
    EXPECT_EQ(GetFromImage("empty"), "");
    EXPECT_EQ(RunTool({"ls", image_}).out, "renamed\nempty\nlarge\n");
    EXPECT_THAT(ImageProblems(), IsEmpty());
}

// A mounted disk ignores letter case, as its DOS does, and shows one file
// number for every case of a name: copying two disk files "A" and "a"
// into it with --force writes the first and refuses the second, which
// would have replaced it.
TEST_F(MountTest, CopyingNamesThatDifferOnlyInCaseIntoTheMountReplacesNothing) {
    const std::string source = Path("source.d64");
    NewImage(source, "source");
    Put(source, "A", "upper");
    Put(source, "a", "lower");
    MOUNT_OR_RETURN();
    struct stat upper {}, lower {};
    ASSERT_EQ(WriteWhole(InMount("X"), "probe"), 0);
    ASSERT_EQ(stat(InMount("X").c_str(), &upper), 0);
    ASSERT_EQ(stat(InMount("x").c_str(), &lower), 0);
    EXPECT_EQ(upper.st_ino, lower.st_ino);
    Result extract = RunTool({"extract", "--bare", "--force", source, mnt_});
    EXPECT_TRUE(Exited(extract, 1));
    EXPECT_THAT(extract.err, HasSubstr("meets a file written earlier in this run"));
    EXPECT_THAT(extract.err, HasSubstr("get --entry 1"));
    Unmount("fusermount3");
    EXPECT_EQ(GetFromImage("A"), "upper");
    EXPECT_EQ(ImageProblems(), std::vector<std::string>{});
}

// One writer per image: beside a mount, a put fails and says why, a second
// mount is refused at once, and what the mount wrote survives both.
TEST_F(MountTest, APutBesideAMountAndASecondMountAreRefused) {
    WriteFile(Path("src"), "from put");
    MOUNT_OR_RETURN();
    ASSERT_EQ(WriteWhole(InMount("mine"), "from the mount"), 0);
    // --wait=0 tells put not to wait for the mount to let go, so the refusal comes back at once.
    Result put = RunTool({"put", "--wait=0", image_, Path("src"), "theirs"});
    EXPECT_TRUE(Exited(put, 1));
    EXPECT_THAT(put.err, HasSubstr("is in use by process"));
    ASSERT_EQ(mkdir(Path("second").c_str(), 0755), 0);
    // The second mount gets no --wait option and must still give up within 3 seconds.
    auto start = std::chrono::steady_clock::now();
    Result second = RunTool({"mount", image_, Path("second")});
    EXPECT_TRUE(Exited(second, 1));
    EXPECT_THAT(second.err, HasSubstr("is in use by process"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    Unmount("fusermount3");
    EXPECT_EQ(GetFromImage("mine"), "from the mount");
    // The same put works once the mount is gone, so only the mount stood in its way before.
    EXPECT_TRUE(Exited(RunTool({"put", "--wait=0", image_, Path("src"), "theirs"}), 0));
    EXPECT_EQ(GetFromImage("mine"), "from the mount");
    EXPECT_EQ(ImageProblems(), std::vector<std::string>{});
}

TEST_F(MountTest, LockedFilesShowReadOnlyAndRefuseWritesAndUnlink) {
    std::string bytes = ReadFile(image_);
    testkit::ImageBuilder builder(Bytes(bytes));
    builder.AddFile("keep", "KEPT", 0xC2);  // PRG, closed, locked
    builder.AddFile("open", "OPEN");
    // The image is changed before the mount starts; the tool serves what it finds there.
    WriteFile(image_, std::string(builder.image().begin(), builder.image().end()));
    WriteFile(Path("new.src"), "NEW");
    MOUNT_OR_RETURN();

    struct stat st;
    ASSERT_EQ(stat(InMount("keep").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u);
    ASSERT_EQ(stat(InMount("open").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0200, 0200u);

    errno = 0;
    // The tests run as root, which permission bits do not hold back, so EPERM has to come from the
    // mount itself and not from mode 0444.
    EXPECT_EQ(open(InMount("keep").c_str(), O_WRONLY), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(truncate(InMount("keep").c_str(), 0), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(unlink(InMount("keep").c_str()), -1);
    EXPECT_EQ(errno, EPERM);
    // Replacing it by a rename would unlink it too.
    EXPECT_EQ(rename(InMount("open").c_str(), InMount("keep").c_str()), -1);
    EXPECT_EQ(errno, EPERM);
    // cp would empty the file before writing, so the text read next shows that it was stopped
    // before that.
    EXPECT_NE(Run("cp new.src mnt/keep").status, 0);
    EXPECT_EQ(ReadFile(InMount("keep")), "KEPT");
    // The file that is not locked is written as ever.
    EXPECT_EQ(Run("cp new.src mnt/open").status, 0);

    Unmount("fusermount3");
    EXPECT_EQ(GetFromImage("keep"), "KEPT");
    EXPECT_EQ(GetFromImage("open"), "NEW");
    // The "<" behind the type is the lock mark of the listing: the flag has survived the session.
    EXPECT_THAT(RunTool({"dir", image_}).out, HasSubstr("\"keep\"             PRG<"));
}

TEST_F(MountTest, EveryWayOfUnmountingWritesTheChangesBack) {
    const std::vector<std::string> ways = {"fusermount3", "umount", "SIGINT"};
    for (size_t i = 0; i < ways.size(); ++i) {
        SCOPED_TRACE(ways[i]);
        const std::string name = 'w' + std::to_string(i);
        const std::string data = Pattern(700 + 300 * i, static_cast<unsigned>(10 + i));
        MOUNT_OR_RETURN();
        EXPECT_EQ(WriteWhole(InMount(name), data), 0);
        if (i > 0) {
            EXPECT_EQ(unlink(InMount('w' + std::to_string(i - 1)).c_str()), 0);
        }
        Unmount(ways[i]);
        EXPECT_EQ(GetFromImage(name), data);
        EXPECT_EQ(RunTool({"ls", image_}).out, name + "\n");
        EXPECT_THAT(ImageProblems(), IsEmpty());
    }
}

TEST_F(MountTest, InTheBackgroundTheToolReturnsOnceTheFolderIsThere) {
    // A missing image has to be reported by the call itself, with status 1, before anything goes
    // into the background.
    Result refused = RunTool({"mount", Path("missing.d64"), mnt_});
    EXPECT_TRUE(Exited(refused, 1));
    EXPECT_THAT(refused.err, HasSubstr("missing.d64"));
    EXPECT_FALSE(Mounted());

    Result started = RunTool({"mount", image_, mnt_});
    if (started.status != 0 && started.err.find("cannot mount") != std::string::npos) {
        GTEST_SKIP() << "FUSE is not usable here: " << started.err;
    }
    ASSERT_TRUE(Exited(started, 0));
    // Checked without any waiting: once the call has returned, the folder must be there.
    ASSERT_TRUE(Mounted());
    const std::string data = Pattern(2000, 21);
    EXPECT_EQ(WriteWhole(InMount("bg"), data), 0);
    Shell done = Run("fusermount3 -u mnt");
    ASSERT_EQ(done.status, 0) << done.output;
    // The tool ends on its own once the handler has written the disk back;
    // there is no process to wait for, so wait for the image.
    bool written = false;
    for (int waited = 0; waited < kExitWaitMs && !written; waited += 50) {
        // Both must hold: the file's data can be on the image before the rest of the disk is
        // consistent.
        written = RunTool({"get", image_, "bg", "-"}).out == data && ImageProblems().empty();
        if (!written) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(written);
}

TEST_F(MountTest, CopyingUntilTheDiskIsFullGivesEnospcAndASoundImage) {
    MOUNT_OR_RETURN();
    const size_t piece = 20000;  // 79 blocks; 664 free blocks hold 8 and a bit
    int error = 0;
    size_t lastWritten = 0;
    int files = 0;
    while (error == 0 && files < 20) {
        error = WriteWhole(InMount('f' + std::to_string(files)),
                           Pattern(piece, static_cast<unsigned>(files)), &lastWritten);
        ++files;
    }
    EXPECT_EQ(error, ENOSPC);
    EXPECT_EQ(files, 9);
    struct statvfs space;
    ASSERT_EQ(statvfs(mnt_.c_str(), &space), 0);
    EXPECT_EQ(space.f_bfree, 0u);
    // What was freed can be used again.
    EXPECT_EQ(unlink(InMount("f0").c_str()), 0);
    EXPECT_EQ(WriteWhole(InMount("again"), Pattern(1000, 99)), 0);
    Unmount("fusermount3");

    EXPECT_THAT(ImageProblems(), IsEmpty());
    const std::string last = 'f' + std::to_string(files - 1);
    EXPECT_EQ(GetFromImage(last), Pattern(piece, static_cast<unsigned>(files - 1)).substr(0, lastWritten));
    EXPECT_EQ(GetFromImage("f1"), Pattern(piece, 1));
    EXPECT_EQ(GetFromImage("again"), Pattern(1000, 99));
}

TEST_F(MountTest, WritesAndTruncationAtAnyOffsetMatchAPlainFile) {
    MOUNT_OR_RETURN();
    // The string receives the same changes as the file and says what it should hold after each
    // step.
    std::string model = Pattern(1000, 5);
    int fd = open(InMount("f").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, model.data(), model.size()), 1000);
    struct Step {
        const char* what;
        off_t offset;     // write at offset, or truncate to it
        size_t length;    // bytes written; 0: a truncation
    };
    // The steps build on one another: the size goes from 1000 through 1000, 1000, 1600, 300, 900
    // and 0 to 254. Changing one step changes what the later ones meet.
    const Step steps[] = {
        {"overwrite inside a block", 10, 20},
        {"overwrite across a block boundary", 250, 10},
        {"write past the end leaves zeros", 1500, 100},
        {"shrink to the middle of a block", 300, 0},
        {"grow with zeros", 900, 0},
        {"shrink to nothing", 0, 0},
        {"write into the empty file", 0, 254},
    };
    unsigned seed = 50;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.length > 0) {
            // A new seed for each write makes its bytes differ from the earlier ones, so old data
            // left in a block is noticed.
            std::string data = Pattern(step.length, seed++);
            ASSERT_EQ(pwrite(fd, data.data(), data.size(), step.offset),
                      static_cast<ssize_t>(data.size()));
            // The string grows with zeros before the data goes in. Writing 100 bytes at 1500 into
            // 1000 bytes gives 1600, with zeros from 1000 to 1499.
            if (model.size() < step.offset + data.size()) model.resize(step.offset + data.size(), '\0');
            model.replace(static_cast<size_t>(step.offset), data.size(), data);
        } else {
            ASSERT_EQ(ftruncate(fd, step.offset), 0) << strerror(errno);
            model.resize(static_cast<size_t>(step.offset), '\0');
        }
        // Ten bytes more than expected are asked for, so a file that is too long shows in the
        // count returned.
        std::string back(model.size() + 10, '\0');
        ASSERT_EQ(pread(fd, back.data(), back.size(), 0), static_cast<ssize_t>(model.size()));
        back.resize(model.size());
        EXPECT_EQ(back, model);
    }
    close(fd);
    // This shortens the file by its path with no handle open, from 254 to 100 bytes, unlike the
    // ftruncate calls above.
    ASSERT_EQ(truncate(InMount("f").c_str(), 100), 0);
    model.resize(100);
    Unmount("fusermount3");
    EXPECT_EQ(GetFromImage("f"), model);
    EXPECT_THAT(ImageProblems(), IsEmpty());
}

TEST_F(MountTest, AGrowthTheDiskHasNoRoomForChangesNothing) {
    // Five blocks free beside a file of one block.
    Put(image_, "filler", Pattern(659 * 254 - 254 * 1, 1));
    Put(image_, "small", "small");
    MOUNT_OR_RETURN();
    struct statvfs before;
    ASSERT_EQ(statvfs(mnt_.c_str(), &before), 0);
    ASSERT_EQ(before.f_bfree, 5u);
    const off_t far = 20 * 254;
    EXPECT_EQ(truncate(InMount("small").c_str(), far), -1);
    EXPECT_EQ(errno, ENOSPC);
    int fd = open(InMount("small").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pwrite(fd, "x", 1, far), -1);
    EXPECT_EQ(errno, ENOSPC);
    close(fd);
    struct stat st;
    ASSERT_EQ(stat(InMount("small").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 5);
    struct statvfs after;
    ASSERT_EQ(statvfs(mnt_.c_str(), &after), 0);
    EXPECT_EQ(after.f_bfree, 5u);
    // What fits still grows.
    EXPECT_EQ(truncate(InMount("small").c_str(), 3 * 254), 0);
    Unmount("fusermount3");
    EXPECT_EQ(GetFromImage("small"), "small" + std::string(3 * 254 - 5, '\0'));
}

TEST_F(MountTest, FilesNamedLikeTheSpecialFilesShowNumberedAndTheImageIsTheDisks) {
    testkit::ImageBuilder disk(testkit::BlankImage("fakes"));
    disk.AddFile("$d64", std::string("FAKE IMAGE"));
    disk.AddFile("$", std::string("FAKE LISTING"));
    const std::string original(disk.image().begin(), disk.image().end());
    WriteFile(image_, original);
    MOUNT_OR_RETURN();
    EXPECT_EQ(Run("ls -1U mnt").output, "$d64~2\n$~2\n");
    EXPECT_EQ(ReadFile(InMount("$d64~2")), "FAKE IMAGE");
    EXPECT_EQ(ReadFile(InMount("$d64")), original);
    EXPECT_EQ(ReadFile(InMount("$")).find("FAKE"), std::string::npos);
    Unmount("fusermount3");
    EXPECT_EQ(ReadFile(image_), original);
}

TEST_F(MountTest, FsyncPutsDirectoryAndBamOnTheImageAtOnce) {
    MOUNT_OR_RETURN();
    const std::string data = Pattern(5000, 7);
    int fd = open(InMount("synced").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, data.data(), data.size()), 5000);
    ASSERT_EQ(fsync(fd), 0);
    // Read straight from the image file while the folder is still mounted.
    std::vector<uint8_t> image = Bytes(ReadFile(image_));
    EXPECT_THAT(testkit::CheckImage(image), IsEmpty());
    EXPECT_EQ(testkit::ReadFile(image, "synced"), Bytes(data));
    // The handle still works after the sync.
    ASSERT_EQ(write(fd, "tail", 4), 4);
    close(fd);
    Unmount("fusermount3");
    // 5000 bytes fill 19 blocks and put 174 bytes in the twentieth, so "tail" has to extend a
    // block that was already synced.
    EXPECT_EQ(GetFromImage("synced"), data + "tail");
}

// Killed at any moment of copies, appends, overwrites, truncations,
// renames, deletions and a compaction, the mount leaves an image that the
// next writer can build on: no block of a file is marked free or shared;
// validate then makes it consistent.
TEST_F(MountTest, KilledAtAnyMomentTheMountLeavesASafeImage) {
    WriteFile(Path("large.src"), Pattern(9000, 4));
    WriteFile(Path("small.src"), Pattern(700, 5));
    // Each run starts again from this copy, so damage from one kill cannot be blamed on the next.
    const std::string blank = ReadFile(image_);
    // The rounds overlap on purpose: round 3 writes f3, renames f2 to g3, deletes g1 and cuts the
    // log to 300 bytes. Only about three large files of 36 blocks exist at a time, so the disk
    // does not fill up. The script holds no single quotes, because Run puts it between such
    // quotes.
    const std::string workload =
        "i=0; while [ $i -lt 60 ]; do "
        "cp large.src mnt/f$i; cat small.src >> mnt/log; "
        "dd if=small.src of=mnt/f$i bs=100 seek=20 conv=notrunc 2>/dev/null; "
        "[ $i -gt 0 ] && mv mnt/f$((i-1)) mnt/g$i; "
        "[ $i -gt 2 ] && rm -f mnt/g$((i-2)); "
        "[ $((i % 4)) -eq 3 ] && truncate -s 300 mnt/log; "
        "[ $((i % 5)) -eq 4 ] && cat mnt/\\$opt >/dev/null; "
        "i=$((i+1)); done";
    // A fixed start gives the same twelve delays each time the test runs.
    unsigned seed = 17;
    for (int run = 0; run < 12; ++run) {
        WriteFile(image_, blank);
        MOUNT_OR_RETURN();
        seed = seed * 1103515245 + 12345;
        // Drops the lowest bits, which repeat quickly in this kind of generator, and gives 100 to
        // 2499 ms.
        int delayMs = 100 + int((seed >> 8) % 2400);
        std::thread writer([&] { Run(workload); });
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        KillMount();
        // After the kill the script's calls fail, and once the folder is unmounted its last rounds
        // write to the plain folder below, not to the image. It has to be over before the next run
        // mounts there, or it would write into that run's disk.
        writer.join();
        std::vector<uint8_t> image = Bytes(ReadFile(image_));
        // The kSafe mode asks less than the full check further down: a kill may leave the disk
        // untidy, but not so that new data could overwrite a file.
        d64check::Report safe = d64check::Check(image, d64check::Mode::kSafe);
        EXPECT_TRUE(safe.ok()) << "killed after " << delayMs << " ms: " << ::testing::PrintToString(safe.problems);
        // The repair users run next leaves a consistent disk with no block
        // lost to nothing.
        Result validated = RunTool({"validate", image_});
        EXPECT_TRUE(Exited(validated, 0)) << "killed after " << delayMs << " ms";
        d64check::Report repaired = d64check::Check(Bytes(ReadFile(image_)));
        EXPECT_TRUE(repaired.ok()) << "killed after " << delayMs << " ms, validated: "
                                   << ::testing::PrintToString(repaired.problems);
        // Checked apart from ok(), so blocks that are marked as used but belong to nothing are
        // noticed too.
        EXPECT_EQ(repaired.unowned, 0) << "killed after " << delayMs << " ms, validated";
        // Stops at the first bad run, whose image then stays in place instead of being overwritten
        // by the next.
        if (HasFailure()) return;
    }
}

// A file deleted or replaced while a program holds it open lives on for
// that program, as on any Linux file system, a flush between (a forked
// child's exit) or not: it reads what it had, and its later writes go
// nowhere, least of all into the new file of that name.
TEST_F(MountTest, AFileDeletedOrReplacedWhileOpenLivesOnForItsHolder) {
    Put(image_, "held", "old ");
    Put(image_, "other", "another file");
    MOUNT_OR_RETURN();
    int fd = open(InMount("held").c_str(), O_RDWR | O_APPEND);
    ASSERT_GE(fd, 0);
    close(dup(fd));
    EXPECT_EQ(unlink(InMount("held").c_str()), 0) << strerror(errno);
    struct stat st;
    EXPECT_EQ(stat(InMount("held").c_str(), &st), -1);
    EXPECT_EQ(rename(InMount("other").c_str(), InMount("held").c_str()), 0) << strerror(errno);
    EXPECT_EQ(write(fd, "contents", 8), 8);
    char back[32] = {};
    EXPECT_EQ(pread(fd, back, sizeof back, 0), 12);
    EXPECT_STREQ(back, "old contents");
    // Its length comes through the descriptor too.
    EXPECT_EQ(lseek(fd, 0, SEEK_END), 12) << strerror(errno);
    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(ReadFile(InMount("held")), "another file");
    Unmount("fusermount3");
    EXPECT_EQ(RunTool({"ls", image_}).out, "held\n");
    EXPECT_EQ(GetFromImage("held"), "another file");
    EXPECT_THAT(ImageProblems(), IsEmpty());
}

// Renames while files are open: a file open for writing keeps its
// descriptor's writes under its new name, and a file renamed over one a
// reader holds leaves the reader the bytes it had.
TEST_F(MountTest, RenamesWhileOpenKeepWhatEachDescriptorHas) {
    Put(image_, "old", "the old text");
    Put(image_, "draft", "draft ");
    MOUNT_OR_RETURN();
    int reader = open(InMount("old").c_str(), O_RDONLY);
    int writer = open(InMount("draft").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(reader, 0);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(write(writer, "one ", 4), 4);
    ASSERT_EQ(rename(InMount("draft").c_str(), InMount("moved").c_str()), 0) << strerror(errno);
    ASSERT_EQ(write(writer, "two", 3), 3);
    EXPECT_EQ(ReadFile(InMount("moved")), "draft one two");
    EXPECT_EQ(close(writer), 0);
    ASSERT_EQ(rename(InMount("moved").c_str(), InMount("old").c_str()), 0) << strerror(errno);
    char back[32] = {};
    EXPECT_EQ(pread(reader, back, sizeof back, 0), 12);
    EXPECT_STREQ(back, "the old text");
    EXPECT_EQ(ReadFile(InMount("old")), "draft one two");
    EXPECT_EQ(close(reader), 0);
    Unmount("fusermount3");
    EXPECT_EQ(RunTool({"ls", image_}).out, "old\n");
    EXPECT_EQ(GetFromImage("old"), "draft one two");
    EXPECT_THAT(ImageProblems(), IsEmpty());
}

// A reader and writers in other processes share a file: the reader sees
// every write, truncation and append at once, keeps the file when it is
// deleted, and the disk has the last bytes once they are closed.
TEST_F(MountTest, AReaderSeesWhatWritersInOtherProcessesDoAtOnce) {
    std::string model = Pattern(3000, 1);
    Put(image_, "shared", model);
    MOUNT_OR_RETURN();
    int reader = open(InMount("shared").c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    auto readerSees = [&]() {
        std::string back(200000, '\0');
        ssize_t n = pread(reader, back.data(), back.size(), 0);
        back.resize(n < 0 ? 0 : size_t(n));
        EXPECT_EQ(lseek(reader, 0, SEEK_END), off_t(back.size()));
        return back;
    };
    EXPECT_EQ(readerSees(), model);
    struct Step {
        const char* what;
        const char* command;
        std::function<void()> apply;  // the same change to the model
    };
    const Step steps[] = {
        {"an overwrite in place", "printf XYZ | dd of=mnt/shared bs=1 seek=100 conv=notrunc 2>/dev/null",
         [&] { model.replace(100, 3, "XYZ"); }},
        {"an append", "printf tail >> mnt/shared", [&] { model += "tail"; }},
        {"a truncation by name", "truncate -s 700 mnt/shared", [&] { model.resize(700); }},
        {"a rewrite from the start", "printf new > mnt/shared", [&] { model = "new"; }},
        {"a growth past the end", "truncate -s 600 mnt/shared", [&] { model.resize(600, '\0'); }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        Shell done = Run(step.command);
        ASSERT_EQ(done.status, 0) << done.output;
        step.apply();
        EXPECT_EQ(readerSees(), model);
        EXPECT_EQ(ReadFile(InMount("shared")), model);
    }
    // A writer in this process beside the reader, through ftruncate too.
    int writer = open(InMount("shared").c_str(), O_RDWR);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(pwrite(writer, "abc", 3, 10), 3);
    ASSERT_EQ(ftruncate(writer, 300), 0) << strerror(errno);
    model.replace(10, 3, "abc");
    model.resize(300);
    EXPECT_EQ(readerSees(), model);
    ASSERT_EQ(fsync(writer), 0) << strerror(errno);
    EXPECT_EQ(testkit::ReadFile(Bytes(ReadFile(image_)), "shared"), Bytes(model));
    EXPECT_EQ(close(writer), 0);
    // Deleted, the name goes at once; the reader keeps what it had, and a
    // new file of the name is another file.
    ASSERT_EQ(unlink(InMount("shared").c_str()), 0) << strerror(errno);
    EXPECT_EQ(Run("ls -1U mnt").output, "");
    ASSERT_EQ(WriteWhole(InMount("shared"), "another"), 0);
    EXPECT_EQ(readerSees(), model);
    EXPECT_EQ(close(reader), 0);
    Unmount("fusermount3");
    EXPECT_EQ(GetFromImage("shared"), "another");
    EXPECT_TRUE(Exited(RunTool({"check", image_}), 0));
    EXPECT_THAT(ImageProblems(), IsEmpty());
}

// A file whose name the handler reads as an earlier file's is read from
// the image; a writer beside its reader is seen by the reader at once too.
TEST_F(MountTest, AReaderOfAFileTheHandlersNameDoesNotReachSeesItsWriter) {
    testkit::ImageBuilder disk(testkit::BlankImage("twins"));
    disk.AddFile("twin", std::string("first"));
    disk.AddFile("TWIN", std::string("second"));
    WriteFile(image_, std::string(disk.image().begin(), disk.image().end()));
    MOUNT_OR_RETURN();
    int reader = open(InMount("TWIN").c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    auto readerSees = [&]() {
        char back[64];
        ssize_t n = pread(reader, back, sizeof back, 0);
        return std::string(back, size_t(std::max<ssize_t>(n, 0)));
    };
    EXPECT_EQ(readerSees(), "second");
    ASSERT_EQ(truncate(InMount("TWIN").c_str(), 3), 0);
    EXPECT_EQ(readerSees(), "sec");
    ASSERT_EQ(truncate(InMount("TWIN").c_str(), 6), 0);
    EXPECT_EQ(readerSees(), std::string("sec\0\0\0", 6));
    int writer = open(InMount("TWIN").c_str(), O_RDWR);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(pwrite(writer, "SECOND!", 7, 0), 7);
    EXPECT_EQ(readerSees(), "SECOND!");
    EXPECT_EQ(close(writer), 0);
    EXPECT_EQ(readerSees(), "SECOND!");
    EXPECT_EQ(close(reader), 0);
    EXPECT_EQ(ReadFile(InMount("twin")), "first");
    // Deleted while a reader has its copy, it lives on for the reader.
    reader = open(InMount("TWIN").c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(unlink(InMount("TWIN").c_str()), 0) << strerror(errno);
    EXPECT_EQ(readerSees(), "SECOND!");
    EXPECT_EQ(close(reader), 0);
    Unmount("fusermount3");
    EXPECT_EQ(RunTool({"ls", image_}).out, "twin\n");
    EXPECT_THAT(ImageProblems(), IsEmpty());
}

// A file open for writing replaced by a rename from a name the handler
// does not write: the new file has none of the replaced one's bytes, then
// or after the writer's close.
TEST_F(MountTest, AnOpenFileReplacedFromAnAwkwardNameLeavesTheNewFileItsOwn) {
    MOUNT_OR_RETURN();
    ASSERT_EQ(WriteWhole(InMount("#c7#c1#cd#c5"), "replaced"), 0);
    ASSERT_EQ(WriteWhole(InMount("#c4#c5#cd#cf#d3"), "renamed"), 0);
    int writer = open(InMount("#c7#c1#cd#c5").c_str(), O_RDWR);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(pwrite(writer, "WRITTEN", 7, 0), 7);
    ASSERT_EQ(rename(InMount("#c4#c5#cd#cf#d3").c_str(), InMount("#c7#c1#cd#c5").c_str()), 0) << strerror(errno);
    EXPECT_EQ(ReadFile(InMount("#c7#c1#cd#c5")), "renamed");
    ASSERT_EQ(pwrite(writer, "MORE", 4, 0), 4);
    EXPECT_EQ(close(writer), 0);
    EXPECT_EQ(ReadFile(InMount("#c7#c1#cd#c5")), "renamed");
    Unmount("fusermount3");
    EXPECT_EQ(RunTool({"ls", image_}).out, "#c7#c1#cd#c5\n");
    EXPECT_EQ(GetFromImage("#c7#c1#cd#c5"), "renamed");
    EXPECT_THAT(ImageProblems(), IsEmpty());
}

// Files open for writing at once are given no more room together than the
// disk has: what one writer took, the other is refused (ENOSPC) at its
// write, not lost at its close, nor to a new file, and df shows the room
// as taken.
TEST_F(MountTest, WritersOfSeveralFilesShareTheRoomTheDiskHas) {
    Put(image_, "filler", Pattern(600 * 254, 1));  // 64 blocks stay free
    MOUNT_OR_RETURN();
    int first = open(InMount("first").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int second = open(InMount("second").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    // Each new file holds a block of its own: 62 are left to share.
    const std::string a = Pattern(40 * 254, 2);
    ASSERT_EQ(write(first, a.data(), a.size()), ssize_t(a.size()));
    struct statvfs space;
    ASSERT_EQ(statvfs(mnt_.c_str(), &space), 0);
    EXPECT_EQ(space.f_bfree, 23u);
    const std::string b = Pattern(30 * 254, 3);
    EXPECT_EQ(write(second, b.data(), b.size()), ssize_t(24 * 254));
    errno = 0;
    EXPECT_EQ(write(second, b.data(), b.size()), -1);
    EXPECT_EQ(errno, ENOSPC);
    // A new file would take a block the writes above were given.
    errno = 0;
    EXPECT_EQ(open(InMount("third").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(close(first), 0);
    EXPECT_EQ(close(second), 0);
    ASSERT_EQ(statvfs(mnt_.c_str(), &space), 0);
    EXPECT_EQ(space.f_bfree, 0u);
    Unmount("fusermount3");
    EXPECT_EQ(GetFromImage("first"), a);
    EXPECT_EQ(GetFromImage("second"), b.substr(0, 24 * 254));
    EXPECT_THAT(ImageProblems(), IsEmpty());
}

// A mount ended while a program still has a file open for writing (a
// SIGINT) writes the file's bytes before it ends.
TEST_F(MountTest, AFileStillOpenWhenTheMountEndsIsWritten) {
    MOUNT_OR_RETURN();
    const std::string data = Pattern(4000, 9);
    int fd = open(InMount("open").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));
    Unmount("SIGINT");
    close(fd);
    Run("fusermount3 -u -z mnt");
    EXPECT_EQ(GetFromImage("open"), data);
    EXPECT_THAT(ImageProblems(), IsEmpty());
}

// The README's rsync command, a first time and again after a file changed
// and one was added, with names up to the disk's 16 characters: rsync
// writes each file in place, reading it beside its own write.
TEST_F(MountTest, RsyncInPlaceSyncsAFolderAgainAndAgain) {
    if (Run("command -v rsync").status != 0) GTEST_SKIP() << "rsync is not installed";
    const std::vector<std::pair<std::string, std::string>> first = {
        {"short", Pattern(500, 1)},
        {"ninechars", Pattern(3000, 2)},
        {"exactly16chars..", Pattern(9000, 3)},
        {"twelve.chars", ""},
    };
    ASSERT_EQ(mkdir(Path("src").c_str(), 0755), 0);
    for (const auto& [name, data] : first) WriteFile(Path("src/" + name), data);
    MOUNT_OR_RETURN();
    Shell sync = Run("rsync -a --inplace src/ mnt/");
    ASSERT_EQ(sync.status, 0) << sync.output;
    for (const auto& [name, data] : first) EXPECT_EQ(ReadFile(InMount(name)), data) << name;
    // Changed in the middle and shorter, grown, and a new file.
    std::string changed = Pattern(9000, 3).substr(0, 6000);
    changed.replace(1000, 5, "EDIT!");
    WriteFile(Path("src/exactly16chars.."), changed);
    WriteFile(Path("src/ninechars"), Pattern(3000, 2) + "more");
    WriteFile(Path("src/added.seq"), "a new one");
    sync = Run("rsync -a --inplace src/ mnt/");
    ASSERT_EQ(sync.status, 0) << sync.output;
    // Without --inplace a long name fails loudly, and leaves nothing.
    ASSERT_EQ(mkdir(Path("more").c_str(), 0755), 0);
    WriteFile(Path("more/longername"), "not copied");
    Shell plain = Run("rsync -a more/ mnt/");
    EXPECT_EQ(plain.status, 23) << plain.output;
    EXPECT_THAT(plain.output, HasSubstr("File name too long"));
    Unmount("fusermount3");
    EXPECT_EQ(GetFromImage("short"), Pattern(500, 1));
    EXPECT_EQ(GetFromImage("ninechars"), Pattern(3000, 2) + "more");
    EXPECT_EQ(GetFromImage("exactly16chars.."), changed);
    EXPECT_EQ(GetFromImage("twelve.chars"), "");
    EXPECT_EQ(GetFromImage("added.seq"), "a new one");
    // rsync sends in name order; the second run keeps each file's slot.
    EXPECT_EQ(RunTool({"ls", image_}).out, "exactly16chars..\nninechars\nshort\ntwelve.chars\nadded.seq\n");
    EXPECT_THAT(RunTool({"ls", "-l", image_}).out, HasSubstr("SEQ  -  -     1       9  added.seq\n"));
    EXPECT_TRUE(Exited(RunTool({"check", image_}), 0));
    EXPECT_THAT(ImageProblems(), IsEmpty());
}

TEST_F(MountTest, RefusalsReachCallersAsTheirErrno) {
    Put(image_, "busy", "in use");
    Put(image_, "other", "x");
    MOUNT_OR_RETURN();
    struct Case {
        const char* what;
        std::function<int()> call;  // -1 with errno on failure
        int expected;
    };
    const Case cases[] = {
        {"a subfolder", [&] { return mkdir(InMount("sub").c_str(), 0755); }, EPERM},
        {"a missing name", [&] { return open(InMount("none").c_str(), O_RDONLY); }, ENOENT},
        {"a name over 16 characters", [&] { return open(InMount("seventeen-chars-x").c_str(), O_CREAT | O_WRONLY, 0644); }, ENAMETOOLONG},
        {"a name the disk gives back changed", [&] { return open(InMount("a*b").c_str(), O_CREAT | O_WRONLY, 0644); }, EINVAL},
        {"a colon, after which the handler would take the name", [&] { return open(InMount("x:other").c_str(), O_CREAT | O_WRONLY, 0644); }, EINVAL},
        {"deleting the raw image", [&] { return unlink(InMount("$d64").c_str()); }, EPERM},
        {"writing the listing", [&] { return open(InMount("$").c_str(), O_WRONLY); }, EACCES},
        {"renaming over the raw image", [&] { return rename(InMount("other").c_str(), InMount("$d64").c_str()); }, EPERM},
        {"a length no disk holds", [&] { return truncate(InMount("other").c_str(), 200000); }, EFBIG},
        {"a folder path below a file", [&] { return open(InMount("other/x").c_str(), O_RDONLY); }, ENOTDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        errno = 0;
        int result = c.call();
        if (result >= 0 && c.expected != 0) close(result);
        EXPECT_EQ(result, -1);
        EXPECT_EQ(errno, c.expected) << strerror(errno);
    }
    // Nothing of it changed the disk.
    EXPECT_EQ(Run("ls -1U mnt").output, "busy\nother\n");
    Unmount("fusermount3");

    MOUNT_OR_RETURN({"--read-only"});
    EXPECT_EQ(WriteWhole(InMount("new"), "x"), EROFS);
    EXPECT_EQ(unlink(InMount("other").c_str()), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(ReadFile(InMount("busy")), "in use");
    Unmount("fusermount3");
    EXPECT_EQ(RunTool({"ls", image_}).out, "busy\nother\n");
}

// The folder shows every name in its exact form, as ls does, and each
// name reaches its own file: two files the handler reads as one name
// ("____", "twin"), names of dots, and a later file of the very same bytes.
TEST_F(MountTest, NamesAreShownAndTakenInTheirExactForm) {
    testkit::ImageBuilder disk(testkit::BlankImage("names"));
    disk.AddFile("a*b", std::string("star"));                // the star shows as a middle dot
    disk.AddFile("\xC7\xC1\xCD\xC5", std::string("game"));  // shifted GAME and DEMO: both "____"
    disk.AddFile("\xC4\xC5\xCD\xCF", std::string("demo"));  //   to the handler
    disk.AddFile(".", std::string("dot"));
    disk.AddFile("..", std::string("dotdot"));
    disk.AddFile("twin", std::string("first"));  // "twin" and "TWIN": one name to the handler
    disk.AddFile("TWIN", std::string("second"));
    disk.AddFile("twin", std::string("third"));  // the very bytes of the first
    WriteFile(image_, std::string(disk.image().begin(), disk.image().end()));
    const std::string shown = "a\xC2\xB7" "b\n#c7#c1#cd#c5\n#c4#c5#cd#cf\n#2e\n#2e.\ntwin\nTWIN\ntwin~2\n";
    EXPECT_EQ(RunTool({"ls", image_}).out, shown);
    MOUNT_OR_RETURN();
    EXPECT_EQ(Run("ls -1UA mnt").output, shown);
    const std::map<std::string, std::string> data = {
        {"a\xC2\xB7" "b", "star"}, {"#c7#c1#cd#c5", "game"}, {"#C4#C5#CD#CF", "demo"}, {"#2e", "dot"},
        {"#2e.", "dotdot"},        {"twin", "first"},        {"TWIN", "second"},        {"twin~2", "third"}};
    for (const auto& [name, text] : data) EXPECT_EQ(ReadFile(InMount(name)), text) << name;
    // Every one of them can be written, even those the handler's names do
    // not reach.
    ASSERT_EQ(WriteWhole(InMount("#c4#c5#cd#cf"), "DEMO"), 0);
    ASSERT_EQ(WriteWhole(InMount("twin~2"), "THIRD"), 0);
    ASSERT_EQ(Run("echo more >> mnt/TWIN").status, 0);
    struct stat st;
    ASSERT_EQ(stat(InMount("twin~2").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(Run("ls -1UA mnt").output, shown);
    // The lock bit too: chmod locks the file the name shows.
    ASSERT_EQ(chmod(InMount("twin~2").c_str(), 0444), 0) << strerror(errno);
    EXPECT_EQ(unlink(InMount("twin~2").c_str()), -1);
    EXPECT_EQ(errno, EPERM);
    // Names match regardless of case where no name has the very bytes.
    EXPECT_EQ(ReadFile(InMount("A\xC2\xB7" "B")), "star");
    // A character no byte shows as cannot become a disk name, nor can a
    // later file of a name that has none.
    EXPECT_EQ(WriteWhole(InMount("euro\xE2\x82\xAC"), "x"), EINVAL);
    EXPECT_EQ(WriteWhole(InMount("a\xC2\xB7" "b~2"), "x"), EINVAL);
    Unmount("fusermount3");
    EXPECT_EQ(RunTool({"ls", image_}).out, shown);
    EXPECT_EQ(GetFromImage("#c4#c5#cd#cf"), "DEMO");
    EXPECT_EQ(GetFromImage("#c7#c1#cd#c5"), "game");
    EXPECT_EQ(GetFromImage("twin~2"), "THIRD");
    EXPECT_EQ(GetFromImage("TWIN"), "secondmore\n");
    EXPECT_EQ(GetFromImage("twin"), "first");
    EXPECT_THAT(RunTool({"ls", "-l", image_}).out, HasSubstr("  7  PRG  <  -     1       5  twin~2\n"));
    EXPECT_THAT(ImageProblems(), IsEmpty());
}

// Every byte a name can hold names a file made through the mount: sixteen
// names of sixteen bytes each cover them all, and each is listed, read and
// renamed (its case changed) under the exact form ls shows.
TEST_F(MountTest, EveryByteCanNameAFileMadeThroughTheMount) {
    std::vector<std::string> names, renamed;
    for (int first = 0; first < 256; first += 16) {
        std::string bytes;
        for (int code = first; code < first + 16; ++code) {
            if (code != 0xA0) bytes += static_cast<char>(code);
        }
        names.push_back(cli::ExactName(bytes));
        // The letters 0x41-0x5A and 0x61-0x7A trade places: the same name
        // regardless of case, given new bytes.
        for (char& c : bytes) {
            unsigned char byte = static_cast<unsigned char>(c);
            if ((byte >= 0x41 && byte <= 0x5A) || (byte >= 0x61 && byte <= 0x7A)) c = static_cast<char>(byte ^ 0x20);
        }
        renamed.push_back(cli::ExactName(bytes));
    }
    auto lines = [](const std::vector<std::string>& list) {
        std::string text;
        for (const std::string& name : list) text += name + "\n";
        return text;
    };
    MOUNT_OR_RETURN();
    for (size_t i = 0; i < names.size(); ++i) {
        ASSERT_EQ(WriteWhole(InMount(names[i]), "file " + std::to_string(i)), 0) << names[i];
    }
    EXPECT_EQ(Run("ls -1U mnt").output, lines(names));
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(ReadFile(InMount(names[i])), "file " + std::to_string(i)) << names[i];
        EXPECT_EQ(rename(InMount(names[i]).c_str(), InMount(renamed[i]).c_str()), 0) << names[i] << ": " << strerror(errno);
    }
    EXPECT_EQ(Run("ls -1U mnt").output, lines(renamed));
    Unmount("fusermount3");
    EXPECT_EQ(RunTool({"ls", image_}).out, lines(renamed));
    for (size_t i = 0; i < renamed.size(); ++i) EXPECT_EQ(GetFromImage(renamed[i]), "file " + std::to_string(i));
    EXPECT_THAT(ImageProblems(), IsEmpty());
}

// Names the handler cannot make are made, renamed and deleted through the
// mount all the same, each reaching its own file. An editor's backup name
// ends in '~'; a '~' that a number follows numbers a later file, so such a
// new name is refused.
TEST_F(MountTest, AwkwardNamesAreMadeRenamedAndDeletedThroughTheMount) {
    struct Case {
        std::string name, renamed;
    };
    const std::vector<Case> cases = {
        {"#c7#c1#cd#c5", "#c7#c1#cd#c5#d3"},  // shifted letters, "____" to the handler
        {"#c4#c5#cd#cf", "#c4#c5#cd#cf#d3"},  // read as the same name as the first
        {"#c1#c2", "#d9#da"},                 // capitals as typed in lower-case mode
        {"ctl#0d#05", "ctl#93"},              // control bytes
        {"a#23b", "#23"},                     // '#'
        {"why#3f", "#3f#3f"},                 // '?'
        {"#2e", "#2e."},                      // "." and ".."
        {"notes~", "notes~~"},                // an editor's backup
        {"notes", "notes~2~"},                // a name of the handler's renamed to one it cannot make
        {"Mixed", "CASE"},                    // plain names, for comparison
    };
    MOUNT_OR_RETURN();
    std::string names, renamed;
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        ASSERT_EQ(WriteWhole(InMount(cases[i].name), "data " + std::to_string(i)), 0);
        names += cases[i].name + "\n";
        renamed += cases[i].renamed + "\n";
    }
    EXPECT_EQ(Run("ls -1U mnt").output, names);
    EXPECT_EQ(WriteWhole(InMount("notes~2"), "x"), EINVAL);  // the second "notes", which is not there
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(ReadFile(InMount(cases[i].name)), "data " + std::to_string(i));
        EXPECT_EQ(rename(InMount(cases[i].name).c_str(), InMount(cases[i].renamed).c_str()), 0) << strerror(errno);
    }
    EXPECT_EQ(Run("ls -1U mnt").output, renamed);
    Unmount("fusermount3");
    EXPECT_EQ(RunTool({"ls", image_}).out, renamed);
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(GetFromImage(cases[i].renamed), "data " + std::to_string(i));
    EXPECT_THAT(ImageProblems(), IsEmpty());

    MOUNT_OR_RETURN();
    for (size_t i = 0; i < cases.size(); i += 2) {
        EXPECT_EQ(unlink(InMount(cases[i].renamed).c_str()), 0) << cases[i].renamed << ": " << strerror(errno);
    }
    Unmount("fusermount3");
    std::string left;
    for (size_t i = 1; i < cases.size(); i += 2) left += cases[i].renamed + "\n";
    EXPECT_EQ(RunTool({"ls", image_}).out, left);
    EXPECT_THAT(ImageProblems(), IsEmpty());
}

// A file whose name the handler does not reach is written under a spare
// name for the write-back alone: while it is open the disk names it by its
// own bytes, so a mount killed then loses no name.
TEST_F(MountTest, AFileOpenUnderAnAwkwardNameKeepsItsOwnNameOnTheDiskMeanwhile) {
    testkit::ImageBuilder disk(testkit::BlankImage("twins"));
    disk.AddFile("twin", std::string("first"));
    disk.AddFile("TWIN", std::string("second"));
    disk.AddFile("twin", std::string("third"));
    WriteFile(image_, std::string(disk.image().begin(), disk.image().end()));
    MOUNT_OR_RETURN();
    int held = open(InMount("twin~2").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0) << strerror(errno);
    int made = open(InMount("#c1#c2").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(made, 0) << strerror(errno);
    int reader = open(InMount("twin~2").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0) << strerror(errno);
    ASSERT_EQ(pwrite(held, "THIRD", 5, 0), 5);
    ASSERT_EQ(pwrite(made, "new", 3, 0), 3);
    char seen[8] = {};
    EXPECT_EQ(pread(reader, seen, sizeof seen, 0), 5);
    EXPECT_EQ(std::string(seen), "THIRD");
    EXPECT_EQ(Run("ls -1U mnt").output, "twin\nTWIN\ntwin~2\n#c1#c2\n");
    // A write-back while the files stay open, then another write.
    ASSERT_EQ(fsync(held), 0) << strerror(errno);
    ASSERT_EQ(fsync(made), 0) << strerror(errno);
    EXPECT_EQ(Run("ls -1U mnt").output, "twin\nTWIN\ntwin~2\n#c1#c2\n");
    // Not written back (every close flushes, a forked child's too: no
    // command runs from here to the kill).
    ASSERT_EQ(pwrite(made, "NEW", 3, 0), 3);
    struct stat st;
    ASSERT_EQ(stat(InMount("#c1#c2").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 3);
    KillMount();
    close(held);
    close(made);
    close(reader);
    EXPECT_EQ(RunTool({"ls", image_}).out, "twin\nTWIN\ntwin~2\n#c1#c2\n");
    EXPECT_EQ(GetFromImage("twin~2"), "THIRD");
    EXPECT_EQ(GetFromImage("#c1#c2"), "new");
    EXPECT_THAT(ImageProblems(), IsEmpty());
}

// How editors save: the new text under another name, renamed over the old.
// With another file the handler reads as the same name, only the one
// renamed over is replaced.
TEST_F(MountTest, ARenameOverANameAnotherFileFoldsWithReplacesThatFileAlone) {
    testkit::ImageBuilder disk(testkit::BlankImage("twins"));
    disk.AddFile("twin", std::string("first"));
    disk.AddFile("TWIN", std::string("second"));
    WriteFile(image_, std::string(disk.image().begin(), disk.image().end()));
    MOUNT_OR_RETURN();
    for (const char* name : {"twin", "TWIN"}) {
        ASSERT_EQ(WriteWhole(InMount("saved"), std::string("edited ") + name), 0);
        ASSERT_EQ(rename(InMount("saved").c_str(), InMount(name).c_str()), 0) << name << ": " << strerror(errno);
    }
    EXPECT_EQ(Run("ls -1U mnt").output, "twin\nTWIN\n");
    EXPECT_EQ(ReadFile(InMount("twin")), "edited twin");
    EXPECT_EQ(ReadFile(InMount("TWIN")), "edited TWIN");
    Unmount("fusermount3");
    EXPECT_EQ(RunTool({"ls", image_}).out, "twin\nTWIN\n");
    EXPECT_THAT(ImageProblems(), IsEmpty());
}

// Editors and sed -i save through a rename over the old file: the file
// keeps its place in the directory (LOAD"*",8 still loads the same first
// file), in the directory block it was in or in another one, and the disk
// is sound after every way of saving.
TEST_F(MountTest, AFileReplacedThroughARenameKeepsItsPlaceInTheDirectory) {
    std::string names;
    for (int i = 0; i < 9; ++i) {
        Put(image_, 'f' + std::to_string(i), std::string("text ").append(std::to_string(i)) + "\n");
        names += 'f' + std::to_string(i) + "\n";
    }
    MOUNT_OR_RETURN();
    Shell sed = Run("sed -i s/text/TEXT/ mnt/f0 mnt/f4");
    ASSERT_EQ(sed.status, 0) << sed.output;
    EXPECT_EQ(Run("ls -1U mnt").output, names);
    // The new text lands in the tenth slot, in the second directory block,
    // then takes the first file's slot in the first block.
    ASSERT_EQ(WriteWhole(InMount("f0.tmp"), "saved\n"), 0);
    ASSERT_EQ(rename(InMount("f0.tmp").c_str(), InMount("f0").c_str()), 0) << strerror(errno);
    // A later file renamed over an earlier one, and an earlier over a later.
    ASSERT_EQ(rename(InMount("f8").c_str(), InMount("f2").c_str()), 0) << strerror(errno);
    ASSERT_EQ(rename(InMount("f1").c_str(), InMount("f7").c_str()), 0) << strerror(errno);
    EXPECT_EQ(Run("ls -1U mnt").output, "f0\nf2\nf3\nf4\nf5\nf6\nf7\n");
    Unmount("fusermount3");
    EXPECT_EQ(RunTool({"ls", image_}).out, "f0\nf2\nf3\nf4\nf5\nf6\nf7\n");
    EXPECT_EQ(GetFromImage("f0"), "saved\n");
    EXPECT_EQ(GetFromImage("f4"), "TEXT 4\n");
    EXPECT_EQ(GetFromImage("f2"), "text 8\n");
    EXPECT_EQ(GetFromImage("f7"), "text 1\n");
    EXPECT_THAT(ImageProblems(), IsEmpty());
    Result check = RunTool({"check", image_});
    EXPECT_TRUE(Exited(check, 0)) << check.out << check.err;
}

// A file renamed over one whose name the handler does not write: a kill or
// a power loss at any point of the writes leaves a file of that name on
// the disk, with the old bytes or the new.
TEST_F(MountTest, ARenameOverAnAwkwardNameNeverLeavesTheDiskWithoutIt) {
    const std::string old = Pattern(900, 21), fresh = Pattern(1500, 22);
    testkit::ImageBuilder disk(testkit::BlankImage("awkward"));
    disk.AddFile("\xC7\xC1", Bytes(Pattern(300, 23)));  // "__" to the handler, as is the next
    disk.AddFile("\xC4\xC5", Bytes(old));
    WriteFile(image_, std::string(disk.image().begin(), disk.image().end()));
    const std::vector<uint8_t> start = disk.image();
    WriteFile(Path("fresh"), fresh);
    MountLoggingWrites();
    if (HasFatalFailure() || IsSkipped()) return;
    Shell done = Run("cp fresh mnt/saved && mv mnt/saved mnt/#c4#c5");
    ASSERT_EQ(done.status, 0) << done.output;
    Unmount("fusermount3");
    EXPECT_EQ(RunTool({"ls", image_}).out, "#c7#c1\n#c4#c5\n");
    EXPECT_EQ(GetFromImage("#c4#c5"), fresh);

    ExpectEveryStateOfTheWriteLog(start, NameHoldsOneOf("\xC4\xC5", {old, fresh}));
}

// A file that no name of the handler's reaches is written back as a copy
// that then takes its name and slot: a kill or a power loss at any point
// of the writes leaves it under its own name, with its old bytes or its
// new.
TEST_F(MountTest, AWriteToAFileNoHandlerNameReachesNeverLeavesItNameless) {
    const std::string old = Pattern(700, 24), more = Pattern(1500, 22);
    testkit::ImageBuilder disk(testkit::BlankImage("awkward"));
    disk.AddFile("\xC7\xC1", Bytes(Pattern(300, 25)));  // "__" to the handler, as is the next
    disk.AddFile("\xC4\xC5", Bytes(old));
    disk.AddFile("last", Bytes(Pattern(400, 26)));
    WriteFile(image_, std::string(disk.image().begin(), disk.image().end()));
    const std::vector<uint8_t> start = disk.image();
    WriteFile(Path("more"), more);
    MountLoggingWrites();
    if (HasFatalFailure() || IsSkipped()) return;
    // A truncation by name back to the old bytes between.
    Shell done = Run("cat more >> mnt/#c4#c5 && perl -e \"truncate q(mnt/#c4#c5), 700 or die\" && cat more >> mnt/#c4#c5");
    ASSERT_EQ(done.status, 0) << done.output;
    Unmount("fusermount3");
    EXPECT_EQ(RunTool({"ls", image_}).out, "#c7#c1\n#c4#c5\nlast\n");
    EXPECT_EQ(GetFromImage("#c4#c5"), old + more);
    EXPECT_THAT(ImageProblems(), IsEmpty());

    ExpectEveryStateOfTheWriteLog(start, NameHoldsOneOf("\xC4\xC5", {old, old + more}));
}

// Editors that keep a backup rename the file to it and write the text
// anew under the name: the new file takes the old one's slot and the
// backup the new one's, so the first file stays first.
TEST_F(MountTest, AnEditorSavingThroughABackupKeepsTheFilesPlace) {
    struct Case {
        std::string how, command, listed;
    };
    const std::vector<Case> cases = {
        {"vim", "vim --clean -i NONE -es -c \"set backupskip=\" -c \"%s/text/TEXT/\" -c wq mnt/f0",
         "f0\nf1\nf2\n"},
        {"a kept backup", "mv mnt/f0 mnt/f0~ && printf \"TEXT 0\\n\" > mnt/f0", "f0\nf1\nf2\nf0~\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        if (c.how == "vim" && Run("command -v vim").status != 0) continue;
        unlink(image_.c_str());
        NewImage(image_);
        for (int i = 0; i < 3; ++i) Put(image_, 'f' + std::to_string(i), std::string("text ").append(std::to_string(i)) + "\n");
        MOUNT_OR_RETURN();
        Shell saved = Run(c.command);
        ASSERT_EQ(saved.status, 0) << saved.output;
        EXPECT_EQ(Run("ls -1U mnt").output, c.listed);
        Unmount("fusermount3");
        EXPECT_EQ(RunTool({"ls", image_}).out, c.listed);
        EXPECT_EQ(GetFromImage("f0"), "TEXT 0\n");
        Result check = RunTool({"check", image_});
        EXPECT_TRUE(Exited(check, 0)) << check.out << check.err;
    }
}

TEST_F(MountTest, ChmodOfTheOwnersWritePermissionLocksAndUnlocks) {
    std::string bytes = ReadFile(image_);
    testkit::ImageBuilder builder(Bytes(bytes));
    builder.AddFile("held", "HELD", 0xC1);  // SEQ, closed, locked
    builder.AddFile("free", "FREE", 0x83);  // USR, closed
    WriteFile(image_, std::string(builder.image().begin(), builder.image().end()));
    MOUNT_OR_RETURN();
    struct stat st;
    // Taking the write permission away locks; the kind stays.
    ASSERT_EQ(chmod(InMount("free").c_str(), 0444), 0) << strerror(errno);
    ASSERT_EQ(stat(InMount("free").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0200, 0u);
    EXPECT_EQ(unlink(InMount("free").c_str()), -1);
    EXPECT_EQ(errno, EPERM);
    // Giving it unlocks, and the file takes writes again.
    ASSERT_EQ(chmod(InMount("held").c_str(), 0644), 0) << strerror(errno);
    ASSERT_EQ(stat(InMount("held").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0200, 0200u);
    EXPECT_EQ(Run("echo changed > mnt/held").status, 0);
    // A mode that leaves the permission as it is changes nothing.
    EXPECT_EQ(chmod(InMount("held").c_str(), 0600), 0);
    Unmount("fusermount3");
    Result ls = RunTool({"ls", "-l", image_});
    EXPECT_THAT(ls.out, HasSubstr("SEQ  -  -     1       8  held\n"));
    EXPECT_THAT(ls.out, HasSubstr("USR  <  -     1       4  free\n"));
    EXPECT_EQ(GetFromImage("held"), "changed\n");
    EXPECT_TRUE(ImageProblems().empty());

    // Read-only, the bit cannot change.
    MOUNT_OR_RETURN({"--read-only"});
    EXPECT_EQ(chmod(InMount("free").c_str(), 0644), -1);
    EXPECT_EQ(errno, EROFS);
    Unmount("fusermount3");
    EXPECT_THAT(RunTool({"ls", "-l", image_}).out, HasSubstr("USR  <  -     1       4  free\n"));
}

TEST_F(MountTest, ModesOwnersAndDatesAreAcceptedSoCopyingToolsWork) {
    Put(image_, "kept", "kept data");
    WriteFile(Path("src.txt"), "copied with its attributes");
    ASSERT_EQ(Run("mkdir t && echo one > t/one && echo two > t/two && tar -cf a.tar -C t one two").status, 0);
    MOUNT_OR_RETURN();
    // The calls need only succeed: copying tools treat a refused mode, owner or date as an error.
    EXPECT_EQ(chmod(InMount("kept").c_str(), 0600), 0) << strerror(errno);
    EXPECT_EQ(chown(InMount("kept").c_str(), getuid() + 1, getgid() + 1), 0) << strerror(errno);
    EXPECT_EQ(utimensat(AT_FDCWD, InMount("kept").c_str(), nullptr, 0), 0) << strerror(errno);
    // Acceptance has a limit: a name that does not exist still gives ENOENT.
    EXPECT_EQ(chmod(InMount("missing").c_str(), 0600), -1);
    EXPECT_EQ(errno, ENOENT);
    // -a also copies mode, owner and times, so this takes the same calls through a real tool.
    Shell cp = Run("cp -a src.txt mnt/src.txt");
    EXPECT_EQ(cp.status, 0) << cp.output;
    Shell tar = Run("tar -xf a.tar -C mnt");
    EXPECT_EQ(tar.status, 0) << tar.output;
    if (Run("command -v rsync").status == 0) {
        ASSERT_EQ(Run("mkdir r && echo synced > r/synced").status, 0);
        // rsync writes under a temporary name, a dot, the name, another dot and six characters,
        // then renames it. For "synced" that makes 14, within the 16 a disk name may have.
        Shell rsync = Run("rsync -a r/ mnt/");
        EXPECT_EQ(rsync.status, 0) << rsync.output;
    }
    Unmount("fusermount3");
    EXPECT_EQ(GetFromImage("kept"), "kept data");
    EXPECT_EQ(GetFromImage("src.txt"), "copied with its attributes");
    EXPECT_EQ(GetFromImage("one"), "one\n");
    EXPECT_EQ(GetFromImage("two"), "two\n");
    if (Run("command -v rsync").status == 0) {
        EXPECT_EQ(GetFromImage("synced"), "synced\n");
    }
    EXPECT_TRUE(ImageProblems().empty());
}

TEST_F(MountTest, NewFilesTakeTheirKindFromTheirName) {
    MOUNT_OR_RETURN();
    ASSERT_EQ(WriteWhole(InMount("notes.seq"), "a line\n"), 0);
    ASSERT_EQ(WriteWhole(InMount("data.USR"), "raw"), 0);
    ASSERT_EQ(WriteWhole(InMount("prog"), "prg"), 0);
    EXPECT_EQ(ReadFile(InMount("notes.seq")), "a line\n");
    Unmount("fusermount3");
    EXPECT_EQ(RunTool({"ls", "-l", image_}).out,
              "  0  SEQ  -  -     1       7  notes.seq\n"
              "  1  USR  -  -     1       3  data.USR\n"
              "  2  PRG  -  -     1       3  prog\n");
}

TEST_F(MountTest, ReplacingAFileThroughARenameKeepsItsTypeAndALockedOneStays) {
    testkit::ImageBuilder disk(testkit::BlankImage("types"));
    disk.AddFile("notes", std::string("a line\n"), 0x81);   // SEQ
    disk.AddFile("locked", std::string("old\n"), 0xC3);     // USR, locked
    disk.AddFile("plain", std::string("plain\n"));          // PRG
    WriteFile(image_, std::string(disk.image().begin(), disk.image().end()));
    MOUNT_OR_RETURN();
    // sed -i writes a new file and renames it over the old one. The SEQ type found on "moved" at
    // the end shows that the replaced file's type was passed on to it.
    Shell sed = Run("sed -i s/line/LINE/ mnt/notes");
    EXPECT_EQ(sed.status, 0) << sed.output;
    ASSERT_EQ(WriteWhole(InMount("new"), "new\n"), 0);
    // Replacing a locked file would delete it: refused like its unlink.
    EXPECT_EQ(rename(InMount("new").c_str(), InMount("locked").c_str()), -1);
    EXPECT_EQ(errno, EPERM);
    // A file renamed to a new name keeps its own type; one written anew
    // under the old name is a PRG.
    ASSERT_EQ(rename(InMount("notes").c_str(), InMount("moved").c_str()), 0);
    ASSERT_EQ(WriteWhole(InMount("notes"), "again\n"), 0);
    EXPECT_EQ(ReadFile(InMount("locked")), "old\n");
    Unmount("fusermount3");
    Result ls = RunTool({"ls", "-l", image_});
    // The type went along with both renames, and the 7 bytes are the text as sed changed it.
    EXPECT_THAT(ls.out, HasSubstr("SEQ  -  -     1       7  moved\n"));
    EXPECT_THAT(ls.out, HasSubstr("USR  <  -     1       4  locked\n"));
    EXPECT_THAT(ls.out, HasSubstr("PRG  -  -     1       6  notes\n"));
    EXPECT_THAT(ls.out, HasSubstr("PRG  -  -     1       6  plain\n"));
    EXPECT_EQ(GetFromImage("moved"), "a LINE\n");
    EXPECT_TRUE(ImageProblems().empty());
}

// Another program puts a new image where the mounted one was (renamed
// over it): the mount notices at the next update and fails loudly. The
// fsync fails, nothing is written into the new file, later writes fail,
// and the tool exits 1 saying why.
TEST_F(MountTest, AnImageReplacedWhileMountedFailsLoudly) {
    MOUNT_OR_RETURN();
    EXPECT_EQ(WriteWhole(InMount("before"), Pattern(3000, 31)), 0);
    const std::vector<uint8_t> other = testkit::BlankImage("other");
    WriteFile(Path("other.d64"), std::string(other.begin(), other.end()));
    ASSERT_EQ(rename(Path("other.d64").c_str(), image_.c_str()), 0);
    // Whichever update comes first (the write-back's or the fsync) tells:
    // from then on the file cannot be made, written or synced.
    auto writeAndSync = [this](const std::string& name, const std::string& data) {
        int fd = open(InMount(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) return errno;
        int error = 0;
        if (write(fd, data.data(), data.size()) != ssize_t(data.size()) || fsync(fd) != 0) error = errno;
        close(fd);
        return error;
    };
    EXPECT_EQ(writeAndSync("after", Pattern(2000, 32)), EIO);
    EXPECT_EQ(writeAndSync("later", Pattern(500, 33)), EIO);
    Unmount("fusermount3", 1);
    EXPECT_THAT(ReadFile(Path("mount.err")), HasSubstr("replaced"));
    EXPECT_EQ(Bytes(ReadFile(image_)), other);
}

// Offsets of 4 GiB and more are refused (EFBIG) rather than taken modulo
// 2^32: a write at 2^32 + 5 must not land at byte 5 of the file, nor over
// the BAM through "$d64"; a read there finds nothing.
TEST_F(MountTest, OffsetsOf4GiBAndMoreAreRefused) {
    MOUNT_OR_RETURN();
    const std::string data = Pattern(600, 41);
    ASSERT_EQ(WriteWhole(InMount("file"), data), 0);
    const off_t far = (off_t(1) << 32) + 5;
    for (const char* name : {"file", "$d64"}) {
        SCOPED_TRACE(name);
        int fd = open(InMount(name).c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        errno = 0;
        EXPECT_EQ(pwrite(fd, "XXXX", 4, far), -1);
        EXPECT_EQ(errno, EFBIG);
        char got[4];
        EXPECT_EQ(pread(fd, got, sizeof got, far), 0);
        close(fd);
    }
    Unmount("fusermount3");
    EXPECT_EQ(GetFromImage("file"), data);
    EXPECT_THAT(ImageProblems(), IsEmpty());
}

// The image file runs out of room while mounted (an image with holes on a
// full file system): the writes it did not take are lost, so the fsync
// fails, every later change fails, and the tool exits 1 saying why,
// however many flushes came between.
TEST_F(MountTest, WritesTheImageDidNotTakeFailTheMountToTheEnd) {
    const std::string small = Path("small");
    SmallFileSystem room(small);
    if (!room.mounted()) GTEST_SKIP() << "tmpfs cannot be mounted here";
    image_ = small + "/disk.d64";
    ASSERT_TRUE(SparseBlankOnAFullFileSystem(image_, small + "/filler"));
    MOUNT_OR_RETURN();
    // The fsync comes even after a failed write: the flush it makes reports
    // the loss, and the end of the mount must still know of it.
    auto writeAndSync = [this](const std::string& name, const std::string& data) {
        int file = open(InMount(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (file < 0) return errno;
        int error = write(file, data.data(), data.size()) == ssize_t(data.size()) ? 0 : errno;
        if (fsync(file) != 0 && error == 0) error = errno;
        close(file);
        return error;
    };
    EXPECT_EQ(writeAndSync("lost", Pattern(3000, 51)), EIO);
    // Room again: the medium still takes nothing until it goes in again.
    ASSERT_EQ(unlink((small + "/filler").c_str()), 0);
    EXPECT_EQ(writeAndSync("later", Pattern(500, 52)), EIO);
    Unmount("fusermount3", 1);
    EXPECT_THAT(ReadFile(Path("mount.err")), HasSubstr("lost"));
}

// A file with a block that cannot be read is listed, with the size its
// block count gives; its reads fail (EIO) where its data cannot be had, so
// a copy of the folder fails instead of leaving it out.
TEST_F(MountTest, AFileWithAnUnreadableBlockIsListedAndItsReadsFail) {
    testkit::ImageBuilder disk(testkit::BlankImage("errors"));
    std::vector<testkit::BlockAddr> bad = disk.AddFile("bad", Pattern(600, 5));
    disk.AddFile("good", std::string("fine"));
    std::string errors(683, '\x01');
    errors[size_t(testkit::Ts2Offset(bad[1].track, bad[1].sector) / 256)] = '\x05';
    WriteFile(image_, std::string(disk.image().begin(), disk.image().end()) + errors);
    MOUNT_OR_RETURN();
    EXPECT_EQ(Run("ls -1UA mnt").output, "bad\ngood\n");
    struct stat st;
    ASSERT_EQ(stat(InMount("bad").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 3 * 254);
    int fd = open(InMount("bad").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char buffer[1024];
    EXPECT_EQ(pread(fd, buffer, sizeof buffer, 0), -1);
    EXPECT_EQ(errno, EIO);
    close(fd);
    Shell copy = Run("cp -a mnt copy");
    EXPECT_NE(copy.status, 0) << copy.output;
    EXPECT_EQ(ReadFile(Path("copy/good")), "fine");
    Unmount("fusermount3");
}

// A mount's writes replayed at every point a kill or a power loss can stop
// them: appends to a file the disk already lists, a file copied in and
// renamed over another, a file removed. Every state is safe, the files not
// touched keep their bytes, and each touched one holds its old bytes, its
// new ones, or (while it grows) a start of them.
TEST_F(MountTest, EveryPointOfAMountsWritesLeavesASoundDisk) {
    const std::string log = Pattern(2000, 10), appended = Pattern(9000, 11), fresh = Pattern(6000, 12);
    const std::string target = Pattern(900, 13);
    testkit::ImageBuilder disk(testkit::BlankImage("mounted"));
    std::vector<std::pair<std::string, std::string>> kept;
    for (int i = 0; i < 6; ++i) kept.push_back({"keep" + std::to_string(i), Pattern(500 + size_t(i) * 400, unsigned(i))});
    for (const auto& [name, data] : kept) disk.AddFile(name, Bytes(data));
    disk.AddFile("log", Bytes(log));
    disk.AddFile("target", Bytes(target));
    WriteFile(image_, std::string(disk.image().begin(), disk.image().end()));
    const std::vector<uint8_t> start = disk.image();
    WriteFile(Path("more"), appended.substr(0, 4500));
    WriteFile(Path("rest"), appended.substr(4500));
    WriteFile(Path("fresh"), fresh);
    MountLoggingWrites();
    if (HasFatalFailure() || IsSkipped()) return;
    // The pauses let the write-back put each change on the disk before the
    // next, so that the second append goes to a file the disk lists.
    Shell done = Run("cat more >> mnt/log && sleep 1.5 && cat rest >> mnt/log && cp fresh mnt/fresh && "
                     "mv mnt/fresh mnt/target && sleep 1.5 && rm mnt/keep5");
    ASSERT_EQ(done.status, 0) << done.output;
    Unmount("fusermount3");
    kept.pop_back();  // keep5 is removed

    auto startsWith = [](const std::string& text, const std::string& whole) {
        return text.size() <= whole.size() && whole.compare(0, text.size(), text) == 0;
    };
    replay::StateCheck check = [&](const std::vector<uint8_t>& image) -> std::string {
        std::string problem = replay::SafeWithFiles(image, kept);
        if (!problem.empty()) return problem;
        std::map<std::string, bool> seen;
        for (const testkit::DirEntryInfo& entry : testkit::ListDirectory(image)) {
            if (!entry.live || seen[entry.name]) continue;
            seen[entry.name] = true;
            std::vector<uint8_t> bytes = testkit::ReadChain(image, entry.first);
            std::string text(bytes.begin(), bytes.end());
            bool fine = entry.name.rfind("keep", 0) == 0 ||
                        (entry.name == "log" && text.size() >= log.size() && startsWith(text, log + appended)) ||
                        (entry.name == "target" && (text == target || text == fresh)) ||
                        (entry.name == "fresh" && startsWith(text, fresh));
            if (!fine) return "\"" + entry.name + "\" holds bytes it never had";
        }
        if (!seen["log"] || !seen["target"]) return "a file is gone";
        return "";
    };
    ExpectEveryStateOfTheWriteLog(start, check);
    EXPECT_EQ(GetFromImage("log"), log + appended);
    EXPECT_EQ(GetFromImage("target"), fresh);
}

}  // namespace
}  // namespace tooltest
