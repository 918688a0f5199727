/* directory.cpp -- decoding central directory headers and walking them.  The
 * current entry is the header at entryDirOffset; its decoded record is cached
 * in the handle for the entry reader.  A header is trusted only through its
 * signature: lengths are taken as they stand, and a walk over damaged lengths
 * simply lands on something that fails to decode. */
#include "internal.h"

namespace {

/* Reads the fixed part's fields in file order.  Every field is read whatever
 * failed before, and each failed read turns the result into -1. */
struct FixedPartReader {
    std::FILE *stream;
    int result;

    uint32_t u16() {
        uint32_t value = 0;
        if (pyxlocal_getShort(stream, &value) != PYX_RESULT_OK) {
            result = PYX_RESULT_STREAM_ERROR;
        }
        return value;
    }
    uint32_t u32() {
        uint32_t value = 0;
        if (pyxlocal_getLong(stream, &value) != PYX_RESULT_OK) {
            result = PYX_RESULT_STREAM_ERROR;
        }
        return value;
    }
};

/* Passes over `skip` bytes of the variable part; 0 or -1. */
int skipForward(std::FILE *stream, uint32_t *skip) {
    if (*skip == 0) {
        return PYX_RESULT_OK;
    }
    if (fseeko(stream, static_cast<off_t>(*skip), SEEK_CUR) != 0) {
        return PYX_RESULT_STREAM_ERROR;
    }
    *skip = 0;
    return PYX_RESULT_OK;
}

/* Copies a name or comment of `length` bytes into a caller buffer: cut to the
 * buffer's size, terminated only when it fits with a byte to spare. */
int readText(std::FILE *stream, uint32_t length, char *buffer, uint32_t bufferSize,
             uint32_t *copied) {
    uint32_t n = bufferSize;
    if (length < bufferSize) {
        buffer[length] = 0;
        n = length;
    }
    *copied = n;
    if (length > 0 && bufferSize > 0) {
        return pyxlocal_readBlock(stream, buffer, n);
    }
    return PYX_RESULT_OK;
}

}  // namespace

extern "C" void pyxlocal_DosDateToDateTime(uint32_t dosDateTime, pyxDateTime *out) {
    /* DOS date: bits 0-4 day, 5-8 month (1-12), 9-15 years since 1980.
     * DOS time: bits 0-4 seconds / 2, 5-10 minute, 11-15 hour.
     * Nothing is range-checked: a month field of 0 gives 0xFFFFFFFF. */
    const uint32_t date = dosDateTime >> 16;
    out->day = date & 0x1F;
    out->month = ((date & 0x1E0) >> 5) - 1;
    out->year = (date >> 9) + 1980;
    out->hour = (dosDateTime & 0xF800) >> 11;
    out->minute = (dosDateTime & 0x7E0) >> 5;
    out->second = (dosDateTime & 0x1F) * 2;
}

