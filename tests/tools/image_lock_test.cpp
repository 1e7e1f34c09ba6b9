// One writer per image and durable results: commands beside each other on
// one image, an image another program holds, and what reaches stable
// storage before a command exits.
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>

#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>

#include "tests/support/d64_image.h"
#include "tool_runner.h"

namespace tooltest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using ImageLockTest = ToolTest;

// Steps on by one character after each match, so overlapping matches count too: "aa" is found
// twice in "aaa". An empty part would match at every position, giving the text's length plus one.
int Count(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The test process holding the image as another program would.
class Holder {
public:
    // A flock belongs to the open file description, not to the process. Close-on-exec keeps a tool
    // started from this test from inheriting the descriptor, which would hold the lock on after
    // Release. LOCK_NB makes a lock that cannot be had an immediate test failure instead of a
    // hang.
    Holder(const std::string& path, int how) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        EXPECT_GE(fd_, 0);
        EXPECT_EQ(flock(fd_, how | LOCK_NB), 0);
    }
    ~Holder() { Release(); }
    // Closing the only descriptor drops the lock. Setting fd_ to -1 lets the destructor run after
    // an explicit Release without closing a number that may by then belong to another file.
    void Release() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

#if defined(__x86_64__)
// Makes every fsync and fdatasync of this process and what it executes
// fail with EIO, as storage that cannot write would.
bool RefuseFsyncs() {
    // Jump counts are the instructions skipped. Another architecture falls through to the first
    // ALLOW, since call numbers mean something only for the architecture checked. A match on fsync
    // skips 2, past the fdatasync test and the second ALLOW, and lands on the EIO return; a match
    // on fdatasync skips 1 to the same place.
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fsync, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fdatasync, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
    };
    struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // Without no_new_privs the kernel refuses a filter from an unprivileged process. Both settings
    // outlive execv, which is how they reach the tool.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}
#endif

// Runs the tool on storage that refuses every fsync; its exit status and
// standard error.
Result RunOnFailingStorage(const std::vector<std::string>& args, const std::string& errors) {
    Result result;
    const char* tool = std::getenv("OMBREL_TOOL");
    if (tool == nullptr) return result;
    pid_t pid = fork();
    if (pid == 0) {
        int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
#if defined(__x86_64__)
        // Called in the child only, so the test process can still sync its own files. Status 126
        // differs from the 1 the caller expects, so a filter that could not be installed cannot
        // pass for a tool that noticed the failing storage.
        if (!RefuseFsyncs()) _exit(126);
#endif
        std::vector<char*> argv = {const_cast<char*>(tool)};
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(tool, argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A tool killed by a signal gives -1, which no exit status can equal.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.err = ReadFile(errors);
    return result;
}

TEST_F(ImageLockTest, TwelveParallelPutsEachLandOrSayWhy) {
    constexpr int kPuts = 12;
    std::vector<std::string> data(kPuts);
    // Sized before the threads start: each thread writes its own element only, so the vector needs
    // no mutex as long as it does not grow.
    std::vector<Result> results(kPuts);
    std::vector<std::thread> threads;
    for (int i = 0; i < kPuts; ++i) {
        // Lengths run from 2000 bytes for file 0 to 9700 for file 11, so a file holding another
        // put's data cannot compare equal.
        data[i] = Pattern(2000 + 700 * size_t(i), unsigned(i));
        WriteFile(Path("src" + std::to_string(i)), data[i]);
    }
    for (int i = 0; i < kPuts; ++i) {
        // The index is captured by value because the loop goes on changing it while the threads
        // run. The rest is captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, i] {
            results[i] = RunTool({"put", image_, Path("src" + std::to_string(i)), "file" + std::to_string(i)});
        });
    }
    for (std::thread& thread : threads) thread.join();
    int landed = 0;
    for (int i = 0; i < kPuts; ++i) {
        SCOPED_TRACE(i);
        if (results[i].status == 0) {
            ++landed;
            Result got = RunTool({"get", image_, "file" + std::to_string(i), "-"});
            ASSERT_TRUE(Exited(got, 0));
            EXPECT_TRUE(got.out == data[i]) << "file" << i << " exited 0 but is not on the disk as sent";
        } else {
            // How many puts get their turn before their wait runs out depends on the machine, so a
            // refusal is accepted, but only with this status and reason.
            EXPECT_EQ(results[i].status, 1);
            EXPECT_THAT(results[i].err, HasSubstr("is in use"));
        }
    }
    // Without this the test would pass if every put were refused.
    EXPECT_GT(landed, 0);
    EXPECT_TRUE(Exited(RunTool({"check", image_}), 0));
}

// Each command meets an image another program holds: it fails at once with
// --wait=0, after the wait otherwise, naming the holder; the image is left
// as it was.
TEST_F(ImageLockTest, AnImageInUseIsRefusedNamingItsHolder) {
    Put(image_, "kept", Pattern(900, 3));
    WriteFile(Path("src"), "new data");
    NewImage(Path("other.d64"), "other");
    const std::string before = ReadFile(image_);
    // The lock is taken by this very process through Holder, so its own pid is the one the tool
    // has to name.
    const std::string holder = "in use by process " + std::to_string(getpid());
    struct Case {
        std::vector<std::string> args;
        std::string input;
    };
    const std::vector<Case> cases = {
        {{"ls", "--wait=0", image_}, ""},
        {{"put", "--wait=0", image_, Path("src"), "x"}, ""},
        {{"format", "--wait=0", image_, "wiped"}, ""},
        {{"new", "--force", "--wait=0", image_, "fresh"}, ""},
        {{"shell", "--wait=0", image_}, "ls\n"},
        {{"shell", Path("other.d64")}, "insert --wait=0 " + image_ + "\n"},
    };
    // Taken only after the setup has written the image and the copy in before was read. flock is
    // advisory, so ReadFile can still read the image while it is held.
    Holder held(image_, LOCK_EX);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.input);
        auto start = std::chrono::steady_clock::now();
        Result result = RunTool(c.args, c.input, dir_);
        EXPECT_TRUE(Exited(result, 1));
        EXPECT_THAT(result.err, HasSubstr(holder));
        EXPECT_THAT(result.err, Not(HasSubstr("waiting")));
        // Three seconds leave room for starting the tool but are less than the default wait of 5
        // s, so a command that ignored --wait=0 would be caught.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
        EXPECT_TRUE(ReadFile(image_) == before);
    }

    auto start = std::chrono::steady_clock::now();
    Result waited = RunTool({"rm", "--wait=1", image_, "kept"});
    EXPECT_TRUE(Exited(waited, 1));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    // Counted rather than searched for, so that a notice repeated at each new attempt fails the
    // test.
    EXPECT_EQ(Count(waited.err, "waiting up to 1 s"), 1) << waited.err;
    EXPECT_THAT(waited.err, HasSubstr(holder));
    EXPECT_THAT(waited.err, HasSubstr("(waited 1 s)"));
    EXPECT_TRUE(ReadFile(image_) == before);
}

