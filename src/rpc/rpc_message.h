// How the RPC runtime names the two interfaces and their transfer syntax, and
// the message every call of a procedure travels in.
#pragma once

#include <windows.h>
#include <rpc.h>
#include <rpcdcep.h>
#include <rpcndr.h>

#include <cstddef>

namespace vesperline {

inline constexpr RPC_SYNTAX_IDENTIFIER kNdrTransferSyntax = {
    {0x8A885D04, 0x1CEB, 0x11C9, {0x9F, 0xE8, 0x08, 0x00, 0x2B, 0x10, 0x48, 0x60}}, {2, 0}};
inline constexpr RPC_SYNTAX_IDENTIFIER kRendererInterfaceId = {
    {0x4F867F27, 0x7292, 0x4FE3, {0xA4, 0x24, 0xCF, 0x16, 0x6F, 0xCF, 0xC3, 0x26}}, {1, 0}};
inline constexpr RPC_SYNTAX_IDENTIFIER kShellInterfaceId = {
    {0xDB65D5C3, 0x1CC5, 0x467D, {0x84, 0x6C, 0x05, 0xE2, 0x98, 0xCE, 0x1B, 0xBE}}, {1, 0}};

enum class Interface { renderer, shell };

// A message for calling `opnum` of the interface over the binding, with room
// for `length` bytes of stub data once the runtime has given it a buffer.
RPC_MESSAGE make_call_message(void* binding, Interface rpc_interface, unsigned opnum, size_t length);

}  // namespace vesperline
