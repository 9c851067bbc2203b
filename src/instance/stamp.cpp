#include "instance/stamp.h"

#include <string>
#include <string_view>

#include "instance/stamp_text.h"
#include "platform/os.h"
#include "rpc/remote_call.h"
#include "rpc/transport.h"
#include "platform/print.h"

namespace vesperline {

namespace {

constexpr std::string_view kUsageReport = "Tapwerk|vesperline";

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
    os.set_file_pointer(file.get(), 0, nullptr, FILE_BEGIN);
    os.set_end_of_file(file.get());
    os.write_file(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    return false;
}

void report_daily_connect(const wchar_t* install_path, void* shell_binding) {
    if (update_connect_stamp(install_path)) {
        print_to(stdout, "connect same day\n");
        return;
    }
    print_to(stdout, "connect not same day\n");
    auto send = [&] { return shell_report_client(shell_binding, kUsageReport); };
    remote_call("send connect info RPC error occur: %ld", send);
}

}  // namespace vesperline
