/* test_inflater.cpp -- deflated entries answer exactly as zlib's inflate does,
 * whichever inflater the library was built with: every call's count, bytes,
 * pyxtell and pyxeof, the codes for damaged data (-3) and for data that ends
 * early (-5, repeated), the end of the stream, and the CRC verdict at close.
 *
 * The expected answers come from a model of the reader driven by zlib over the
 * same entry data in memory, fetched in the same 16384-byte chunks.  Streams
 * of every block kind are cut at many points and damaged at many bytes; each
 * variant is one entry of an archive, read in calls of several sizes. */
#include <gtest/gtest.h>
#include <zlib.h>

#include <climits>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "support/fixture.h"

namespace {

using namespace pyxtest;
using pyxtest::operator<<;

constexpr uint32_t kChunk = 16384; /* the reader's fetch size */

/* The reader as zlib drives it, over the entry data in memory. */
class ZlibModel {
   public:
    ZlibModel(const std::string &data, uint32_t uncompressedSize)
        : data_(data), left_(uncompressedSize) {
        std::memset(&z_, 0, sizeof z_);
        ready_ = inflateInit2(&z_, -MAX_WBITS) == Z_OK;
    }
    ~ZlibModel() { inflateEnd(&z_); }
    ZlibModel(const ZlibModel &) = delete;
    ZlibModel &operator=(const ZlibModel &) = delete;

    int read(unsigned char *buffer, uint32_t length) {
        if (!ready_) {
            return Z_STREAM_ERROR;
        }
        if (length == 0) {
            return 0;
        }
        if (length > left_) {
            length = left_;
        }
        z_.next_out = buffer;
        z_.avail_out = length;
        uint32_t delivered = 0;
        while (z_.avail_out != 0) {
            if (z_.avail_in == 0 && fetched_ < data_.size()) {
                const std::size_t n = std::min<std::size_t>(kChunk, data_.size() - fetched_);
                if (fetched_ + n > readable_) {
                    return delivered > 0 ? static_cast<int>(delivered) : PYX_RESULT_STREAM_ERROR;
                }
                std::memcpy(chunk_, data_.data() + fetched_, n);
                fetched_ += n;
                z_.next_in = chunk_;
                z_.avail_in = static_cast<uInt>(n);
            }
            const uLong before = z_.total_out;
            Bytef *const out = z_.next_out;
            const int result = inflate(&z_, Z_SYNC_FLUSH);
            const uint32_t produced = static_cast<uint32_t>(z_.total_out - before);
            crc_ = static_cast<uint32_t>(crc32(crc_, out, produced));
            left_ -= produced;
            delivered += produced;
            if (result == Z_STREAM_END) {
                ended_ = true;
                return static_cast<int>(delivered);
            }
            if (result != Z_OK) {
                return result;
            }
        }
        return static_cast<int>(delivered);
    }
    int32_t tell() const {
        return z_.total_out > INT32_MAX ? INT32_MAX : static_cast<int32_t>(z_.total_out);
    }
    int eof() const { return left_ == 0 ? 1 : 0; }
    int close(uint32_t crcExpected) const {
        return (left_ == 0 || ended_) && crc_ != crcExpected ? PYX_RESULT_CRC_MISMATCH
                                                             : PYX_RESULT_OK;
    }
    /* Fetches reaching `end` bytes into the data fail, as when the file
     * ends there. */
    void readableUpTo(std::size_t end) { readable_ = end; }
    /* zlib's reason for a data error, or "". */
    std::string message() const { return z_.msg != nullptr ? z_.msg : ""; }

