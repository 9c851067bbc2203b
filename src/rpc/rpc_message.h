// How the RPC runtime names the two interfaces and their transfer syntax, and
// the message every call of a procedure travels in.
#pragma once

#include <windows.h>
#include <rpc.h>
#include <rpcdcep.h>
#include <rpcndr.h>

#include <cstddef>

#include "rpc/interfaces.h"

namespace vesperline {

constexpr RPC_SYNTAX_IDENTIFIER syntax_identifier(const char* uuid_text, unsigned short major,
                                                  unsigned short minor) {
    UuidFields f = parse_uuid(uuid_text);
    return {
        {f.data1,
         f.data2,
         f.data3,
         {f.data4[0], f.data4[1], f.data4[2], f.data4[3], f.data4[4], f.data4[5], f.data4[6], f.data4[7]}},
        {major, minor}};
}

inline constexpr RPC_SYNTAX_IDENTIFIER kNdrTransferSyntax = syntax_identifier(kNdrSyntaxUuidText, 2, 0);
inline constexpr RPC_SYNTAX_IDENTIFIER kRendererInterfaceId = syntax_identifier(kRendererUuidText, 1, 0);
inline constexpr RPC_SYNTAX_IDENTIFIER kShellInterfaceId = syntax_identifier(kShellUuidText, 1, 0);

enum class Interface { renderer, shell };

// A message for calling `opnum` of the interface over the binding, with room
// for `length` bytes of stub data once the runtime has given it a buffer.
RPC_MESSAGE make_call_message(void* binding, Interface rpc_interface, unsigned opnum, size_t length);

}  // namespace vesperline
