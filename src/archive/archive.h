/* archive.h -- private to the archive interface (pyx_archive.h): never
 * installed.  Laid out by the files it serves: the byte sources
 * (source.cpp), the records and helpers of the catalogue (catalogue.cpp),
 * the lock of the lazy builds, the archive itself, whose lazy parts
 * names.cpp and locate.cpp build, and where an entry's data lies
 * (locate.cpp), which reader.cpp asks.  What one file alone uses stays in
 * it. */
#ifndef PYX_ARCHIVE_INTERNAL_H
#define PYX_ARCHIVE_INTERNAL_H

#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "../alloc.h"
#include "../codec/memory.h"
#include "../format.h"
#include "pyx_archive.h"

namespace pyxlocal {

/* ---- source.cpp: where the bytes come from ---------------------------------
 * One positional shape for every source: read up to n bytes at an offset.
 * Paths and descriptors read with pread, memory with memcpy, callbacks as
 * the caller wrote them; nothing keeps a stream position, so any number of
 * threads read at once. */
struct ByteSource {
    pyx_source calls = {nullptr, nullptr, nullptr, 0};
    int fd = -1; /* paths and descriptors */
    bool ownsFd = false;
    const unsigned char *memory = nullptr;    /* memory buffers */
    void (*release)(void *context) = nullptr; /* memory handed over */
    void *releaseContext = nullptr;
    /* Set by the first failed read: an open that fails after one says so,
     * whatever the bytes it could not read would have shown. */
    mutable std::atomic<bool> failed{false};

    ByteSource() = default;
    ByteSource(const ByteSource &) = delete;
    ByteSource &operator=(const ByteSource &) = delete;
    ~ByteSource();
};

/* Each sets up *source, which stays where it is (reads refer to it), or
 * answers a PYX_E_* code.  The fd and callback forms take ownership of what
 * they are asked to close even when they fail. */
int sourceFromPath(ByteSource *source, const char *path);
int sourceFromFd(ByteSource *source, int fd, bool closeFd);
void sourceFromMemory(ByteSource *source, const void *data, std::size_t size,
                      void (*release)(void *context), void *context);
void sourceFromCallbacks(ByteSource *source, const pyx_source &calls);

/* Reads exactly size bytes at offset: PYX_OK; `shortCode` when the source
 * ends first (or offset + size lies beyond it); PYX_E_READ_FAILED. */
int readExact(const ByteSource &source, uint64_t offset, void *buffer, std::size_t size,
              int shortCode);
/* Reads up to size bytes at offset; the count, or -1 when the source failed,
 * errno then telling why (0 when a callback set none). */
int64_t readSome(const ByteSource &source, uint64_t offset, void *buffer, std::size_t size);

/* ---- catalogue.cpp: the end records and the table -------------------------- */

/* Little-endian fields of bytes known to be there. */
inline uint32_t le16(const unsigned char *p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8; }
inline uint32_t le32(const unsigned char *p) { return le16(p) | le16(p + 2) << 16; }
inline uint64_t le64(const unsigned char *p) { return le32(p) | uint64_t{le32(p + 4)} << 32; }

/* a + b, or false when the sum does not fit in 64 bits. */
inline bool addSize(uint64_t a, uint64_t b, uint64_t *sum) {
    *sum = a + b;
    return *sum >= a;
}

/* One central header decoded, ZIP64 values resolved, lengths checked. */
struct CentralRecord {
    const unsigned char *header; /* the fixed part, in the kept directory */
    const unsigned char *name;
    uint32_t nameLength;
    const unsigned char *extra;
    uint32_t extraLength;
    const unsigned char *comment;
    uint32_t commentLength;
    uint64_t compressedSize;
    uint64_t uncompressedSize;
    uint64_t localOffset; /* as recorded */
    uint32_t method;
    uint32_t flags;
    uint32_t crc32;
};

/* Decodes the central header at `at` within the directory's bytes: PYX_OK,
 * PYX_E_BAD_CENTRAL_HEADER or PYX_E_BAD_EXTRA_FIELD. */
int decodeCentral(const unsigned char *directory, uint64_t directorySize, uint64_t at,
                  CentralRecord *out);

/* Every field of an extra field fits in it; a tail shorter than a field
 * header is padding some writers leave, and is let be. */
bool extraFieldsFit(const unsigned char *extra, uint32_t length);

/* Finds the first extra field with `id` in an extra field: its data and size,
 * or false.  Fields are taken apart as decodeCentral checked them. */
bool findExtra(const unsigned char *extra, uint32_t length, uint32_t id, const unsigned char **data,
               uint32_t *size);

/* ---- entry.cpp: facts decided once -------------------------------------------- */

/* How the entry is encrypted (PYX_ENCRYPTION_*), and for WinZip AES its key
 * length in bits (0 when unknown; 0 for the others). */
int encryptionOf(const CentralRecord &central, uint32_t *aesKeyBits);

/* ---- names.cpp: names as UTF-8 ----------------------------------------------- */

/* The name the Unicode Path field (0x7075) gives, when it is one to use:
 * version 1, the stored name's CRC-32, sound UTF-8 without a zero byte. */
bool unicodePath(const CentralRecord &central, const unsigned char **name, uint32_t *length);
/* Whether pyx_get_name_utf8 gives the stored bytes unchanged; asciiSame:
 * whether the archive's name encoding reads ASCII as ASCII. */
bool nameAsStored(const CentralRecord &central, bool asciiSame);
/* Whether the host (version made by's high byte) is MS-DOS, OS/2, NTFS or VFAT. */
bool dosHost(uint32_t host);

/* entry.cpp: an entry's time from its extra field (NTFS, else the extended
 * timestamp, both UTC), else from its DOS fields: *kind is PYX_TIME_*. */
void entryTime(const unsigned char *extra, uint32_t extraLength, uint32_t dos, int *kind,
               int64_t *seconds, uint32_t *nanos);

/* ---- names.cpp and locate.cpp: built lazily, under one lock ---------------- */

/* The lock that guards the lazy builds.  Not std::mutex: its lock reports
 * failure by throwing, which would pull the C++ runtime into the static link
 * of a C program. */
class Lock {
   public:
    Lock() = default;
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;
    ~Lock() { pthread_mutex_destroy(&mutex_); }
    void lock() { pthread_mutex_lock(&mutex_); }
    bool tryLock() { return pthread_mutex_trylock(&mutex_) == 0; }
    void unlock() { pthread_mutex_unlock(&mutex_); }

