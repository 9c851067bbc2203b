/*
 * Fills in the message that a call starts from: the binding, the procedure number, the stub data's
 * length and pointers to one of two interface descriptions. No buffer is attached yet; the runtime
 * supplies it later.
 */
#include "rpc/rpc_message.h"

#include <cstring>

namespace vesperline {

namespace {

// Messages point at these descriptions instead of copying them, so they have static storage and
// outlive every call.
RPC_CLIENT_INTERFACE renderer_interface = {sizeof(RPC_CLIENT_INTERFACE),
                                           kRendererInterfaceId,
                                           kNdrTransferSyntax,
                                           nullptr,
                                           0,
                                           nullptr,
                                           0,
                                           nullptr,
                                           0};
RPC_CLIENT_INTERFACE shell_interface = {
    sizeof(RPC_CLIENT_INTERFACE), kShellInterfaceId, kNdrTransferSyntax, nullptr, 0, nullptr, 0, nullptr, 0};

}  // namespace

RPC_MESSAGE make_call_message(void* binding, Interface rpc_interface, unsigned opnum, size_t length) {
    RPC_MESSAGE message;
    // Fields not set below, the buffer pointer among them, reach the runtime as zero.
    std::memset(&message, 0, sizeof message);
    message.Handle = binding;
    message.DataRepresentation = NDR_LOCAL_DATA_REPRESENTATION;
    message.BufferLength = static_cast<unsigned>(length);
    message.ProcNum = opnum;
    message.RpcInterfaceInformation =
        rpc_interface == Interface::renderer ? &renderer_interface : &shell_interface;
    message.TransferSyntax = const_cast<RPC_SYNTAX_IDENTIFIER*>(&kNdrTransferSyntax);
    return message;
}

}  // namespace vesperline
