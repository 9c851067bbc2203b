#include "connect_diagnosis.h"

#include <memory>
#include <vector>

#include "tool_common.h"

namespace vexa_cli {

using vexa_tools::narrow;

std::string explain_failed_connect(const vesperline::Functions& functions, const std::wstring& install,
                                   int32_t index, int32_t timeout_ms) {
    // Large: two paths of 4096 units.
    auto check = std::make_unique<vexa_connect_check>();
    std::vector<char> text(VEXA_CONNECT_TEXT_BYTES);
    if (functions.explain_connect(install.c_str(), index, timeout_ms, check.get()) != RESULT_OK ||
        functions.connect_failure_text(install.c_str(), index, check.get(), text.data(),
                                       static_cast<int32_t>(text.size())) != RESULT_OK)
        return "instance " + std::to_string(index) + " of " + narrow(install) + " cannot be connected";
    // The library's sentence, with what to do with vexa's own options and vexa-sim.
    std::string sentence = text.data();
    const std::string sim = "vexa-sim --install " + narrow(install);
    switch (check->step) {
        case VEXA_CONNECT_NO_VMS_FOLDER:
            // Not for the vms folder itself: that sentence names the folder to pass.
            if (sentence.rfind("no vms folder", 0) == 0)
                sentence += " (pass the emulator's, or start " + sim + ")";
            break;
        case VEXA_CONNECT_NO_FOLDER:
            sentence += " (check --index)";
            break;
        case VEXA_CONNECT_NO_RENDERER:
        case VEXA_CONNECT_NO_SHELL:
            sentence += " (or start " + sim + ")";
            break;
        case VEXA_CONNECT_ANSWERS:
            sentence += " (see the library's lines above)";
            break;
        default:
            break;
    }
    return sentence;
}

}  // namespace vexa_cli