   private:
    pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
};

class Hold {
   public:
    explicit Hold(Lock &lock) : lock_(lock) { lock_.lock(); }
    Hold(const Hold &) = delete;
    Hold &operator=(const Hold &) = delete;
    ~Hold() { lock_.unlock(); }

   private:
    Lock &lock_;
};

struct NameTable;                    /* names.cpp */
struct KeyCache;                     /* decryption.cpp */
void destroyIndex(NameTable *index); /* names.cpp */

struct NameEncoding;                          /* names.cpp: an iconv(3) descriptor */
void destroyEncoding(NameEncoding *encoding); /* names.cpp */
bool encodingReadsAscii(const pyx_archive &archive);

}  // namespace pyxlocal

/* The archive: the source, the kept directory and a table of where each
 * central header starts in it.  Nothing changes after open but the lazily
 * built indexes, each published once through an atomic pointer after a
 * build under `lazyLock`. */
struct pyx_archive {
    std::atomic<uint32_t> references{1}; /* the caller's hold and each reader's */
    uint32_t flags = 0;                  /* PYX_OPEN_* */
    pyxlocal::ByteSource source;
    unsigned char *directory = nullptr; /* the whole central directory */
    uint64_t directorySize = 0;
    uint64_t directoryOffset = 0; /* actual position in the source */
    uint64_t prefix = 0;          /* added to every recorded position */
    uint64_t entryCount = 0;
    uint64_t *headerAt = nullptr; /* entryCount positions within directory */
    unsigned char *comment = nullptr;
    uint32_t commentLength = 0;
    bool zip64 = false;
    /* Where an open failed, while it is still the opening thread's alone. */
    uint64_t faultEntry = PYX_NO_ENTRY;
    uint64_t faultOffset = PYX_NO_OFFSET;

