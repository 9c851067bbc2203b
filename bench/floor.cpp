/*
 * Binds once and then repeats one ready-made RPC request, and separately maps an existing shared
 * memory section for direct reading. Binding and request bytes are set at construction, so run()
 * pays only for the buffer, the copy, the exchange and the release.
 */
#include "floor.h"

#include <cstring>
#include <stdexcept>

#include "rpc/endpoint.h"
#include "rpc/interfaces.h"
#include "rpc/rpc_message.h"
#include "rpc/transport.h"

namespace bench {

BareExchange::BareExchange(const std::string& instance_name, Interface service, uint32_t opnum,
                           std::vector<uint8_t> request)
    : service_(service), opnum_(opnum), request_(std::move(request)) {
    vesperline::BindingAttempt attempt =
        service == Interface::renderer
            ? vesperline::create_binding(vesperline::kRendererUuidText,
                                         vesperline::make_renderer_endpoint(instance_name))
            : vesperline::create_binding(vesperline::kShellUuidText,
                                         vesperline::make_shell_endpoint(instance_name));
    if (!attempt.binding) throw std::runtime_error("cannot bind the floor exchange");
    binding_ = attempt.binding;
}

BareExchange::~BareExchange() { vesperline::free_binding(binding_); }

bool BareExchange::run() {
    // The message is built afresh for each call because the runtime rewrites its Buffer and
    // BufferLength, which describe the reply after the exchange.
    RPC_MESSAGE message = vesperline::make_call_message(binding_, service_, opnum_, request_.size());
    if (I_RpcGetBuffer(&message) != RPC_S_OK) return false;
    std::memcpy(message.Buffer, request_.data(), request_.size());
    bool sent = I_RpcSendReceive(&message) == RPC_S_OK;
    I_RpcFreeBuffer(&message);
    return sent;
}

SectionView::SectionView(const std::string& name, size_t size) {
    section_ = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name.c_str());
    // view_ stays null when the section did not open, so the one check below covers both failures.
    if (section_) view_ = static_cast<uint8_t*>(MapViewOfFile(section_, FILE_MAP_ALL_ACCESS, 0, 0, size));
    if (!view_) throw std::runtime_error("cannot map the frame section " + name);
}

SectionView::~SectionView() {
    UnmapViewOfFile(view_);
    CloseHandle(section_);
}

}  // namespace bench