   private:
    const std::string &data_;
    std::size_t fetched_ = 0;
    std::size_t readable_ = static_cast<std::size_t>(-1);
    unsigned char chunk_[kChunk];
    z_stream z_;
    bool ready_ = false;
    bool ended_ = false;
    uint32_t left_;
    uint32_t crc_ = 0;
};

/* One call's answer: its result, pyxtell and pyxeof after it, and a CRC of
 * the bytes it placed. */
struct Step {
    int result;
    int32_t tell;
    int eof;
    uint32_t crc;
    bool operator==(const Step &o) const {
        return result == o.result && tell == o.tell && eof == o.eof && crc == o.crc;
    }
};

std::string describe(const Step &s) {
    std::ostringstream os;
    os << "result " << s.result << ", tell " << s.tell << ", eof " << s.eof << ", crc " << std::hex
       << s.crc;
    return os.str();
}

/* Calls until two in a row return 0 or two return a negative code (codes
 * repeat), with lengths taken from `lengths` in turn. */
template <typename ReadFn, typename TellFn, typename EofFn>
std::vector<Step> trace(const std::vector<uint32_t> &lengths, ReadFn read, TellFn tell, EofFn eof) {
    std::vector<Step> steps;
    static std::vector<unsigned char> buffer(1 << 20);
    int zeros = 0, codes = 0;
    for (std::size_t call = 0; call < 100000; ++call) {
        const uint32_t length = lengths[call % lengths.size()];
        const int result = read(buffer.data(), length);
        const uint32_t crc =
            result > 0 ? static_cast<uint32_t>(crc32(0, buffer.data(), static_cast<uInt>(result)))
                       : 0;
        steps.push_back({result, tell(), eof(), crc});
        zeros = result == 0 ? zeros + 1 : 0;
        codes += result < 0 ? 1 : 0;
        if (zeros == 2 || codes == 2) {
            break;
        }
    }
    return steps;
}

struct Variant {
    std::string name;
    std::string data;           /* the entry data as written */
    Opt<uint32_t> recordedSize; /* the recorded uncompressed size, when not the content's */
    bool wrongCrc = false;
};

struct Pattern {
    const char *name;
    std::vector<uint32_t> lengths;
};

const std::vector<Pattern> &patterns() {
    static const std::vector<Pattern> all = {
        {"whole", {1u << 20}},
        {"fetch-sized", {kChunk}},
        {"mixed", {1, 7, 300, 4096, 16384, 65536}},
        {"small", {3, 1, 2, 1000}},
    };
    return all;
}

#ifdef PYX_TEST_ISAL
/* Messages for codes whose lengths do not fill the code space.  zlib rejects
 * such a block at its header; ISA-L decodes it and fails only on a code that
 * was never assigned. */
bool incompleteCode(const std::string &message) {
    return message == "invalid code lengths set" || message == "invalid literal/lengths set" ||
           message == "invalid distances set";
}
#endif

/* Reads every variant, as one entry each of one archive, with every pattern,
 * and compares with the model. */
void compareAll(const std::string &content, const std::vector<Variant> &variants,
                const std::vector<Pattern> &lengths = patterns()) {
    Archive a;
    for (const Variant &v : variants) {
        Entry e = entry(v.name, content, 8);
        e.data = v.data;
        if (v.recordedSize) {
            e.local.uncompressedSize = *v.recordedSize;
            e.central.uncompressedSize = *v.recordedSize;
        }
        if (v.wrongCrc) {
            e.local.crc = crc32Of(content) ^ 1;
            e.central.crc = crc32Of(content) ^ 1;
        }
        a.entries.push_back(std::move(e));
    }
    ArchiveFile file(a);
    Handle h(file);
    ASSERT_TRUE(h);
    const uint32_t contentCrc = crc32Of(content);
    int differing = 0;
    for (std::size_t i = 0; i < variants.size(); ++i) {
        const Variant &v = variants[i];
        ASSERT_EQ(i == 0 ? pyxGoToFirstFile(h) : pyxGoToNextFile(h), PYX_RESULT_OK);
        const uint32_t size = v.recordedSize.value_or(static_cast<uint32_t>(content.size()));
        const uint32_t crcExpected = v.wrongCrc ? contentCrc ^ 1 : contentCrc;
        for (const Pattern &p : lengths) {
            ZlibModel model(v.data, size);
            const std::vector<Step> expected = trace(
                p.lengths, [&](unsigned char *b, uint32_t n) { return model.read(b, n); },
                [&] { return model.tell(); }, [&] { return model.eof(); });
            const int expectedClose = model.close(crcExpected);

            ASSERT_EQ(pyxOpenCurrentFile(h), PYX_RESULT_OK) << v.name;
            const std::vector<Step> actual = trace(
                p.lengths,
                [&](unsigned char *b, uint32_t n) { return pyxReadCurrentFile(h, b, n); },
                [&] { return pyxtell(h); }, [&] { return pyxeof(h); });
            const int actualClose = pyxCloseCurrentFile(h);

            if (actual == expected && actualClose == expectedClose) {
                continue;
            }
#ifdef PYX_TEST_ISAL
            /* The one known difference of the ISA-L build. */
            if (incompleteCode(model.message())) {
                continue;
            }
#endif
            std::size_t at = 0;
            while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) {
                ++at;
            }
            ADD_FAILURE() << v.name << ", calls " << p.name << ": call " << at << " gives "
                          << (at < actual.size() ? describe(actual[at]) : "nothing")
                          << "; zlib gives "
                          << (at < expected.size() ? describe(expected[at]) : "nothing")
                          << "; close " << actualClose << " vs " << expectedClose;
            if (++differing == 10) {
                return;
            }
        }
    }
}

