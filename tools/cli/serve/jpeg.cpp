#include "jpeg.h"

#include <turbojpeg.h>

#include <memory>
#include <new>

namespace vexa_serve {

namespace {

// A thread's compressor, and the buffer it writes into, sized for the worst
// case of the largest frame so far, so that it is never reallocated inside
// libjpeg-turbo.
class Compressor {
public:
    Compressor() : handle_(tjInitCompress()) {}
    ~Compressor() {
        if (handle_) tjDestroy(handle_);
    }
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;

    bool append(const uint8_t* rgb, int32_t width, int32_t height, int quality, std::string& out) {
        if (!handle_) return false;
        const int subsampling = quality <= 90 ? TJSAMP_420 : TJSAMP_444;
        const unsigned long worst = tjBufSize(width, height, subsampling);
        if (worst == static_cast<unsigned long>(-1)) return false;
        if (worst > capacity_) {
            buffer_.reset();
            capacity_ = 0;
            buffer_.reset(new unsigned char[worst]);
            capacity_ = worst;
        }
        unsigned char* written = buffer_.get();
        unsigned long size = capacity_;
        if (tjCompress2(handle_, rgb, width, 0, height, TJPF_RGB, &written, &size, subsampling, quality,
                        TJFLAG_NOREALLOC) != 0)
            return false;
        out.append(reinterpret_cast<const char*>(written), size);
        return true;
    }

private:
    tjhandle handle_;
    std::unique_ptr<unsigned char[]> buffer_;
    unsigned long capacity_ = 0;
};

}  // namespace

bool append_jpeg(const uint8_t* rgb, int32_t width, int32_t height, int quality, std::string& out) {
    if (width <= 0 || height <= 0 || quality < 1 || quality > 100) return false;
    try {
        thread_local Compressor compressor;
        return compressor.append(rgb, width, height, quality, out);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace vexa_serve
