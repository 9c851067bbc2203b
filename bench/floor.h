// The floor the library is measured against: what a capture or an input call
// cannot do without. One bare exchange of request bytes encoded beforehand,
// through the RPC runtime's message calls, and for a capture a plain copy out
// of a mapped view of the frame section.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rpc/rpc_message.h"

namespace bench {

using vesperline::Interface;

class BareExchange {
public:
    // Its own binding to the instance's service; `request` is stub data.
    BareExchange(const std::string& instance_name, Interface service, uint32_t opnum,
                 std::vector<uint8_t> request);
    ~BareExchange();
    BareExchange(const BareExchange&) = delete;
    BareExchange& operator=(const BareExchange&) = delete;

    // One call; false when the runtime reports a failure.
    bool run();

private:
    void* binding_ = nullptr;
    Interface service_;
    uint32_t opnum_;
    std::vector<uint8_t> request_;
};

// A view of the whole named frame section, mapped by this process itself.
class SectionView {
public:
    SectionView(const std::string& name, size_t size);
    ~SectionView();
    SectionView(const SectionView&) = delete;
    SectionView& operator=(const SectionView&) = delete;
    const uint8_t* data() const { return view_; }

private:
    void* section_ = nullptr;
    uint8_t* view_ = nullptr;
};

}  // namespace bench
