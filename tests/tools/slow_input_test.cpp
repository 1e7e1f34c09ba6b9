// The tool while it waits for a slow host file (a pipe, a FIFO, a person at
// the terminal): the handler's write-back goes on, and SIGINT or SIGTERM
// stop the command.
#include <gmock/gmock.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "tool_runner.h"

namespace tooltest {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

class SlowInputTest : public ToolTest {
protected:
    // Starts the tool with standard input from a pipe whose writing end
    // goes to *feed, standard error to the file errors.
    pid_t Start(const std::vector<std::string>& args, int* feed, const std::string& errors) {
        const char* tool = std::getenv("OMBREL_TOOL");
        if (tool == nullptr) return -1;
        int ends[2];
        if (pipe(ends) != 0) return -1;
        pid_t pid = fork();
        if (pid == 0) {
            dup2(ends[0], STDIN_FILENO);
            int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(err, STDERR_FILENO);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            close(ends[0]);
            close(ends[1]);
            std::vector<char*> argv = {const_cast<char*>(tool)};
            for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            execv(tool, argv.data());
            _exit(127);
        }
        close(ends[0]);
        *feed = ends[1];
        return pid;
    }

    // Whether the first directory entry (track 18, sector 1) has type
    // byte type, and for a file the name's first letter, on the image
    // within limit.
    bool FirstEntryBecomes(uint8_t type, char letter, std::chrono::seconds limit) {
        const size_t entry = 0x16600 + 2;
        const auto deadline = Clock::now() + limit;
        for (;;) {
            std::string disk = ReadFile(image_);
            if (disk.size() > entry + 3 && uint8_t(disk[entry]) == type && (type == 0 || disk[entry + 3] == letter))
                return true;
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // The FIFO's writing end, once the tool has opened it to read.
    int OpenFifoForWriting(const std::string& fifo) { return open(fifo.c_str(), O_WRONLY); }

    // Starts `shell IMAGE` on a terminal of its own; its pid (-1 when it
    // could not start), *master the terminal's other end.
    pid_t StartShellOnTerminal(int* master) {
        const char* tool = std::getenv("OMBREL_TOOL");
        if (tool == nullptr) return -1;
        pid_t pid = forkpty(master, nullptr, nullptr, nullptr);
        if (pid == 0) {
            execl(tool, tool, "shell", image_.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        return pid;
    }

    // Reads what the terminal shows into *shown until text appears at or
    // after from, the shell ends or the time is up; whether text appeared.
    static bool ShowUntil(int master, std::string* shown, const std::string& text, size_t from) {
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < deadline) {
            if (shown->find(text, from) != std::string::npos) return true;
            pollfd fd{master, POLLIN, 0};
            if (poll(&fd, 1, 20) > 0) {
                char buffer[512];
                ssize_t got = read(master, buffer, sizeof buffer);
                if (got <= 0) return false;
                shown->append(buffer, size_t(got));
            }
        }
        return false;
    }
};

// Waits for pid at most limit; its exit status, or -1 (and it is killed)
// when it did not end normally in time.
int AwaitExit(pid_t pid, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads the FIFO's reading end until its writer closes it.
void Drain(int fifo) {
    for (;;) {
        pollfd fd{fifo, POLLIN, 0};
        if (poll(&fd, 1, 10000) <= 0) return;
        char buffer[65536];
        if (read(fifo, buffer, sizeof buffer) <= 0) return;
    }
}

// A piped shell inside a command that waits for a slow reader, or waiting
// for the rest of a line, still has what the earlier lines did written
// back to the image: a SIGKILL then loses none of it. The change here is
// an rm; "big" is more than the FIFO holds, so that get waits for its
// reader.
TEST_F(SlowInputTest, APipedShellWritesBackWhileItWaits) {
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
    const std::string get = "get --force big " + Path("fifo") + "\n";
    for (bool restOfALine : {false, true}) {
        SCOPED_TRACE(restOfALine ? "the rest of a line comes late" : "a command waits for its output's reader");
        image_ = Path(restOfALine ? "late-line.d64" : "slow-reader.d64");
        NewImage(image_);
        Put(image_, "x", "removed");
        Put(image_, "big", Pattern(100000, 1));
        int fifo = open(Path("fifo").c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(fifo, 0);
        int feed = -1;
        pid_t pid = Start({"shell", image_}, &feed, Path("errors"));
        ASSERT_GT(pid, 0);
        const std::string script = restOfALine ? get + "rm x\n" : "rm x\n" + get;
        ASSERT_EQ(write(feed, script.data(), script.size()), ssize_t(script.size()));
        if (restOfALine) {
            // Once get writes, the script is read; a line begins before get
            // ends, and the rm after get is the last line read whole.
            pollfd writing{fifo, POLLIN, 0};
            ASSERT_EQ(poll(&writing, 1, 10000), 1);
            ASSERT_EQ(write(feed, "l", 1), 1);
            Drain(fifo);
        }
        EXPECT_TRUE(FirstEntryBecomes(0x00, 0, std::chrono::seconds(10))) << "the rm did not reach the image";
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        close(fifo);
        close(feed);
        EXPECT_EQ(RunTool({"ls", image_}).out, "big\n");
        EXPECT_TRUE(Exited(RunTool({"check", image_}), 0));
    }
}

// A shell kept busy by lines that come as fast as it reads them never
// waits for one, yet what an earlier line did reaches the image within
// about a second: a SIGKILL after that loses none of it. The lines after
// the put are empty ones, which send the handler nothing.
TEST_F(SlowInputTest, AShellThatNeverWaitsStillWritesBackWithinAboutASecond) {
    WriteFile(Path("a.prg"), Pattern(3000, 3));
    int feed = -1;
    pid_t pid = Start({"shell", image_}, &feed, Path("errors"));
    ASSERT_GT(pid, 0);
    ASSERT_EQ(fcntl(feed, F_SETFL, O_NONBLOCK), 0);
    void (*oldPipe)(int) = signal(SIGPIPE, SIG_IGN);
    const std::string put = "put " + Path("a.prg") + "\n";
    ASSERT_EQ(write(feed, put.data(), put.size()), ssize_t(put.size()));
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        const std::string lines(65536, '\n');
        while (!stop) {
            pollfd room{feed, POLLOUT, 0};
            if (poll(&room, 1, 100) > 0 && write(feed, lines.data(), lines.size()) < 0 && errno != EAGAIN) return;
        }
    });
    EXPECT_TRUE(FirstEntryBecomes(0x82, 'A', std::chrono::seconds(10))) << "the put did not reach the image";
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    stop = true;
    feeder.join();
    close(feed);
    signal(SIGPIPE, oldPipe);
    EXPECT_EQ(RunTool({"ls", image_}).out, "a\n");
    EXPECT_TRUE(Exited(RunTool({"check", image_}), 0));
}

// A trace instance of the kernel's tracing file system, mounted for a
// test: its trace_pipe is a regular file whose reads wait for events, as a
// FIFO's do. Needs root; pipe() is "" where it cannot be made.
class TracePipe {
public:
    explicit TracePipe(const std::string& mnt) : mnt_(mnt) {
        if (geteuid() != 0 || mkdir(mnt_.c_str(), 0755) != 0) return;
        if (mount("nodev", mnt_.c_str(), "tracefs", 0, nullptr) != 0) return;
        mounted_ = true;
        instance_ = mnt_ + "/instances/ombrel-test-" + std::to_string(getpid());
        if (mkdir(instance_.c_str(), 0755) != 0) instance_.clear();
    }
    ~TracePipe() {
        if (!instance_.empty()) rmdir(instance_.c_str());
        if (mounted_) umount2(mnt_.c_str(), MNT_DETACH);
    }
    TracePipe(const TracePipe&) = delete;
    TracePipe& operator=(const TracePipe&) = delete;
    std::string pipe() const { return instance_.empty() ? "" : instance_ + "/trace_pipe"; }

private:
    std::string mnt_;
    bool mounted_ = false;
    std::string instance_;  // the instance's folder, "" when there is none
};

// A regular file can wait too: a piped shell whose put waits for the
// events of a trace pipe still writes back the put before it.
TEST_F(SlowInputTest, APutWaitingForARegularFileThatWaitsStillLetsTheShellWriteBack) {
    TracePipe trace(Path("tracing"));
    if (trace.pipe().empty()) GTEST_SKIP() << "no trace instance can be made here (root, tracefs)";
    struct stat st;
    ASSERT_EQ(stat(trace.pipe().c_str(), &st), 0);
    ASSERT_TRUE(S_ISREG(st.st_mode));
    WriteFile(Path("a.prg"), Pattern(3000, 3));
    int feed = -1;
    pid_t pid = Start({"shell", image_}, &feed, Path("errors"));
    ASSERT_GT(pid, 0);
    const std::string script = "put " + Path("a.prg") + "\nput " + trace.pipe() + " y\n";
    ASSERT_EQ(write(feed, script.data(), script.size()), ssize_t(script.size()));
    EXPECT_TRUE(FirstEntryBecomes(0x82, 'A', std::chrono::seconds(10))) << "the put did not reach the image";
    kill(pid, SIGINT);
    EXPECT_EQ(AwaitExit(pid, std::chrono::seconds(10)), 128 + SIGINT);
    close(feed);
    EXPECT_EQ(RunTool({"ls", image_}).out, "a\n");
    EXPECT_TRUE(Exited(RunTool({"check", image_}), 0));
}

// SIGINT or SIGTERM while put reads a slow source stop it: it says so,
// exits with 128 plus the signal's number and leaves the disk as it was,
// a file the put was to replace byte for byte, which it says too.
TEST_F(SlowInputTest, ASignalStopsAPutWaitingForItsSource) {
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
    const std::string old = Pattern(3000, 7);
    for (auto [signal, replacing] : {std::pair{SIGINT, false}, {SIGTERM, false}, {SIGINT, true}, {SIGTERM, true}}) {
        SCOPED_TRACE(std::to_string(signal) + (replacing ? ", replacing a file" : ", a new file"));
        if (replacing) Put(image_, "slow", old);
        const std::string before = ReadFile(image_);
        int feed = -1;
        pid_t pid = Start({"put", image_, Path("fifo"), "slow"}, &feed, Path("errors"));
        ASSERT_GT(pid, 0);
        int fifo = OpenFifoForWriting(Path("fifo"));
        ASSERT_GE(fifo, 0);
        ASSERT_EQ(write(fifo, "the first part", 14), 14);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it read that, if it does
        kill(pid, signal);
        EXPECT_EQ(AwaitExit(pid, std::chrono::seconds(10)), 128 + signal) << "the put went on after the signal";
        close(fifo);
        close(feed);
        EXPECT_THAT(ReadFile(Path("errors")), HasSubstr("interrupted before anything was written"));
        EXPECT_THAT(ReadFile(Path("errors")), HasSubstr("as they were"));
        EXPECT_TRUE(ReadFile(image_) == before) << "the disk changed";
        if (replacing) {
            EXPECT_EQ(RunTool({"get", image_, "slow", "-"}).out, old);
        }
    }
}

// Ctrl-C at the interactive shell's prompt cancels the line and the shell
// goes on.
TEST_F(SlowInputTest, CtrlCAtTheShellsPromptCancelsTheLine) {
    Put(image_, "kept", "k");
    int master = -1;
    pid_t pid = StartShellOnTerminal(&master);
    ASSERT_GT(pid, 0);
    std::string shown;
    auto showUntil = [&](const std::string& text, size_t from) { return ShowUntil(master, &shown, text, from); };
    ASSERT_TRUE(showUntil("ombrel> ", 0)) << shown;
    size_t typed = shown.size();
    ASSERT_EQ(write(master, "rm ke\x03", 6), 6);  // half a line, then the terminal's Ctrl-C
    EXPECT_TRUE(showUntil("ombrel> ", typed)) << "no prompt after Ctrl-C:\n" << shown;
    typed = shown.size();
    ASSERT_EQ(write(master, "ls\nquit\n", 8), 8);
    EXPECT_TRUE(showUntil("kept", typed)) << shown;
    int status = AwaitExit(pid, std::chrono::seconds(10));
    close(master);
    EXPECT_EQ(status, 0) << shown;
    EXPECT_EQ(RunTool({"ls", image_}).out, "kept\n");
}

// The interactive shell has what a line did on the image before it prompts
// for the next: a SIGKILL at the prompt (or a terminal closed) loses none.
TEST_F(SlowInputTest, AnInteractiveShellWritesBackBeforeItPrompts) {
    WriteFile(Path("a.prg"), Pattern(3000, 4));
    int master = -1;
    pid_t pid = StartShellOnTerminal(&master);
    ASSERT_GT(pid, 0);
    std::string shown;
    ASSERT_TRUE(ShowUntil(master, &shown, "ombrel> ", 0)) << shown;
    const size_t typed = shown.size();
    const std::string put = "put " + Path("a.prg") + "\n";
    ASSERT_EQ(write(master, put.data(), put.size()), ssize_t(put.size()));
    EXPECT_TRUE(ShowUntil(master, &shown, "ombrel> ", typed)) << shown;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(master);
    EXPECT_EQ(RunTool({"ls", image_}).out, "a\n");
    EXPECT_TRUE(Exited(RunTool({"check", image_}), 0));
}

}  // namespace
}  // namespace tooltest
