/*
 * Runs the program named by OMBREL_TOOL as a child process and hands back its output and exit
 * status. RunTool is the centre: the fixture's NewImage and Put go through it and fail the test
 * unless the status is 0. SetUp makes a new temporary folder with a disk image in it, and TearDown
 * deletes the folder. The remaining helpers read, write and list files, build input bytes, and set
 * up small or full file systems for tests of failing writes.
 */
#include "tool_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/d64_image.h"

namespace tooltest {

namespace {

// A hung tool must not hang the suite; this is a guard, not a speed check.
constexpr int kHangGuardSeconds = 120;

std::string ToolPath() {
    const char* path = std::getenv("OMBREL_TOOL");
    return path != nullptr ? path : "";
}

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

// Feeds `input` and drains both outputs in one poll loop. Writing all the input first could
// deadlock: the tool would block on a full output pipe while the test blocked on a full input
// pipe.
Result RunTool(const std::vector<std::string>& args, const std::string& input,
               const std::string& cwd) {
    Result result;
    std::string tool = ToolPath();
    if (tool.empty()) {
        ADD_FAILURE() << "OMBREL_TOOL is not set";
        return result;
    }
    // A tool that exits before reading its input closes the pipe under us;
    // the write below then fails with EPIPE instead of killing the test.
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) {
        ADD_FAILURE() << "pipe failed";
        return result;
    }
    pid_t pid = fork();
    if (pid == 0) {
        // An ignored signal stays ignored across exec, so the default is restored for the tool.
        signal(SIGPIPE, SIG_DFL);
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        // If the child kept its copy of in[1], its standard input would never reach end of file.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(tool.c_str()));
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(tool.c_str(), argv.data());
        // _exit skips the exit handlers and stdio buffers copied from the test process.
        _exit(127);
    }
    // read reports end of file only once no write end is open, so the parent has to drop its own
    // copies.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    SetNonBlocking(in[1]);
    size_t sent = 0;
    if (input.empty()) {
        close(in[1]);
        in[1] = -1;
    }
    int openOutputs = 2;
    time_t deadline = time(nullptr) + kHangGuardSeconds;
    while (openOutputs > 0 && time(nullptr) < deadline) {
        // A closed output is -1 here; poll skips negative descriptors and leaves their revents 0.
        pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
        int count = in[1] >= 0 ? 3 : 2;
        // The one-second timeout lets the loop check the deadline even when the tool is silent.
        if (poll(fds, count, 1000) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buffer[65536];
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
            } else if (n == 0) {
                close(fds[i].fd);
                (i == 0 ? out[0] : err[0]) = -1;
                --openOutputs;
            }
        }
        if (count == 3 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = write(in[1], input.data() + sent, input.size() - sent);
            if (n > 0) sent += static_cast<size_t>(n);
            // After an error such as EPIPE the rest of the input is dropped by counting it as
            // sent, which closes the pipe below.
            if (n < 0 && errno != EAGAIN) sent = input.size();
            if (sent == input.size()) {
                close(in[1]);
                in[1] = -1;
            }
        }
    }
    if (openOutputs > 0) {
        ADD_FAILURE() << "the tool did not finish; killed";
        kill(pid, SIGKILL);
    }
    for (int fd : {in[1], out[0], err[0]}) {
        if (fd >= 0) close(fd);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A tool ended by a signal gives -1, which no real exit status (0 to 255) equals.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

void WriteFile(const std::string& path, const std::string& data) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(data.data(), static_cast<std::streamsize>(data.size()));
}

bool FileExists(const std::string& path) {
    std::error_code error;
    // symlink_status does not follow links, so a dangling link counts as existing.
    return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

std::vector<std::string> ListFolder(const std::string& path) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path)) {
        names.push_back(entry.path().filename().string());
    }
    // directory_iterator promises no order; sorting makes the result comparable.
    std::sort(names.begin(), names.end());
    return names;
}

