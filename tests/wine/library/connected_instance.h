// A fake emulator instance served in this process and connected through the
// exports, for the capture, display-lookup, input and stress tests.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fake_emulator.h"
#include "gate.h"
#include "ndr_bytes.h"
#include "support.h"
#include "vesperline.h"

namespace device_testing {

using testing_support::NdrBytes;
using vesperline::fake::FakeEmulator;
using vesperline::fake::Request;
using vesperline::fake::Script;

constexpr int32_t kSectionSize = 540 * 960 * 4;

// Runs `work` with both standard streams sent to NUL, so that the lines of a
// connect stay out of what a child case is checked for.
template <class Work>
auto with_streams_silenced(Work work) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE), err = GetStdHandle(STD_ERROR_HANDLE);
    HANDLE nul = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
    SetStdHandle(STD_OUTPUT_HANDLE, nul);
    SetStdHandle(STD_ERROR_HANDLE, nul);
    auto result = work();
    SetStdHandle(STD_OUTPUT_HANDLE, out);
    SetStdHandle(STD_ERROR_HANDLE, err);
    CloseHandle(nul);
    return result;
}

// One instance in an install directory of its own, served with `script` and
// connected; the requests of each connect itself are forgotten. One process
// listens at no more than 63 endpoints and none can be withdrawn, so a test
// that needs several connections reconnects one instance.
class ConnectedInstance {
public:
    explicit ConnectedInstance(const std::string& tag, const Script& script = Script(), bool shell = true)
        : name(testing_support::unique_instance_name(tag)) {
        install_.add_instance(0, name);
        FakeEmulator::instance().serve(name, script, true, shell);
        connect();
    }
    ~ConnectedInstance() {
        if (connected_) with_streams_silenced([&] { return vexa_disconnect(handle), 0; });
    }
    ConnectedInstance(const ConnectedInstance&) = delete;
    ConnectedInstance& operator=(const ConnectedInstance&) = delete;

    // A new connection, with the geometry and rotation that the renderer
    // answers now.
    void connect() {
        handle = with_streams_silenced([&] { return vexa_connect(install_.path().c_str(), 0); });
        connected_ = true;
        FakeEmulator::instance().clear_requests(name);
    }
    void disconnect() {
        vexa_disconnect(handle);
        connected_ = false;
    }
    template <class Change>
    void update(Change change) {
        FakeEmulator::instance().update(name, change);
    }
    // Every request since the connect (or the last take), forgotten once taken.
    std::vector<Request> take_requests() {
        std::vector<Request> requests = FakeEmulator::instance().requests(name);
        FakeEmulator::instance().clear_requests(name);
        return requests;
    }
    uint32_t frames_drawn() const { return FakeEmulator::instance().frames_drawn(name); }
    const std::wstring& install_path() const { return install_.path(); }

    const std::string name;
    int32_t handle = 0;

private:
    testing_support::InstallDir install_;
    bool connected_ = true;
};

inline std::function<bool(const Request&)> every_call() {
    return [](const Request&) { return true; };
}

// An instance connected while its gate is open, whose services then hold
// back the calls that `hold` picks: an emulator that hangs.
struct HeldInstance {
    HeldInstance(const std::string& tag, Script script,
                 std::function<bool(const Request&)> hold = every_call())
        : device(tag, with_observer(std::move(script), gate, std::move(hold))) {
        gate.close();
    }
    static Script with_observer(Script script, testing_support::Gate& gate,
                                std::function<bool(const Request&)> hold) {
        script.observer = gate.observer(std::move(hold));
        return script;
    }
    testing_support::Gate gate;  // made before the instance, gone after it
    ConnectedInstance device;
};

// A search of vexa_find_image for the width x height template at `pixels`
// (in `format`) in `where`, its matches those that score threshold or more.
inline vexa_search template_search(const void* pixels, int32_t width, int32_t height, int32_t format,
                                   const vexa_region& where, double threshold) {
    vexa_search search{};
    search.size = sizeof search;
    search.region = where;
    search.image.width = width;
    search.image.height = height;
    search.image.format = format;
    search.image.pixels = pixels;
    search.threshold = threshold;
    return search;
}

// The one input command line that shell_send_input carries.
inline std::vector<uint8_t> send_input_stub(std::string_view line) { return NdrBytes().counted_array(line); }

}  // namespace device_testing
