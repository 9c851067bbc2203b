#include "floor.h"

#include <windows.h>
#include <rpc.h>
#include <rpcdcep.h>
#include <rpcndr.h>

#include <cstring>
#include <stdexcept>

#include "rpc/endpoint.h"
#include "rpc/interfaces.h"
#include "rpc/transport.h"

namespace bench {

namespace {

const RPC_SYNTAX_IDENTIFIER kNdrSyntax = {
    {0x8A885D04, 0x1CEB, 0x11C9, {0x9F, 0xE8, 0x08, 0x00, 0x2B, 0x10, 0x48, 0x60}}, {2, 0}};

RPC_CLIENT_INTERFACE renderer_interface = {
    sizeof(RPC_CLIENT_INTERFACE),
    {{0x4F867F27, 0x7292, 0x4FE3, {0xA4, 0x24, 0xCF, 0x16, 0x6F, 0xCF, 0xC3, 0x26}}, {1, 0}},
    kNdrSyntax, nullptr, 0, nullptr, 0, nullptr, 0};

RPC_CLIENT_INTERFACE shell_interface = {
    sizeof(RPC_CLIENT_INTERFACE),
    {{0xDB65D5C3, 0x1CC5, 0x467D, {0x84, 0x6C, 0x05, 0xE2, 0x98, 0xCE, 0x1B, 0xBE}}, {1, 0}},
    kNdrSyntax, nullptr, 0, nullptr, 0, nullptr, 0};

}  // namespace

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
    RPC_MESSAGE message;
    std::memset(&message, 0, sizeof message);
    message.Handle = binding_;
    message.DataRepresentation = NDR_LOCAL_DATA_REPRESENTATION;
    message.BufferLength = static_cast<unsigned>(request_.size());
    message.ProcNum = opnum_;
    message.RpcInterfaceInformation = service_ == Interface::renderer ? &renderer_interface : &shell_interface;
    message.TransferSyntax = const_cast<RPC_SYNTAX_IDENTIFIER*>(&kNdrSyntax);
    if (I_RpcGetBuffer(&message) != RPC_S_OK) return false;
    std::memcpy(message.Buffer, request_.data(), request_.size());
    bool sent = I_RpcSendReceive(&message) == RPC_S_OK;
    I_RpcFreeBuffer(&message);
    return sent;
}

SectionView::SectionView(const std::string& name, size_t size) {
    section_ = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name.c_str());
    if (section_) view_ = static_cast<uint8_t*>(MapViewOfFile(section_, FILE_MAP_ALL_ACCESS, 0, 0, size));
    if (!view_) throw std::runtime_error("cannot map the frame section " + name);
}

SectionView::~SectionView() {
    UnmapViewOfFile(view_);
    CloseHandle(section_);
}

}  // namespace bench
