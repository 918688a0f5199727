/* directory.cpp -- decoding central directory headers and walking them.  The
 * current entry (pyxlocal::CurrentEntry) is the header at its dirOffset, and
 * its decoded record is cached in it for the entry reader.  A header is
 * trusted only through its signature: lengths are taken as they stand, and a
 * walk over damaged lengths simply lands on something that fails to decode. */
#include "internal.h"

namespace {

/* Copies a name or comment of `length` bytes at pos into a caller buffer:
 * cut to the buffer's size, terminated only when it fits with a byte to
 * spare. */
int readText(pyxlocal::Source &source, uint64_t pos, uint32_t length, char *buffer,
             uint32_t bufferSize) {
    uint32_t n = bufferSize;
    if (length < bufferSize) {
        buffer[length] = 0;
        n = length;
    }
    if (length > 0 && bufferSize > 0) {
        return pyxlocal::readBlockAt(source, pyxlocal::DIRECTORY_WINDOW, pos, buffer, n);
    }
    return PYX_RESULT_OK;
}

/* Decodes the header the current entry stands on into it; valid after success. */
int decodeCurrent(pyxArchive archive) {
    pyxlocal::CurrentEntry &current = archive->current;
    const int err = pyxlocal_GetCurrentFileInfoInternal(
        archive, &current.info, &current.localOffset, nullptr, 0, nullptr, 0, nullptr, 0);
    current.valid = err == PYX_RESULT_OK ? 1 : 0;
    return err;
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
    uint64_t pos = 0;
    if (!pyxlocal::actualPosition(archive->current.dirOffset, archive->prefixBytes, &pos)) {
        return PYX_RESULT_STREAM_ERROR; /* beyond 32 bits: a failed seek */
    }
    pyxlocal::FixedPart in;
    pyxlocal::readFixedPart(archive->source, pyxlocal::DIRECTORY_WINDOW, pos,
                            PYX_CENTRAL_HEADER_SIZE, &in);

    /* Every field is read whatever failed before; a read failure is -1, also
     * over a wrong signature. */
    const uint32_t signature = in.u32(PYX_CEN_SIGNATURE);
    pyxEntryInfo e{};
    e.versionMadeBy = in.u16(PYX_CEN_VERSION_MADE_BY);
    e.versionNeeded = in.u16(PYX_CEN_VERSION_NEEDED);
    e.flags = in.u16(PYX_CEN_FLAGS);
    e.compressionMethod = in.u16(PYX_CEN_METHOD);
    e.dosDateTime = in.u32(PYX_CEN_DOS_TIME);
    e.crc = in.u32(PYX_CEN_CRC32);
    e.compressedSize = in.u32(PYX_CEN_COMPRESSED);
    e.uncompressedSize = in.u32(PYX_CEN_UNCOMPRESSED);
    e.nameLength = in.u16(PYX_CEN_NAME_LENGTH);
    e.extraLength = in.u16(PYX_CEN_EXTRA_LENGTH);
    e.commentLength = in.u16(PYX_CEN_COMMENT_LENGTH);
    e.diskNumberStart = in.u16(PYX_CEN_DISK_START);
    e.internalAttributes = in.u16(PYX_CEN_INTERNAL_ATTRS);
    e.externalAttributes = in.u32(PYX_CEN_EXTERNAL_ATTRS);
    const uint32_t local = in.u32(PYX_CEN_LOCAL_HEADER_OFFSET);
    int err = PYX_RESULT_OK;
    if (in.failed) {
        err = PYX_RESULT_STREAM_ERROR;
    } else if (signature != PYX_SIG_CENTRAL_HEADER) {
        err = PYX_RESULT_BAD_ARCHIVE;
    }
    pyxlocal_DosDateToDateTime(e.dosDateTime, &e.modified);

    /* The variable part follows: name, extra field, comment.  Each requested
     * item is read from its own start; cut items and unrequested ones are
     * passed over. */
    pyxlocal::Source &source = archive->source;
    const uint64_t namePos = pos + PYX_CENTRAL_HEADER_SIZE;
    const uint64_t extraPos = namePos + e.nameLength;
    const uint64_t commentPos = extraPos + e.extraLength;
    if (err == PYX_RESULT_OK && nameBuffer != nullptr) {
        err = readText(source, namePos, e.nameLength, nameBuffer, nameBufferSize);
    }
    if (err == PYX_RESULT_OK && extraBuffer != nullptr && e.extraLength > 0 &&
        extraBufferSize > 0) {
        /* Raw bytes: never terminated. */
        const uint32_t n = e.extraLength < extraBufferSize ? e.extraLength : extraBufferSize;
        err = pyxlocal::readBlockAt(source, pyxlocal::DIRECTORY_WINDOW, extraPos, extraBuffer, n);
    }
    if (err == PYX_RESULT_OK && commentBuffer != nullptr) {
        err = readText(source, commentPos, e.commentLength, commentBuffer, commentBufferSize);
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
    archive->current.dirOffset = archive->dirOffset;
    archive->current.index = 0;
    return decodeCurrent(archive);
}

extern "C" int pyxGoToNextFile(pyxArchive archive) {
    if (archive == nullptr) {
        return PYX_RESULT_BAD_PARAMETER;
    }
    if (!archive->current.valid) {
        return PYX_RESULT_END_OF_LIST;
    }
    /* Equality only: with a recorded count of 0 the walk goes on until a
     * header fails to decode. */
    if (archive->current.index + 1 == archive->info.entryCount) {
        return PYX_RESULT_END_OF_LIST;
    }
    const pyxEntryInfo &left = archive->current.info;
    archive->current.dirOffset +=
        uint64_t{PYX_CENTRAL_HEADER_SIZE} + left.nameLength + left.extraLength + left.commentLength;
    archive->current.index += 1;
    return decodeCurrent(archive);
}
