// Named objects of an instance that another program made first: the frame
// section at another size or as another kind of object, the capture turn's
// section as another kind, and its wake events as sections. A connect refuses
// what it cannot use, with a line, and serves over what it can.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <thread>
#include <vector>

#include "connected_instance.h"

using namespace device_testing;
using testing_support::InstallDir;
using testing_support::unique_instance_name;

namespace {

struct Squat {
    const char* what;
    std::string suffix;  // after the instance name
    enum Kind { section, event } kind;
    DWORD bytes;
    bool connects;
};

const Squat kSquats[] = {
    {"a smaller frame section", "", Squat::section, 4096, false},
    {"an event of the frame section's name", "", Squat::event, 0, false},
    {"a larger frame section", "", Squat::section, 8u << 20, true},
    {"an event of the turn's name", ".vesperline-capture-turn-2", Squat::event, 0, false},
    {"sections of the wake events' names", ".vesperline-capture-turn-2.wake.", Squat::section, 4096, true},
};

std::string lines;
void __cdecl keep_line(void*, int32_t, const char* line) { lines += std::string(line) + "\n"; }

}  // namespace

TEST(Squatter, AConnectRefusesWhatItCannotUseWithALineAndServesOverTheRest) {
    vexa_route_lines(VEXA_LINES_CALLBACK, keep_line, nullptr);
    for (const Squat& squat : kSquats) {
        SCOPED_TRACE(squat.what);
        lines.clear();
        const std::string name = unique_instance_name("squat");
        InstallDir install;
        install.add_instance(0, name);
        FakeEmulator::instance().serve(name, Script());
        std::vector<HANDLE> squatted;
        const int copies = squat.suffix.find(".wake.") != std::string::npos ? 64 : 1;
        for (int i = 0; i < copies; ++i) {
            const std::string object = name + squat.suffix + (copies > 1 ? std::to_string(i) : "");
            squatted.push_back(squat.kind == Squat::event
                                   ? CreateEventA(nullptr, TRUE, FALSE, object.c_str())
                                   : CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                                        squat.bytes, object.c_str()));
        }
        const int32_t handle = vexa_connect(install.path().c_str(), 0);
        EXPECT_EQ(handle > 0, squat.connects) << lines;
        if (handle > 0) {
            // Two threads at once, so that a turn is handed over.
            std::atomic<int> wrong{0};
            auto work = [&] {
                std::vector<uint8_t> pixels(kSectionSize);
                for (int i = 0; i < 20; ++i) {
                    int32_t width = 0, height = 0;
                    if (vexa_capture_display(handle, 0, kSectionSize, &width, &height, pixels.data()) !=
                            RESULT_OK ||
                        width != 540 || height != 960)
                        ++wrong;
                }
            };
            std::thread other(work);
            work();
            other.join();
            EXPECT_EQ(wrong.load(), 0) << lines;
            vexa_disconnect(handle);
        } else {
            EXPECT_NE(lines.find(" err"), std::string::npos) << lines;
        }
        for (HANDLE h : squatted) CloseHandle(h);
    }
    vexa_route_lines(VEXA_LINES_STANDARD, nullptr, nullptr);
}
