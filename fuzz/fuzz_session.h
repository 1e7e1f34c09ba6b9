// A handler process on drive 0 for one fuzz input, and the DOS client that
// talks to it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/client.h"
#include "host/mount.h"

namespace fuzzing {

class HandlerSession {
public:
    // Puts the image into drive 0 (faults and counters cleared) and starts a
    // handler on it; Fail()s when either is refused. beforeStart runs between
    // the two (to arm faults that the start-up itself should meet); options
    // go to the mount, and a refused start is then no failure when
    // mayFailToStart.
    explicit HandlerSession(const std::vector<uint8_t>& image, std::function<void()> beforeStart = {},
                            host::MountOptions options = {}, bool mayFailToStart = false);
    ~HandlerSession();
    HandlerSession(const HandlerSession&) = delete;
    HandlerSession& operator=(const HandlerSession&) = delete;

    bool running() const { return client_ != nullptr; }
    // res2 of a start-up that failed.
    SIPTR startError() const { return mount_ ? mount_->StartRes2() : 0; }
    host::DosClient& dos() { return *client_; }
    // Returns once the handler has served every signal it had before.
    void Sync();
    // Lets the write-back delay pass and waits until it has run.
    void WriteBack();
    // Returns once every block of the disk has been read, as the handler
    // does in the background while idle (a bound only guards a hang).
    void AwaitIdleLoad();
    // Takes the disk out and puts image in; returns once the handler has
    // followed both changes.
    void SwapDisk(const std::vector<uint8_t>& image);
    // Shuts the handler down and leaves the drive as it is.
    void Stop();

private:
    LONG DiskType();
    std::unique_ptr<host::Mount> mount_;
    std::unique_ptr<host::DosClient> client_;
};

// Every byte a whole read of the file gives, at most limit bytes (more
// counts as a failure of the walk); *error gets res2 of a failed step.
std::vector<uint8_t> ReadAll(host::DosClient& dos, const std::string& name, size_t limit, SIPTR* error);

}  // namespace fuzzing
