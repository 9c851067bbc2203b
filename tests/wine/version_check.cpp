// Reads the version resource of a file beside this program through the
// calls that Explorer's file properties use, and fails unless it carries the
// project's version, its product name and the file's own name.
// Usage: version_check FILE_NAME
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Cuts this program's own full path after its last separator and appends the name, so the current
// directory plays no part: C:\t\version_check.exe with a.dll gives C:\t\a.dll.
std::wstring beside_this_program(const std::wstring& name) {
    wchar_t path[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, length);
    // With no separator found, npos + 1 wraps to 0, the folder part is empty and the name comes
    // back alone.
    return folder.substr(0, folder.find_last_of(L"\\/") + 1) + name;
}

// Widens one char at a time with no code page conversion, which is right for ASCII text such as a
// version number.
std::wstring widen(const char* text) {
    std::wstring out;
    while (*text) out += static_cast<wchar_t>(*text++);
    return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: version_check FILE_NAME\n");
        return 2;
    }
    const std::wstring name = argv[1];
    const std::wstring path = beside_this_program(name);
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    std::vector<unsigned char> info(size);
    // The size is tested first, so an empty buffer is never passed on to be filled.
    if (size == 0 || !GetFileVersionInfoW(path.c_str(), 0, size, info.data())) {
        std::fprintf(stderr, "%ls: no version resource (error %lu)\n", path.c_str(), GetLastError());
        return 1;
    }

    int failures = 0;
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixed_size = 0;
    // Each DWORD packs two 16-bit parts, the earlier one high: 1.2.3 gives 0x00010002 and
    // 0x00030000, so the file's fourth part must be 0 to match.
    const DWORD version_ms = (VESPERLINE_VERSION_MAJOR << 16) | VESPERLINE_VERSION_MINOR;
    const DWORD version_ls = VESPERLINE_VERSION_PATCH << 16;
    // On success the pointer leads into info's buffer, so info must outlive it; the signature is
    // read only once the call and the size have passed.
    if (!VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixed_size) ||
        fixed_size < sizeof(VS_FIXEDFILEINFO) || fixed->dwSignature != VS_FFI_SIGNATURE) {
        std::fprintf(stderr, "%ls: no fixed file information\n", name.c_str());
        ++failures;
    } else if (fixed->dwFileVersionMS != version_ms || fixed->dwFileVersionLS != version_ls ||
               fixed->dwProductVersionMS != version_ms || fixed->dwProductVersionLS != version_ls) {
        std::fprintf(stderr, "%ls: fixed version %lx.%lx, product %lx.%lx\n", name.c_str(),
                     fixed->dwFileVersionMS, fixed->dwFileVersionLS, fixed->dwProductVersionMS,
                     fixed->dwProductVersionLS);
        ++failures;
    }

    struct Expected {
        const wchar_t* key;
        std::wstring value;  // empty: any text that is not empty
    };
    const Expected strings[] = {
        {L"FileVersion", widen(VESPERLINE_VERSION)},
        {L"ProductVersion", widen(VESPERLINE_VERSION)},
        {L"ProductName", L"vesperline"},
        {L"OriginalFilename", name},
        {L"FileDescription", L""},
    };
    for (const Expected& expected : strings) {
        // Strings are looked up in this one language and code page block; the same strings under
        // another block count as missing.
        std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + expected.key;
        wchar_t* value = nullptr;
        UINT length = 0;
        if (!VerQueryValueW(info.data(), key.c_str(), reinterpret_cast<void**>(&value), &length) || !value) {
            std::fprintf(stderr, "%ls: no %ls\n", name.c_str(), expected.key);
            ++failures;
            // Goes on to the next string, so one run reports every mismatch.
            continue;
        }
        std::wstring got(value);
        if (expected.value.empty() ? got.empty() : got != expected.value) {
            std::fprintf(stderr, "%ls: %ls is \"%ls\"\n", name.c_str(), expected.key, got.c_str());
            ++failures;
        }
    }
    if (failures == 0) std::printf("%ls: version %s\n", name.c_str(), VESPERLINE_VERSION);
    return failures == 0 ? 0 : 1;
}