TEST_F(ImageLockTest, ACommandWaitsForTheHolderToFinish) {
    Holder held(image_, LOCK_EX);
    // Half a second is well within the default wait of 5 s, so the put should find the image held
    // at first and get it later.
    std::thread release([&held] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        held.Release();
    });
    WriteFile(Path("src"), "after the wait");
    Result put = RunTool({"put", image_, Path("src"), "late"});
    // Joined before anything else, since the thread uses held, which must not be destroyed under
    // it.
    release.join();
    EXPECT_TRUE(Exited(put, 0));
    EXPECT_EQ(Count(put.err, "waiting up to 5 s"), 1) << put.err;
    EXPECT_EQ(RunTool({"get", image_, "late", "-"}).out, "after the wait");
}

// Starts the tool in the background, standard error to the file errors.
pid_t StartTool(const std::vector<std::string>& args, const std::string& errors) {
    const char* tool = std::getenv("OMBREL_TOOL");
    if (tool == nullptr) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        std::vector<char*> argv = {const_cast<char*>(tool)};
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(tool, argv.data());
        _exit(127);
    }
    return pid;
}

// Waits for pid to exit, at most `limit`; its exit status, or -1 after
// killing it when it did not end in time.
int AwaitExit(pid_t pid, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    // With WNOHANG, waitpid returns 0 as long as the child runs; any other result ends the loop.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // SIGKILL cannot be caught, so this blocking wait ends soon and leaves no zombie
            // behind.
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Ctrl-C gives up a long wait for an image in use at once, as it ends any
// other command; the image is left as it was.
TEST_F(ImageLockTest, CtrlCEndsTheWaitForAnImageInUse) {
    WriteFile(Path("src"), "never written");
    const std::string before = ReadFile(image_);
    const std::vector<std::vector<std::string>> commands = {
        {"put", "--wait=60", image_, Path("src"), "x"},
        {"new", "--force", "--wait=60", image_, "fresh"},
    };
    Holder held(image_, LOCK_EX);
    for (const auto& args : commands) {
        SCOPED_TRACE(args[0]);
        // One file for each command: the child truncates it only after the fork, so with a shared
        // file the loop below could find the previous command's notice and send the signal too
        // early.
        std::string errors = Path("errors-" + args[0]);
        pid_t pid = StartTool(args, errors);
        ASSERT_GT(pid, 0);
        auto start = std::chrono::steady_clock::now();
        // The signal must arrive during the wait, not while the tool is starting, so its notice is
        // awaited first. The 20 s limit keeps a tool that never prints it from hanging the test.
        while (ReadFile(errors).find("waiting up to") == std::string::npos &&
               std::chrono::steady_clock::now() - start < std::chrono::seconds(20))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        kill(pid, SIGINT);
        // 128 + 2 = 130 as an exit status means the tool ended by itself; AwaitExit gives -1 for
        // one killed by the signal. The 10 s limit is far below the 60 s wait, so running out of
        // time cannot look like giving up.
        EXPECT_EQ(AwaitExit(pid, std::chrono::seconds(10)), 128 + SIGINT) << "the wait went on after Ctrl-C";
        EXPECT_THAT(ReadFile(errors), HasSubstr("interrupted"));
        EXPECT_TRUE(ReadFile(image_) == before);
    }
}

// Readers share an image; a writer waits for them.
TEST_F(ImageLockTest, ReadOnlyUsersShareTheImage) {
    Put(image_, "kept", "shared");
    Holder reader(image_, LOCK_SH);
    // Were the reader to ask for an exclusive lock, the shared one held here would keep it out and
    // the output would not match.
    EXPECT_EQ(RunTool({"get", "--read-only", image_, "kept", "-"}).out, "shared");
    WriteFile(Path("src"), "x");
    Result put = RunTool({"put", "--wait=0", image_, Path("src"), "x"});
    EXPECT_TRUE(Exited(put, 1));
    EXPECT_THAT(put.err, HasSubstr("is in use"));
}

TEST_F(ImageLockTest, AFailingFsyncFailsTheCommand) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "the fsync filter is written for x86-64";
#endif
    // The setup runs in the test process, which has no filter, so only the commands below meet
    // failing syncs.
    Put(image_, "kept", Pattern(900, 4));
    WriteFile(Path("src"), Pattern(3000, 5));
    const std::vector<std::vector<std::string>> commands = {
        {"put", image_, Path("src"), "more"},
        {"rm", image_, "kept"},
        {"label", image_, "renamed"},
        {"new", Path("fresh.d64"), "fresh"},
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(args[0]);
        Result result = RunOnFailingStorage(args, Path("errors"));
        EXPECT_EQ(result.status, 1) << result.err;
        // This is the system's text for EIO, the error the filter returns, so the command failed
        // for the intended reason.
        EXPECT_THAT(result.err, HasSubstr("Input/output error"));
    }
    EXPECT_FALSE(FileExists(Path("fresh.d64"))) << "a new image that is not durable was put in place";
}

