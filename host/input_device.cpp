// "input.device" unit 0: IND_WRITEEVENT takes a chain of input events; the
// hosted system has no input stream to feed, so it records their classes
// for tools and tests.
#include "host/input_device.h"

#include <mutex>

#include "host/device_base.h"
#include "platform/devices.h"

namespace host {

namespace {

constexpr const char* kInputDeviceName = "input.device";
// A chain longer than this is taken for a loop in the links.
constexpr long kMaxChain = 1024;

class InputDevice : public HostDevice {
public:
    InputDevice() : HostDevice(kInputDeviceName) {}

    BYTE Open(IORequest* request, ULONG unit, ULONG flags) override {
        if (request->io_Message.mn_Length < sizeof(IOStdReq)) return IOERR_BADLENGTH;
        if (unit != 0) return IOERR_OPENFAIL;
        request->io_Device = this;
        request->io_Unit = &unit_;
        request->io_Error = 0;
        return 0;
    }

    void Close(IORequest* request) override {}

    void BeginIO(IORequest* request) override {
        request->io_Error = request->io_Command == IND_WRITEEVENT ? WriteEvents(request) : BYTE(IOERR_NOCMD);
        CompleteRequest(request);
    }

    LONG Abort(IORequest* request) override { return -1; }  // nothing is ever kept

    std::vector<UBYTE> Classes() {
        std::lock_guard<std::mutex> guard(lock_);
        return classes_;
    }

    void Clear() {
        std::lock_guard<std::mutex> guard(lock_);
        classes_.clear();
    }

private:
    BYTE WriteEvents(IORequest* request) {
        auto* io = reinterpret_cast<IOStdReq*>(request);
        if (io->io_Length < sizeof(InputEvent)) return IOERR_BADLENGTH;
        if (!io->io_Data) return IOERR_BADADDRESS;
        std::vector<UBYTE> chain;
        for (auto* event = static_cast<InputEvent*>(io->io_Data); event; event = event->ie_NextEvent) {
            if (long(chain.size()) == kMaxChain) return IOERR_BADADDRESS;
            chain.push_back(event->ie_Class);
        }
        std::lock_guard<std::mutex> guard(lock_);
        classes_.insert(classes_.end(), chain.begin(), chain.end());
        io->io_Actual = io->io_Length;
        return 0;
    }

    Unit unit_{};
    std::mutex lock_;
    std::vector<UBYTE> classes_;
};

InputDevice& Input() {
    static auto* device = new InputDevice;  // outlives every user at exit
    return *device;
}

}  // namespace

std::vector<UBYTE> InputEventClasses() { return Input().Classes(); }
void ClearInputEvents() { Input().Clear(); }
void RegisterInputDevice() { RegisterDevice(kInputDeviceName, &Input()); }

}  // namespace host