extern "C" int pyxlocal_GetCurrentFileInfoInternal(pyxArchive archive, pyxEntryInfo *info,
                                                   uint32_t *localOffset, char *nameBuffer,
                                                   uint32_t nameBufferSize, void *extraBuffer,
                                                   uint32_t extraBufferSize, char *commentBuffer,
                                                   uint32_t commentBufferSize) {
    if (archive == nullptr) {
        return PYX_RESULT_BAD_PARAMETER;
    }
    std::FILE *s = archive->stream.get();
    FixedPartReader in{s, pyxlocal_seekRecorded(s, archive->entryDirOffset, archive->prefixBytes)};

    if (in.result == PYX_RESULT_OK) {
        uint32_t signature = 0;
        if (pyxlocal_getLong(s, &signature) != PYX_RESULT_OK) {
            in.result = PYX_RESULT_STREAM_ERROR;
        } else if (signature != PYX_SIG_CENTRAL_HEADER) {
            in.result = PYX_RESULT_BAD_ARCHIVE;
        }
    }

    pyxEntryInfo e{};
    e.versionMadeBy = in.u16();
    e.versionNeeded = in.u16();
    e.flags = in.u16();
    e.compressionMethod = in.u16();
    e.dosDateTime = in.u32();
    e.crc = in.u32();
    e.compressedSize = in.u32();
    e.uncompressedSize = in.u32();
    e.nameLength = in.u16();
    e.extraLength = in.u16();
    e.commentLength = in.u16();
    e.diskNumberStart = in.u16();
    e.internalAttributes = in.u16();
    e.externalAttributes = in.u32();
    const uint32_t local = in.u32();
    pyxlocal_DosDateToDateTime(e.dosDateTime, &e.modified);

    /* The variable part: name, extra field, comment.  `skip` counts the bytes
     * still to pass over before the next requested item, so unrequested items
     * and the unread tails of cut items cost one forward seek. */
    int err = in.result;
    uint32_t skip = e.nameLength;
    if (err == PYX_RESULT_OK && nameBuffer != nullptr) {
        uint32_t n = 0;
        err = readText(s, e.nameLength, nameBuffer, nameBufferSize, &n);
        skip -= n;
    }
    if (err == PYX_RESULT_OK && extraBuffer != nullptr) {
        const uint32_t n = e.extraLength < extraBufferSize ? e.extraLength : extraBufferSize;
        err = skipForward(s, &skip);
        if (err == PYX_RESULT_OK && e.extraLength > 0 && extraBufferSize > 0) {
            err = pyxlocal_readBlock(s, extraBuffer, n);
        }
        skip += e.extraLength - n;
    } else {
        skip += e.extraLength;
    }
    if (err == PYX_RESULT_OK && commentBuffer != nullptr) {
        err = skipForward(s, &skip);
        if (err == PYX_RESULT_OK) {
            uint32_t n = 0;
            err = readText(s, e.commentLength, commentBuffer, commentBufferSize, &n);
        }
    }

    /* On failure nothing is copied out (the buffers may be partly filled). */
    if (err == PYX_RESULT_OK) {
        if (info != nullptr) {
            *info = e;
        }
        if (localOffset != nullptr) {
            *localOffset = local;
        }
    }
    return err;
}

extern "C" int pyxGetCurrentFileInfo(pyxArchive archive, pyxEntryInfo *info, char *nameBuffer,
                                     uint32_t nameBufferSize, void *extraBuffer,
                                     uint32_t extraBufferSize, char *commentBuffer,
                                     uint32_t commentBufferSize) {
    /* Decodes afresh whether or not the current entry is valid: after a failed
     * step it reports the header that failed. */
    return pyxlocal_GetCurrentFileInfoInternal(archive, info, nullptr, nameBuffer, nameBufferSize,
                                               extraBuffer, extraBufferSize, commentBuffer,
                                               commentBufferSize);
}

extern "C" int pyxGoToFirstFile(pyxArchive archive) {
    if (archive == nullptr) {
        return PYX_RESULT_BAD_PARAMETER;
    }
    archive->entryDirOffset = archive->dirOffset;
    archive->entryIndex = 0;
    const int err = pyxlocal_GetCurrentFileInfoInternal(archive, &archive->entry,
                                                        &archive->entryLocalOffset, nullptr, 0,
                                                        nullptr, 0, nullptr, 0);
    archive->entryValid = err == PYX_RESULT_OK ? 1 : 0;
    return err;
}

extern "C" int pyxGoToNextFile(pyxArchive archive) {
    if (archive == nullptr) {
        return PYX_RESULT_BAD_PARAMETER;
    }
    if (!archive->entryValid) {
        return PYX_RESULT_END_OF_LIST;
    }
    /* Equality only: with a recorded count of 0 the walk goes on until a
     * header fails to decode. */
    if (archive->entryIndex + 1 == archive->info.entryCount) {
        return PYX_RESULT_END_OF_LIST;
    }
    const pyxEntryInfo &left = archive->entry;
    archive->entryDirOffset += uint64_t{PYX_CENTRAL_HEADER_SIZE} + left.nameLength +
                               left.extraLength + left.commentLength;
    archive->entryIndex += 1;
    const int err = pyxlocal_GetCurrentFileInfoInternal(archive, &archive->entry,
                                                        &archive->entryLocalOffset, nullptr, 0,
                                                        nullptr, 0, nullptr, 0);
    archive->entryValid = err == PYX_RESULT_OK ? 1 : 0;
    return err;
}
