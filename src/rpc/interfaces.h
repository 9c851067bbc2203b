// Identity of the renderer and shell interfaces and the procedures called.
#pragma once

#include <cstdint>

namespace vesperline {

inline constexpr const char* kRendererUuidText = "4F867F27-7292-4FE3-A424-CF166FCFC326";
inline constexpr const char* kShellUuidText = "DB65D5C3-1CC5-467D-846C-05E298CE1BBE";
inline constexpr const char* kProtocolSequence = "ncalrpc";

inline constexpr uint32_t kRendererProcedureCount = 27;
inline constexpr uint32_t kShellProcedureCount = 15;

enum RendererOpnum : uint32_t { kRendererCommand = 25, kRendererCapture = 26 };
enum ShellOpnum : uint32_t { kShellReportClient = 3, kShellSendInput = 13, kShellCall = 14 };

// A response that does not decode by its layout fails the call like a
// transport failure, with the runtime's "bad stub data" status.
inline constexpr int32_t kStatusBadStubData = 1734;

}  // namespace vesperline
