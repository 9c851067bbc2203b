#include "instance/stamp.h"

#include <string>
#include <string_view>

#include "connection/timed_call.h"
#include "instance/stamp_text.h"
#include "platform/os.h"
#include "platform/print.h"
#include "rpc/transport.h"

namespace vesperline {

namespace {

constexpr std::string_view kUsageReport = "Tapwerk|vesperline";

struct ReportCall {
    static constexpr Interface kService = Interface::shell;
    void* binding;
    long operator()() { return shell_report_client(binding, kUsageReport); }
    void keep_copies() {}
};

void report_error_line(long code) { print_to(stderr, "send connect info RPC error occur: %ld", code); }

StampTime local_time() {
    SYSTEMTIME now;
    os.get_local_time(&now);
    StampTime time;
    time.year = now.wYear;
    time.month = now.wMonth;
    time.day = now.wDay;
    time.hour = now.wHour;
    time.minute = now.wMinute;
    time.second = now.wSecond;
    return time;
}

}  // namespace

bool update_connect_stamp(const wchar_t* install_path) {
    std::wstring path = std::wstring(install_path) + L"\\shell\\sdk\\connect.txt";
    // OPEN_ALWAYS creates a missing file; it reads as empty, fails the check below and receives
    // its first stamp.
    ScopedFile file(os.create_file(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return false;

    char bytes[kStampReadLimit];
    DWORD read = 0;
    StampTime stamp;
    if (os.read_file(file.get(), bytes, sizeof bytes, &read, nullptr) && read > 0 &&
        parse_stamp(std::string_view(bytes, read), stamp) && same_day(stamp, local_time()))
        return true;

    // Formatted before the file is cut, so that running out of memory leaves
    // the old stamp in place.
    std::string text = format_stamp(local_time());
    DWORD written = 0;
    // The read moved the file position, and set_end_of_file cuts at the current one: without going
    // back to the start first, old bytes would stay in front of the new stamp.
    os.set_file_pointer(file.get(), 0, nullptr, FILE_BEGIN);
    os.set_end_of_file(file.get());
    os.write_file(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    return false;
}

void report_daily_connect(const wchar_t* install_path, const ConnectionRecord& connection) {
    if (update_connect_stamp(install_path)) {
        print_to(stdout, "connect same day\n");
        return;
    }
    print_to(stdout, "connect not same day\n");
    // The call uses a binding the record owns, so a share of the record goes with it.
    // shared_from_this needs a record already held by a shared pointer, as the connect code
    // passes.
    timed_remote_call("vexa_connect: the usage report", report_error_line, connection.limits,
                      deadline_of(*connection.limits), ReportCall{connection.shell_binding},
                      [](const ReportCall&) {}, {connection.shared_from_this(), nullptr});
}

}  // namespace vesperline