// Under strace: every file the tool wrote is flushed after its last write
// and before the tool exits.
TEST_F(ImageLockTest, EveryWritingCommandFlushesTheImageBeforeItExits) {
    if (std::system("command -v strace >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
    Put(image_, "one", Pattern(2000, 6));
    Put(image_, "two", Pattern(700, 7));
    WriteFile(Path("src"), Pattern(3000, 8));
    WriteFile(Path("whole.d64"), ReadFile(image_));
    testkit::ImageBuilder leaky(testkit::BlankImage("leaky"));
    // Marks a block as used without adding a file to it, to give validate something to write; a
    // command that writes nothing fails the check for an empty map below.
    leaky.MarkUsed(20, 5);
    WriteFile(Path("leaky.d64"), std::string(leaky.image().begin(), leaky.image().end()));
    const char* tool = std::getenv("OMBREL_TOOL");
    ASSERT_NE(tool, nullptr);
    // The order matters, as the commands share one image: rm and mv free the names "one" and "two"
    // before import brings in the copy that holds them, and format comes after the commands that
    // need files.
    const std::vector<std::vector<std::string>> commands = {
        {"put", image_, Path("src"), "three"}, {"rm", image_, "one"},     {"mv", image_, "two", "deux"},
        {"label", image_, "renamed"},          {"compact", image_},       {"import", image_, Path("whole.d64")},
        {"validate", Path("leaky.d64")},                {"format", "--force", image_, "wiped"}, {"new", Path("fresh.d64"), "fresh"},
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(args[0]);
        std::string trace = Path("trace");
        // The leak checker of a sanitizer build cannot work under ptrace.
        std::string line = "ASAN_OPTIONS=detect_leaks=0 strace -f -y -qq "
                           "-e trace=write,pwrite64,pwritev,pwritev2,fsync,fdatasync -o " +
                           trace + " " + tool;
        // Single quotes keep the shell from splitting an argument, so none of the arguments may
        // contain one.
        for (const std::string& arg : args) line += " '" + arg + "'";
        // strace exits with the status of the program it ran, so 0 also says that the command
        // itself succeeded.
        ASSERT_EQ(std::system((line + " >/dev/null 2>&1").c_str()), 0) << line;
        // For each file of the test's folder: was its last write followed by
        // a successful fsync?
        std::map<std::string, bool> durable;
        std::istringstream lines(ReadFile(trace));
        std::string text;
        while (std::getline(lines, text)) {
            size_t open = text.find("(");
            size_t path = text.find("<" + dir_ + "/");
            if (open == std::string::npos || path == std::string::npos) continue;
            // In pwrite64(3</dir/a.d64>, the '<' is at 10 and the '>' at 21, so the 10 characters
            // from 11 on are taken: /dir/a.d64.
            std::string file = text.substr(path + 1, text.find('>', path) - path - 1);
            std::string call = text.substr(0, open);
            // Searched for rather than compared, because -f can put a process number before the
            // call's name; "sync" matches both fsync and fdatasync.
            if (call.find("sync") != std::string::npos) {
                if (text.find("= 0") != std::string::npos) durable[file] = true;
            } else {
                durable[file] = false;
            }
        }
        // The loop below checks nothing when the map is empty, so a trace without any matching
        // write has to fail here.
        EXPECT_FALSE(durable.empty()) << "nothing was written";
        for (const auto& [file, synced] : durable) EXPECT_TRUE(synced) << file << " not flushed after its last write";
    }
}

}  // namespace
}  // namespace tooltest