// Gives three 254-byte blocks (signature, info, index) and then `data`, which therefore starts at
// byte 762. Each record takes two index bytes, so at most 127 records fit.
std::string GeosExchangeForm(const std::vector<std::pair<uint8_t, uint8_t>>& records, const std::string& data,
                             uint8_t blocks) {
    std::string signature(254, '\0');
    signature[0] = '\x83';  // USR, closed
    const std::string name = "GEOAPP";
    for (size_t i = 0; i < 16; ++i) signature[3 + i] = i < name.size() ? name[i] : '\xA0';
    signature[21] = 1;  // VLIR
    signature[22] = 6;  // an application
    signature[28] = char(blocks);
    const std::string text = "PRG formatted GEOS file V1.0";
    signature.replace(30, text.size(), text);
    std::string info(254, '\0');
    info[0] = 3;
    info[1] = 21;
    info[2] = '\xBF';
    std::string index(254, '\0');
    for (size_t i = 0; i < records.size(); ++i) {
        index[2 * i] = char(records[i].first);
        index[2 * i + 1] = char(records[i].second);
    }
    return signature + info + index + data;
}

// The same seed gives the same bytes, and a shorter result is a prefix of a longer one. Bytes come
// from bits 16 to 23 because the lowest bits of such a generator repeat quickly. Seed 0 starts
// from state 1, steps to 0x41C67EA6 and gives 0xC6 first.
std::string Pattern(size_t length, unsigned seed) {
    std::string data(length, '\0');
    uint32_t state = seed * 2654435761u + 1;
    for (char& c : data) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 16);
    }
    return data;
}

void ToolTest::SetUp() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ombrel-tool-XXXXXX").string();
    // mkdtemp overwrites the X's in place, so it needs a writable, null-terminated copy.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    ASSERT_NE(mkdtemp(name.data()), nullptr);
    dir_ = name.data();
    image_ = Path("disk.d64");
    NewImage(image_);
}

void ToolTest::TearDown() {
    // With an error code, remove_all reports failure there instead of throwing.
    std::error_code error;
    std::filesystem::remove_all(dir_, error);
}

void ToolTest::NewImage(const std::string& image, const std::string& name) {
    Result made = RunTool({"new", image, name});
    ASSERT_TRUE(Exited(made, 0));
}

void ToolTest::Put(const std::string& image, const std::string& name, const std::string& data) {
    Result put = RunTool({"put", image, "-", name}, data);
    ASSERT_TRUE(Exited(put, 0)) << "putting " << name;
}

::testing::AssertionResult Exited(const Result& result, int status) {
    if (result.status == status) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "exit status " << result.status << ", expected "
                                         << status << "\nstdout: " << result.out
                                         << "\nstderr: " << result.err;
}

SmallFileSystem::SmallFileSystem(const std::string& dir) : dir_(dir) {
    // Mounting needs root, and mkdir fails on an existing path, so nothing is ever mounted over a
    // folder already there. If any step fails, mounted_ is false and the destructor does nothing.
    mounted_ = geteuid() == 0 && mkdir(dir.c_str(), 0755) == 0 &&
               mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") == 0;
}

SmallFileSystem::~SmallFileSystem() {
    // MNT_DETACH detaches the mount even while files on it are still open.
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
}

// Leaves an image of full length whose unwritten sectors have no space behind them, then fills the
// file system, so a later write into such a hole runs out of space. True only if the filler
// stopped with ENOSPC.
bool SparseBlankOnAFullFileSystem(const std::string& image, const std::string& filler) {
    const std::vector<uint8_t> blank = testkit::BlankImage("sparse");
    int fd = open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    // The 17 tracks before track 18 have 21 sectors each: 17 * 21 = 357, so the offset is 91392.
    const off_t header = 357 * 256;  // 18/0 and 18/1
    bool made = ftruncate(fd, off_t(blank.size())) == 0 && pwrite(fd, blank.data() + header, 512, header) == 512;
    close(fd);
    int fill = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!made || fill < 0) return false;
    const std::string chunk(4096, 'f');
    while (write(fill, chunk.data(), chunk.size()) > 0) {
    }
    // errno is read before close, which could change it.
    bool full = errno == ENOSPC;
    close(fill);
    return full;
}

}  // namespace tooltest