    /* names.cpp: [0] exact names, [1] ASCII case folded. */
    mutable std::atomic<pyxlocal::NameTable *> nameIndex[2] = {{nullptr}, {nullptr}};
    /* locate.cpp: where each entry's data must end (the overlap check). */
    mutable std::atomic<uint64_t *> dataLimits{nullptr};
    mutable pyxlocal::Lock lazyLock;
    /* names.cpp: the code page of names and comments without the UTF-8
     * flag; null for code page 437.  Replaced under encodingLock, and used
     * under it too (an iconv descriptor keeps state while it converts). */
    std::atomic<pyxlocal::NameEncoding *> nameEncoding{nullptr};
    mutable pyxlocal::Lock encodingLock;
    /* locate.cpp: the last block of the source read for tiny entries'
     * opens, so that neighbours share one read; under its own lock. */
    mutable unsigned char *block = nullptr;
    mutable uint64_t blockAt = 0;
    mutable std::size_t blockLength = 0;
    mutable pyxlocal::Lock blockLock;
    /* decryption.cpp: pyx_set_password's copy and the cache of
     * derived keys, under their own lock. */
    unsigned char *password = nullptr;
    std::size_t passwordLength = 0;
    mutable pyxlocal::KeyCache *keyCache = nullptr;
    mutable pyxlocal::Lock cryptoLock;
    /* The memory budget every reader's decoder takes from (memory.h). */
    mutable pyxlocal::MemoryBudget memory;

    pyx_archive() = default;
    pyx_archive(const pyx_archive &) = delete;
    pyx_archive &operator=(const pyx_archive &) = delete;
    ~pyx_archive();
};

namespace pyxlocal {

/* Drops one reference; the last releases the archive (catalogue.cpp). */
void releaseArchive(pyx_archive *archive);

/* ---- locate.cpp: where an entry's data lies --------------------------------- */

/* A reader's open reads its local header, name and this much local extra
 * field (most writers put 0 to 36 bytes there) in one read, and the data
 * with them when the whole is at most kAheadPage: a read costs about the
 * same for any size up to a page, so a tiny entry costs one read.  Larger
 * data is read when it is asked for. */
constexpr std::size_t kAheadExtra = 64;
constexpr std::size_t kAheadPage = 4096;

/* The bytes from a local header on that one read took in: the header, its
 * name, a guess at its extra field and, when all of that is small, the
 * data too.  Memory sources are viewed in place, whole.  Whatever lies
 * beyond `length` is read from the source when needed, so a guess that
 * falls short costs a second read, never a check. */
struct Ahead {
    const unsigned char *bytes = nullptr;
    std::size_t length = 0;
};

/* Reads up to size bytes at offset, as many as the source gives before it
 * ends or fails: the rest is read again where it is needed, which then
 * answers with the code the failure deserves. */
std::size_t readAhead(const ByteSource &source, uint64_t offset, unsigned char *buffer,
                      std::size_t size);

/* What a reader's open reads at the local header: the header, the name and
 * kAheadExtra (headerAhead), and the data after them when the whole is at
 * most kAheadPage (openAhead). */
std::size_t headerAhead(const CentralRecord &central);
std::size_t openAhead(const CentralRecord &central);

/* Where entry index's data lies (*dataOffset), after the local header and
 * integrity checks the archive's flags leave on: PYX_OK or a source or
 * entry code.  The bytes at the local header are taken in first, up to
 * `capacity` into buffer (through the archive's shared block when `shared`),
 * or viewed in place for memory, so that the checks, and the reader after
 * them, find them in *ahead. */
int locateData(const pyx_archive &archive, uint64_t index, const CentralRecord &central,
               unsigned char *buffer, std::size_t capacity, bool shared, Ahead *ahead,
               uint64_t *dataOffset);

}  // namespace pyxlocal

#endif /* PYX_ARCHIVE_INTERNAL_H */
