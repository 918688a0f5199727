/* codec.cpp -- the codecs by method number, the name of every method the ZIP
 * format names, and the allocator adapters the library wrappers share.  A
 * codec whose library this build lacks is simply absent: its method is then
 * refused by name. */
#include "codec.h"

#include "../alloc.h"
#include "../format.h"
#include "codecs.h"
#include "memory.h"

#include <cstdint>

namespace pyxlocal {

namespace {

const Codec *const builtIn[] = {
    &deflateCodec, &deflate64Codec,
#ifdef PYX_WITH_BZIP2
    &bzip2Codec,
#endif
#ifdef PYX_WITH_LZMA
    &lzmaCodec,    &xzCodec,
#endif
#ifdef PYX_WITH_ZSTD
    &zstdCodec,
#endif
};

struct MethodName {
    uint32_t method;
    const char *name;
};

/* Every number the format assigns to a method; 11, 13, 15 and 17 are
 * reserved without a name.  7 is reserved for a tokenizing method that was
 * never published, but it is named, so it gets its name. */
const MethodName methodNames[] = {
    {PYX_METHOD_STORED, "Stored"},
    {PYX_METHOD_SHRUNK, "Shrink"},
    {2, "Reduce (factor 1)"},
    {3, "Reduce (factor 2)"},
    {4, "Reduce (factor 3)"},
    {5, "Reduce (factor 4)"},
    {PYX_METHOD_IMPLODED, "Implode"},
    {7, "Tokenizing"},
    {PYX_METHOD_DEFLATED, "Deflate"},
    {PYX_METHOD_DEFLATE64, "Deflate64"},
    {10, "PKWARE DCL Implode"},
    {PYX_METHOD_BZIP2, "BZip2"},
    {PYX_METHOD_LZMA, "LZMA"},
    {16, "IBM z/OS CMPSC"},
    {18, "IBM TERSE"},
    {19, "IBM LZ77 z"},
    {20, "Zstandard (withdrawn number)"},
    {PYX_METHOD_ZSTD, "Zstandard"},
    {PYX_METHOD_MP3, "MP3"},
    {PYX_METHOD_XZ, "XZ"},
    {PYX_METHOD_JPEG, "JPEG"},
    {PYX_METHOD_WAVPACK, "WavPack"},
    {PYX_METHOD_PPMD, "PPMd"},
    {PYX_METHOD_AES, "WinZip AES"},
};

}  // namespace

const Codec *findCodec(uint32_t method) {
    for (const Codec *codec : builtIn) {
        if (codec->method == method) {
            return codec;
        }
    }
    return nullptr;
}

const char *methodName(uint32_t method) {
    for (const MethodName &entry : methodNames) {
        if (entry.method == method) {
            return entry.name;
        }
    }
    return nullptr;
}

void *codecAllocItems(void *opaque, std::size_t items, std::size_t size) {
    if (size != 0 && items > SIZE_MAX / size) {
        return nullptr;
    }
    return allocateCharged(static_cast<MemoryCharge *>(opaque), items * size);
}

void codecRelease(void *opaque, void *block) {
    releaseCharged(static_cast<MemoryCharge *>(opaque), block);
}

CodecStatus memoryFailure(const MemoryCharge *charge) {
    return charge != nullptr && charge->refused.load() != 0 ? CodecStatus::OverBudget
                                                            : CodecStatus::NoMemory;
}

}  // namespace pyxlocal
