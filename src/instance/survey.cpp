#include "instance/survey.h"

#include <algorithm>
#include <map>
#include <string>

#include "connection/service_probe.h"
#include "instance/config_scan.h"
#include "instance/resolve.h"
#include "platform/os.h"

namespace vesperline {

namespace {

// Copies as much of `text` as fits `room` units, always terminated.
template <class Char, size_t Room>
void copy_text(Char (&out)[Room], const std::basic_string<Char>& text) {
    const size_t length = std::min(text.size(), Room - 1);
    std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(length), out);
    out[length] = Char();
}

// The bytes of the frame section held under `name`, in whole pages as the
// system maps it; 0 when no process holds one.
uint64_t held_section_bytes(const std::string& name) {
    HANDLE section = os.open_file_mapping(FILE_MAP_READ, FALSE, name.c_str());
    if (!section) return 0;
    // A length of 0 maps the whole section, so the region found at the view's start shows its
    // size: 40000 bytes come back as 40960 with 4096-byte pages. A failed mapping or query gives
    // 0, just like a missing section.
    void* view = os.map_view_of_file(section, FILE_MAP_READ, 0, 0, 0);
    MEMORY_BASIC_INFORMATION region = {};
    const uint64_t bytes = view && os.virtual_query(view, &region, sizeof region) ? region.RegionSize : 0;
    if (view) os.unmap_view_of_file(view);
    os.close_handle(section);
    return bytes;
}

// Saturates instead of wrapping: a plain cast would turn 4294967296 bytes into 0.
uint32_t clamped(uint64_t bytes) { return static_cast<uint32_t>(std::min<uint64_t>(bytes, UINT32_MAX)); }

// Meant for a configuration that was opened but gave no usable name; an unopened one would also
// come out as having no key line.
int32_t name_reason(const InstanceResolution& found) {
    if (found.unfinished_key_line) return VEXA_NAME_UNFINISHED_LINE;
    return found.decided ? VEXA_NAME_NOT_GINSTANCE : VEXA_NAME_NO_LINE;
}

// The same test that connect_instance and open_instance apply through resolved_name, so the survey
// and a connect agree on what counts as a name.
bool names_an_instance(const InstanceResolution& found) {
    return !found.name.empty() && has_instance_marker(found.name);
}

std::wstring vms_folder(const wchar_t* install_path) { return std::wstring(install_path) + L"\\vms"; }

int32_t probe_bound(int32_t timeout_ms) { return timeout_ms > 0 ? timeout_ms : kDefaultProbeMs; }

}  // namespace

// Takes the steps in the order a connect meets them. The result is cleared first and `step` is set
// only on a failure, so it keeps its initial value when every step passes.
void explain_connect(const char* export_name, const wchar_t* install_path, int32_t instance_index,
                     int32_t timeout_ms, vexa_connect_check& check) {
    check = vexa_connect_check{};
    const InstanceResolution found = resolve_instance(install_path, instance_index);
    const std::wstring vms = vms_folder(install_path);
    auto fail_at = [&](int32_t step, const std::wstring& path) {
        check.step = step;
        copy_text(check.path, path);
    };
    if (!found.vms_listed) return fail_at(VEXA_CONNECT_NO_VMS_FOLDER, vms);
    // config_path is still empty at this point, so the vms folder is the most exact path to
    // report.
    if (found.folder.empty()) return fail_at(VEXA_CONNECT_NO_FOLDER, vms);
    if (!found.config_opened) return fail_at(VEXA_CONNECT_NO_CONFIG, found.config_path);
    if (!names_an_instance(found)) {
        check.reason = name_reason(found);
        return fail_at(VEXA_CONNECT_NO_NAME, found.config_path);
    }
    copy_text(check.path, vms + L"\\" + found.folder);
    copy_text(check.name, found.name);
    const ServiceAnswers answers = probe_services(export_name, found.name, probe_bound(timeout_ms));
    // Stored before the answers are judged, so the sizes are filled in even when a service step
    // fails.
    check.display_width = answers.width;
    check.display_height = answers.height;
    // The renderer comes first, as in build_connection: when neither service answers, the renderer
    // is the one reported.
    if (!answers.renderer) {
        check.step = VEXA_CONNECT_NO_RENDERER;
        return;
    }
    if (!answers.shell) {
        check.step = VEXA_CONNECT_NO_SHELL;
        return;
    }
    // The section is made once, by the first connection, at the display's
    // size then: a display that grew since does not fit it.
    const uint64_t needed = static_cast<uint64_t>(std::max(answers.width, 0)) *
                            static_cast<uint64_t>(std::max(answers.height, 0)) * 4u;
    const uint64_t held = held_section_bytes(found.name);
    // A `held` of 0 is no failure, since a first connection makes the section itself. One made at
    // 1280 x 720 holds 3686400 bytes; a display now at 1920 x 1080 needs 8294400, so the step is
    // reported.
    if (held && held < needed) {
        check.step = VEXA_CONNECT_SECTION_HELD;
        check.section_bytes = clamped(held);
        check.needed_bytes = clamped(needed);
    }
}

bool list_instances(const char* export_name, const wchar_t* install_path, int32_t timeout_ms,
                    vexa_instance* instances, int32_t capacity, int32_t& count) {
    count = 0;
    // Each index with the first folder listed for it, the one a connect to
    // the index resolves: one listing of vms serves every instance.
    std::map<int32_t, std::wstring> folders;
    {
        WIN32_FIND_DATAW entry;
        ScopedFind listing(os.find_first_file((vms_folder(install_path) + L"\\*").c_str(), &entry));
        if (!listing.valid()) return false;
        do {
            int32_t index = 0;
            const bool is_directory = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
            const std::u16string_view name(reinterpret_cast<const char16_t*>(entry.cFileName));
            if (is_directory && instance_folder_index(name, index)) folders.emplace(index, entry.cFileName);
        } while (os.find_next_file(listing.get(), &entry));
    }
    for (auto& [index, folder] : folders) {
        if (count < capacity) {
            vexa_instance& out = instances[count];
            out = vexa_instance{};
            out.index = index;
            // The folder and name a connect to the index would use.
            const InstanceResolution found = resolve_in_folder(install_path, std::move(folder));
            copy_text(out.folder, vms_folder(install_path) + L"\\" + found.folder);
            if (names_an_instance(found)) {
                copy_text(out.name, found.name);
                const ServiceAnswers answers =
                    probe_services(export_name, found.name, probe_bound(timeout_ms));
                out.renderer_answers = answers.renderer ? 1 : 0;
                out.shell_answers = answers.shell ? 1 : 0;
                out.display_width = answers.width;
                out.display_height = answers.height;
            }
        }
        ++count;
    }
    return true;
}

}  // namespace vesperline