/* ---- The streams ---------------------------------------------------------------------------- */

std::string deflateWith(const std::string &bytes, int level, int strategy) {
    z_stream z;
    std::memset(&z, 0, sizeof z);
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, strategy), Z_OK);
    std::string out(deflateBound(&z, static_cast<uLong>(bytes.size())) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef *>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

struct StreamRow {
    const char *name;
    std::string (*content)();
    int level;
    int strategy;
};

std::string text40k() { return sampleText(40000, 5); }
/* Text with a stray byte every 37: many codes, several dynamic blocks, data
 * across fetch boundaries. */
std::string prose() {
    std::string text = sampleText(100000, 4);
    const std::string noise = randomBytes(text.size() / 37 + 1, 4);
    for (std::size_t i = 0; i < text.size(); i += 37) {
        text[i] = noise[i / 37];
    }
    return text;
}
std::string text150k() { return sampleText(150000, 6); }
std::string text60k() { return sampleText(60000, 6); }
std::string random20k() { return randomBytes(20000, 7); }
std::string mixed() { return sampleText(9000, 8) + randomBytes(3000, 8) + std::string(5000, 'z'); }

const StreamRow kStreams[] = {
    {"DynamicBlocks", prose, 6, Z_DEFAULT_STRATEGY},
    {"FastLevel", prose, 1, Z_DEFAULT_STRATEGY},
    {"FixedBlocks", text40k, 6, Z_FIXED},
    {"LiteralsOnly", text40k, 6, Z_HUFFMAN_ONLY},
    {"StoredBlocks", random20k, 6, Z_DEFAULT_STRATEGY},
    {"Level0", text40k, 0, Z_DEFAULT_STRATEGY},
    {"MixedContent", mixed, 9, Z_DEFAULT_STRATEGY},
    {"ManyChunks", text60k, 6, Z_RLE},
};

class Inflater : public testing::TestWithParam<StreamRow> {};

/* Cut everywhere near both ends and at a stride between: the data ends early
 * (-5 once all that can be decoded is delivered, at the exact count zlib
 * reaches). */
TEST_P(Inflater, TruncatedStreamsAnswerAsZlib) {
    const std::string content = GetParam().content();
    const std::string stream = deflateWith(content, GetParam().level, GetParam().strategy);
    std::vector<Variant> variants;
    const std::size_t stride = stream.size() / 100 + 1;
    for (std::size_t cut = 0; cut < stream.size();) {
        variants.push_back({"cut" + std::to_string(cut), stream.substr(0, cut), {}, false});
        const bool nearEnd = cut < 48 || stream.size() - cut < 64;
        cut += nearEnd ? 1 : stride;
    }
    compareAll(content, variants);
}

/* Whole streams with a recorded size too small, too large or exact, trailing
 * bytes after the stream, and a wrong recorded CRC. */
TEST_P(Inflater, WholeStreamsAnswerAsZlib) {
    const std::string content = GetParam().content();
    const std::string stream = deflateWith(content, GetParam().level, GetParam().strategy);
    const uint32_t size = static_cast<uint32_t>(content.size());
    std::vector<Variant> variants = {
        {"exact", stream, {}, false},
        {"wrong-crc", stream, {}, true},
        {"size-smaller", stream, size - 100, false},
        {"size-larger", stream, size + 100, false},
        {"size-larger-wrong-crc", stream, size + 1, true},
        {"trailing-bytes", stream + std::string(40000, '\xAB'), size + 7, false},
        {"trailing-zeros", stream + std::string(20, '\0'), {}, false},
    };
    compareAll(content, variants);
}

/* One byte damaged, at every position near the start (block headers) and at
 * a stride after: -3 at the count zlib reaches, or whatever zlib makes of it. */
TEST_P(Inflater, DamagedStreamsAnswerAsZlib) {
    const std::string content = GetParam().content();
    const std::string stream = deflateWith(content, GetParam().level, GetParam().strategy);
    std::vector<Variant> variants;
    const std::size_t stride = stream.size() / 30 + 1;
    for (std::size_t at = 0; at < stream.size();) {
        for (unsigned mask : {0x01u, 0x80u, 0xFFu}) {
            std::string damaged = stream;
            damaged[at] = static_cast<char>(damaged[at] ^ mask);
            variants.push_back(
                {"byte" + std::to_string(at) + "^" + std::to_string(mask), damaged, {}, false});
        }
        at += at < 100 ? 1 : stride;
    }
    compareAll(content, variants);
}

/* A call that fills its buffer with the stream's last byte also meets the
 * stream's end, so that an entry recorded larger than its stream gets its
 * CRC verdict right after that call. */
TEST_P(Inflater, EndMetByCallEndingAtLastByte) {
    const std::string content = GetParam().content();
    const std::string stream = deflateWith(content, GetParam().level, GetParam().strategy);
    const uint32_t size = static_cast<uint32_t>(content.size());
    for (const bool wrongCrc : {false, true}) {
        Archive a;
        Entry e = entry("larger", content, 8);
        e.data = stream;
        e.local.uncompressedSize = size + 100;
        e.central.uncompressedSize = size + 100;
        const uint32_t crc = crc32Of(content) ^ (wrongCrc ? 1u : 0u);
        e.local.crc = crc;
        e.central.crc = crc;
        a.entries = {e};
        ArchiveFile file(a);
        Handle h(file);
        ASSERT_TRUE(h);
        for (const uint32_t first : {size - 1, size}) {
            ZlibModel model(stream, size + 100);
            std::vector<unsigned char> expected(size), actual(size);
            ASSERT_EQ(model.read(expected.data(), first), static_cast<int>(first));
            ASSERT_EQ(pyxOpenCurrentFile(h), PYX_RESULT_OK);
            ASSERT_EQ(pyxReadCurrentFile(h, actual.data(), first), static_cast<int>(first));
            EXPECT_TRUE(actual == expected);
            EXPECT_EQ(pyxCloseCurrentFile(h), model.close(crc))
                << "first call of " << first << " bytes, wrong CRC " << wrongCrc;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, Inflater, testing::ValuesIn(kStreams),
                         [](const testing::TestParamInfo<StreamRow> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace

namespace {

/* Reads an entry whose data is `data` with calls of `p`, the file ending
 * `end` bytes into the data during calls [from, until), and compares every
 * call with the model. */
void compareShrinking(const std::string &content, const std::string &data, uint32_t recordedSize,
                      std::size_t end, std::size_t from, std::size_t until, const Pattern &p) {
    Archive a;
    Entry e = entry("shrinks", content, 8);
    e.data = data;
    e.local.uncompressedSize = recordedSize;
    e.central.uncompressedSize = recordedSize;
    a.entries = {e};
    ArchiveFile file(a);
    Handle h(file);
    ASSERT_TRUE(h);
    static std::vector<unsigned char> buffer(1 << 20);
    ZlibModel model(data, recordedSize);
    ASSERT_EQ(pyxOpenCurrentFile(h), PYX_RESULT_OK);
    Step last{};
    for (std::size_t call = 0; call < 2000; ++call) {
        const bool shrunk = call >= from && call < until;
        if (call == from) {
            file.file().truncate(file.layout().data[0] + end);
        } else if (call == until) {
            file.file().rewrite(file.bytes());
        }
        model.readableUpTo(shrunk ? end : static_cast<std::size_t>(-1));
        const uint32_t length = p.lengths[call % p.lengths.size()];
        auto crcOf = [&](int n) {
            return n > 0 ? static_cast<uint32_t>(crc32(0, buffer.data(), static_cast<uInt>(n))) : 0;
        };
        const int want = model.read(buffer.data(), length);
        const Step expected{want, model.tell(), model.eof(), crcOf(want)};
        const int got = pyxReadCurrentFile(h, buffer.data(), length);
        const Step actual{got, pyxtell(h), pyxeof(h), crcOf(got)};
        if (!(actual == expected)) {
            ADD_FAILURE() << "file ending " << end << " bytes into the data, calls " << p.name
                          << ": call " << call << " gives " << describe(actual) << "; zlib gives "
                          << describe(expected);
            break;
        }
        last = expected;
        if (want <= 0 && call >= until) {
            break;
        }
    }
    EXPECT_EQ(pyxCloseCurrentFile(h), model.close(crc32Of(content)));
    EXPECT_EQ(last.result, 0) << "the entry reads to its end";
}

/* The file shrinks under the open entry, so that fetching one chunk fails;
 * after a few calls it is whole again.  The call that had placed bytes
 * returns them, at zlib's count (ISA-L keeps back the last codes of a chunk
 * until the next one comes), and the entry then reads on to its end. */
TEST(InflaterFetch, FailedFetchAnswersAsZlib) {
    const std::string content = text150k();
    /* Literals only: many chunks of data, every one ending within a code. */
    const std::string stream = deflateWith(content, 6, Z_HUFFMAN_ONLY);
    ASSERT_GT(stream.size(), 3 * kChunk);
    const uint32_t size = static_cast<uint32_t>(content.size());
    for (const std::size_t end : {kChunk + 10, 2 * kChunk, 3 * kChunk - 1}) {
        for (const Pattern &p : patterns()) {
            compareShrinking(content, stream, size, end, 1, 4, p);
        }
    }
}

/* Bytes after the stream's end stay unread in the chunk that holds it, as
 * zlib leaves them: calls after the end fetch nothing more while that chunk
 * lasts, so a file ending after it fails no call there. */
TEST_P(Inflater, BytesAfterTheEndStayInTheirChunk) {
    const std::string content = GetParam().content();
    const std::string stream = deflateWith(content, GetParam().level, GetParam().strategy);
    const std::string data = stream + randomBytes(3 * kChunk, 3);
    const std::size_t chunkEnd = (stream.size() / kChunk + 1) * kChunk;
    const uint32_t size = static_cast<uint32_t>(content.size()) + 5;
    compareShrinking(content, data, size, chunkEnd, 1, 3, {"whole", {1u << 20}});
    compareShrinking(content, data, size, chunkEnd, 1, 3, {"to-the-end", {size - 5, 3}});
}

/* The same with the stream ending just before a chunk boundary, where ISA-L
 * has loaded the chunk's last bytes: a stored block in front moves the end. */
TEST(InflaterFetch, StreamEndingJustBeforeChunkBoundary) {
    const std::string content = prose();
    const std::string stream = deflateWith(content, 6, Z_DEFAULT_STRATEGY);
    for (std::size_t shift = 0; shift <= 12; ++shift) {
        const std::size_t lead = (3 * kChunk - shift - 5 - stream.size() % kChunk) % kChunk;
        const std::string leadBytes = randomBytes(lead, 11);
        std::string data = std::string(1, '\0') + le16(static_cast<uint32_t>(lead)) +
                           le16(static_cast<uint32_t>(lead) ^ 0xFFFF) + leadBytes + stream;
        ASSERT_EQ((data.size() + shift) % kChunk, 0u);
        const std::size_t chunkEnd = data.size() + shift;
        data += randomBytes(2 * kChunk, 12);
        const std::string whole = leadBytes + content;
        const uint32_t size = static_cast<uint32_t>(whole.size()) + 5;
        compareShrinking(whole, data, size, chunkEnd, 1, 3, {"whole", {1u << 20}});
    }
}

/* Block headers and codes made by hand, each fault zlib names once: alone,
 * and after a stored block that delivers five bytes first. */
struct Crafted {
    const char *name;
    const char *hex;
};

const Crafted kCrafted[] = {
    {"TooManyLengthCodes",
     "f51d01681b3068dbb66ddbb66ddbb66ddbb66ddbb66ddbb66ddbb66ddbb66ddbb66ddbb66ddbb66ddbb66ddbb66dd"
     "bb6"
     "6ddbb66ddbb66ddbb66ddbb6edfffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
     "f"
     "ffffffffffffbf6ddbb66ddbb66ddb76db5a922449922449922449924473320b0a8a5572320b0a8a5572320b0a8a8"
     "10400"},
    {"TooManyDistanceCodes",
     "edde004012a0aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaafffffffff"
     "fff"
     "ffffffffffffffffffffffffffffffffffffffffff7f5555555555d52a050000000000000072320b0a8a5572320b0"
     "a8a"
     "5572320b0a8a810000"},
    {"CodeLengthCodeOversubscribed",
     "edfd09902449922449464444444444444444444444444444444444444444444444444444444444444444444444444"
     "444"
     "444444444444444444444444444444444444444444444444444444444444444444444446466666666666666666666"
     "6666"
     "66666666666666666666666666666666666666666666666666666666666666666666666666666666666666babbbbb"
     "bbb"
     "bbbbbbbbbbbbbb4744b8abaaaaaaaaaaaaaaaaaaaaaaaaaa8ae464161414abe464161414abe464161414030900"},
    {"CodeLengthCodeIncomplete",
     "eddd019024499224c9888888888888888888888888888888888888888888888888888888888888888888888888888"
     "888"
     "888888888888888888888888888888888888888888888888888888888888888888888888ccccccccccccccccccccc"
     "ccc"
     "cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc4c77777777777777777"
     "77777"
     "f78808775555555555555555555555555555919ccc828262959ccc828262959ccc828262200100"},
    {"LengthCodesOversubscribed",
     "ed1d01601a2068dbb66ddbb66ddbb66ddbb66ddbb66ddbb66ddbb66ddbb66ddbb66ddbb66ddbb66ddbb66ddbb66dd"
     "bb6"
     "6ddbb66ddbb66ddbb66ddbb6edfffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
     "f"
     "ffffffffffff575555555555b56da5aaaaaaaaaaaa0a79d94545a56a79d94545a56a79d94545a5200204"},
    {"DistanceCodesOversubscribed",
     "ed1d01601a2068dbb66ddbb66ddbb66ddbb66ddbb66ddbb66ddbb66ddbb66ddbb66ddbb66ddbb66ddbb66ddbb66dd"
     "bb6"
     "6ddbb66ddbb66ddbb66ddbb6edfffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
     "f"
     "ffffffffffbfaaaaaaaaaa6adb0a5555555555551572320b0a8a5572320b0a8a5572320b0a8a810000"},
    {"SingleDistanceCode",
     "eddd01681a000000a06ddbb66ddbb66ddbb66ddbb66ddbb66ddbb66ddbb66ddbb66ddbb66ddbb66ddbb66ddbb66dd"
     "bb6"
     "6ddbb66ddbb66ddbb66ddbb66ddbb6fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
     "f"
     "ffffffffffffffffffffaaaaaaaaaaaa6d2b01000000000000c8c92c282856c9c92c282856c9c92c2828060200"},
    {"NoDistanceCodes",
     "ed7d0048525555555555555555555555555555555555555555555555555555555555555555555555d5fffffffffff"
     "fff"
     "ffffffffffffffffffffffffffffffffffffffffbfaaaaaaaaaa6a9502000000000000802b00"},
    {"TwoLiteralCodes",
     "05c001040000000010000000000000000001000000000000000000000000000000000000000000008005"},
    {"EndOfBlockOnly",
     "05c001040000000010000000000000000000000000000000000000000000000000000000000000008001"},
    {"NoEndOfBlockCode",
     "ed1d01681b3068dbb66ddbb66ddbb66ddbb66ddbb66ddbb66ddbb66ddbb66ddbb66ddbb66ddbb66ddbb66ddbb66dd"
     "bb6"
     "6ddbb66ddbb66ddbb66ddbb6edfffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
     "f"
     "ffffffffff7f4adbb66ddbb66ddbb6ddb63649922449922449922449d415"},
    {"RepeatWithoutLength",
     "eddd06401aa05355555555555555555555555555555555555555555555555555555555555555555555d5b66ddbb66"
     "ddb"
     "b66ddbb66ddbb66ddbb66ddbb66ddbb66ddbb66ddbb66ddbb66ddbb66ddbb66ddbb66d9baaaaaaaaaa6a950200000"
     "000"
     "0000404e664141b14a4e664141b14a4e66414131900000"},
    {"RepeatPastTheCodes",
     "eddd80411aa0aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa6ddbb66dd"
     "bb6"
     "6ddbb66ddbb66ddbb66ddbb66ddbb66ddbb66ddbb66ddbb66ddbb66ddbb66ddbb66ddb365555555555d52a0500000"
     "000"
     "0000e0ff9ccc828262959ccc828262959ccc828262200100"},
    {"BlockType3", "070000"},
    {"StoredLengthsDisagree", "010500fafe6162636465"},
    {"StoredBlock", "010500faff6162636465"},
    {"FixedLengthCode286", "731c0300"},
    {"FixedDistanceCode30", "7374023e000000"},
    {"DistanceTooFarBack", "73044200"},
    {"DistanceBeforeAnyByte", "030200"},
    {"Length258ByCode284", "731cf90000"},
};

std::string fromHex(const char *hex) {
    std::string out;
    for (const char *p = hex; p[0] != '\0' && p[1] != '\0'; p += 2) {
        out += static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16));
    }
    return out;
}

TEST(InflaterCrafted, FaultsAnswerAsZlib) {
    /* A non-final stored block of five bytes, byte-aligned. */
    const std::string lead = std::string("\x00\x05\x00\xfa\xff", 5) + "abcde";
    std::vector<Variant> variants;
    for (const Crafted &c : kCrafted) {
        variants.push_back({c.name, fromHex(c.hex), 2000u, false});
        variants.push_back(
            {std::string("After5Bytes") + c.name, lead + fromHex(c.hex), 2000u, false});
    }
    /* The first call filling its buffer with the stored block's five bytes:
     * zlib reads on into the next block as far as it needs no room, and a
     * fault there is that call's answer. */
    std::vector<Pattern> lengths = patterns();
    lengths.push_back({"five-first", {5, 1, 1000}});
    compareAll(std::string(2000, 'x'), variants, lengths);
}

}  // namespace
