/* zip64.cpp -- writes the records of zip64.h, field by field in file order. */
#include "support/zip64.h"

namespace pyxtest {

// Builds a ZIP archive in memory as one growing string, along with the actual position of each
// record in it. One pass over the entries writes local headers, data and descriptors and keeps the
// values that the central directory must repeat; a second pass writes that directory, and the end
// records follow. Because the string's size is the current file position, each position is noted
// just before its record is appended. Noted positions count the prefix, while offsets written into
// the archive leave it out. Overrides replace single fields and are not checked against the rest.
std::string le64(uint64_t value) {
    return le32(static_cast<uint32_t>(value)) + le32(static_cast<uint32_t>(value >> 32));
}

// The recorded size counts the data alone: 16 bytes of data make a field of 20 bytes.
std::string extraField(uint32_t id, const std::string &data) {
    return le16(id) + le16(static_cast<uint32_t>(data.size())) + data;
}

namespace {

constexpr uint32_t kMarker32 = 0xFFFFFFFF;
constexpr uint32_t kMarker16 = 0xFFFF;

// Keeps the low half without complaint: 0x100000005 becomes 5. A value over 32 bits survives only
// if its ZIP64 form is chosen as well.
uint32_t low32(uint64_t value) { return static_cast<uint32_t>(value); }

}  // namespace

Zip64Built buildZip64(const Zip64Archive &archive) {
    Zip64Built built;
    std::string &out = built.bytes;
    Zip64Layout &layout = built.layout;
    out = archive.prefix;
    const uint64_t base = archive.prefix.size();

    // Values settled in the first pass and reused by the second, so that both headers and the
    // descriptor agree unless a field is overridden. The vector runs parallel to the entries.
    struct Facts {
        uint32_t flags, crc;
        uint64_t compressed, uncompressed, recordedLocal;
    };
    std::vector<Facts> facts;

    for (const Zip64Entry &e : archive.entries) {
        std::string data;
        // Explicit data wins over the method. Without it, any method other than 8 writes the
        // content unchanged under that method's number.
        if (e.data) {
            data = *e.data;
        } else if (e.method == 8) {
            data = deflateRaw(e.content);
        } else {
            data = e.content;
        }
        Facts f;
        f.flags = e.flags | (e.dataDescriptor ? 8u : 0u);
        // The CRC and uncompressed size come from the content, even when explicit data replaces
        // what is stored.
        f.crc = e.crc.value_or(crc32Of(e.content));
        f.compressed = e.compressedSize.value_or(data.size());
        f.uncompressed = e.uncompressedSize.value_or(e.content.size());
        f.recordedLocal = out.size() - base;

        const std::string name = e.localName.value_or(e.name);
        std::string extra;
        if (e.zip64Local) {
            // With a descriptor the ZIP64 field holds zeros, yet the header's 4-byte sizes still
            // hold the marker, since zip64Local is tested first there.
            const uint64_t u = e.dataDescriptor ? 0 : f.uncompressed;
            const uint64_t c = e.dataDescriptor ? 0 : f.compressed;
            extra += extraField(0x0001, e.localZip64Field.value_or(le64(u) + le64(c)));
        }
        extra += e.localExtra;
        const bool zeros = e.dataDescriptor;
        layout.localHeader.push_back(out.size());
        out += le32(e.localSignature.value_or(0x04034B50));
        out += le16(e.versionNeeded);
        out += le16(f.flags);
        out += le16(e.localMethod.value_or(e.method));
        out += le32(e.dosDateTime);
        out += le32(e.localCrc.value_or(zeros ? 0 : f.crc));
        out += le32(e.localCompressed.value_or(e.zip64Local ? kMarker32
                                                            : (zeros ? 0 : low32(f.compressed))));
        out += le32(e.localUncompressed.value_or(
            e.zip64Local ? kMarker32 : (zeros ? 0 : low32(f.uncompressed))));
        // Both lengths are taken from what is really written, so a different local name or extra
        // field still leaves the data where a reader computes it.
        out += le16(static_cast<uint32_t>(name.size()));
        out += le16(static_cast<uint32_t>(extra.size()));
        out += name;
        out += extra;
        layout.data.push_back(out.size());
        out += data;
        if (e.dataDescriptor) {
            out += le32(0x08074B50);
            out += le32(f.crc);
            if (e.zip64Local) {
                // Compressed comes first here, the reverse of the ZIP64 extra field's order.
                out += le64(f.compressed) + le64(f.uncompressed);
            } else {
                out += le32(low32(f.compressed)) + le32(low32(f.uncompressed));
            }
        }
        facts.push_back(f);
    }

    layout.directory = out.size();
    for (std::size_t i = 0; i < archive.entries.size(); ++i) {
        const Zip64Entry &e = archive.entries[i];
        const Facts &f = facts[i];
        const uint64_t compressed = f.compressed;
        const uint64_t uncompressed = f.uncompressed;
        const uint64_t offset = e.recordedOffset.value_or(f.recordedLocal);
        // Only the chosen values are present, without gaps, so their order is all that tells them
        // apart: with just the offset chosen, it fills the first 8 bytes.
        std::string z64;
        if (e.zip64Uncompressed) {
            z64 += le64(uncompressed);
        }
        if (e.zip64Compressed) {
            z64 += le64(compressed);
        }
        if (e.zip64Offset) {
            z64 += le64(offset);
        }
        if (e.zip64Disk) {
            z64 += le32(0);
        }
        std::string extra;
        // Exact bytes replace the collected values but leave the header markers to the four flags,
        // so the two can disagree. Even an empty string here writes a field, of size 0.
        if (e.zip64Field) {
            extra += extraField(0x0001, *e.zip64Field);
        } else if (!z64.empty()) {
            extra += extraField(0x0001, z64);
        }
        extra += e.centralExtra;
        layout.centralHeader.push_back(out.size());
        out += le32(e.centralSignature.value_or(0x02014B50));
        out += le16(e.versionMadeBy);
        out += le16(e.versionNeeded);
        out += le16(f.flags);
        out += le16(e.method);
        out += le32(e.dosDateTime);
        out += le32(f.crc);
        out += le32(e.zip64Compressed ? kMarker32 : low32(compressed));
        out += le32(e.zip64Uncompressed ? kMarker32 : low32(uncompressed));
        // An override changes only the recorded length; the whole name is still written.
        out += le16(e.nameLength.value_or(static_cast<uint32_t>(e.name.size())));
        out += le16(static_cast<uint32_t>(extra.size()));
        out += le16(static_cast<uint32_t>(e.comment.size()));
        out += le16(e.zip64Disk ? kMarker16 : 0);
        out += le16(0); /* internal attributes */
        out += le32(e.externalAttributes);
        out += le32(e.zip64Offset ? kMarker32 : low32(offset));
        out += e.name;
        out += extra;
        out += e.comment;
    }
    // Measured before afterDirectory is appended, so those bytes are not counted.
    layout.directorySize = out.size() - layout.directory;
    out += archive.afterDirectory;

    const uint64_t count = archive.entries.size();
    const uint64_t recordedDirectory = layout.directory - base;
    if (archive.zip64End) {
        const Zip64EndRecord &z = archive.zip64Record;
        layout.zip64EndRecord = out.size();
        out += le32(z.signature.value_or(0x06064B50));
        // The size leaves out the signature and itself, 12 bytes in all; the fixed fields after
        // them take 44, so 10 extensible bytes give 54.
        out += le64(z.recordSize.value_or(44 + z.extensible.size()));
        out += le16(z.versionMadeBy.value_or(0x032D));
        out += le16(z.versionNeeded.value_or(45));
        out += le32(z.disk.value_or(0));
        out += le32(z.directoryDisk.value_or(0));
        // Falls back to the overridden total before the real count: setting only entries to 3
        // writes 3 in both fields.
        out += le64(z.entriesOnDisk.value_or(z.entries.value_or(count)));
        out += le64(z.entries.value_or(count));
        out += le64(z.directorySize.value_or(layout.directorySize));
        out += le64(z.directoryOffset.value_or(recordedDirectory));
        out += z.extensible;

        const Zip64Locator &l = archive.locator;
        layout.locator = out.size();
        out += le32(l.signature.value_or(0x07064B50));
        out += le32(l.disk.value_or(0));
        // With a 100-byte prefix and the record at position 500, this writes 400.
        out += le64(l.offset.value_or(layout.zip64EndRecord - base));
        out += le32(l.diskCount.value_or(1));
    }

    const ClassicEndRecord &r = archive.end;
    const bool z = archive.zip64End;
    const uint32_t count16 = z ? kMarker16 : static_cast<uint32_t>(count);
    layout.endRecord = out.size();
    out += le32(r.signature.value_or(0x06054B50));
    out += le16(r.disk.value_or(0));
    out += le16(r.directoryDisk.value_or(0));
    out += le16(r.entriesOnDisk.value_or(r.entries.value_or(count16)));
    out += le16(r.entries.value_or(count16));
    out += le32(r.directorySize.value_or(z ? kMarker32 : low32(layout.directorySize)));
    out += le32(r.directoryOffset.value_or(z ? kMarker32 : low32(recordedDirectory)));
    out += le16(r.commentLength.value_or(static_cast<uint32_t>(archive.comment.size())));
    out += archive.comment;
    // Lies outside the recorded comment length, which counts the comment alone.
    out += archive.trailer;
    return built;
}

}  // namespace pyxtest
