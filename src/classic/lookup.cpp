/* lookup.cpp -- comparing names and finding an entry by name.  Names are raw
 * bytes compared as zero-terminated strings: a stored name holding a zero byte
 * takes part only up to it, and nothing is converted or normalised. */
#include "internal.h"

#include <cstring>

extern "C" int pyxlocal_CompareNoCase(const char *name1, const char *name2) {
    for (;;) {
        /* Only ASCII a-z fold, and to upper case: "a_" orders after "aB". */
        signed char c1 = static_cast<signed char>(*name1++);
        signed char c2 = static_cast<signed char>(*name2++);
        if (c1 >= 'a' && c1 <= 'z') {
            c1 = static_cast<signed char>(c1 - 0x20);
        }
        if (c2 >= 'a' && c2 <= 'z') {
            c2 = static_cast<signed char>(c2 - 0x20);
        }
        if (c1 == 0) {
            return c2 == 0 ? 0 : -1;
        }
        if (c2 == 0) {
            return 1;
        }
        /* Signed bytes: 0x80 and above order before ASCII. */
        if (c1 < c2) {
            return -1;
        }
        if (c1 > c2) {
            return 1;
        }
    }
}

extern "C" int pyxStringFileNameCompare(const char *name1, const char *name2, int caseSensitivity) {
    if (caseSensitivity == PYX_CASE_SENSITIVE) {
        return std::strcmp(name1, name2);
    }
    return pyxlocal_CompareNoCase(name1, name2);
}

/* The name index.  The first lookup of each kind (exact, or folded to upper
 * case) walks the directory once, exactly as a lookup would, and records for
 * each name as that lookup compares it (up to its first zero byte; names of
 * 256 bytes or more can never match and are left out) the first entry that
 * bears it, with the current-entry state the walk leaves there.  It also
 * records how the walk ended: a name absent from the index gets that result,
 * -100 after the last entry, or the failure that stopped the walk.  The
 * archive is taken not to change while open, so the index stays true. */
struct NameIndex {
    struct Slot {
        uint64_t hash;
        uint32_t next;       /* next slot in the bucket, or NONE */
        uint32_t nameOffset; /* into names */
        uint32_t nameLength;
        pyxlocal::CurrentEntry entry; /* the walk's state on the name's first entry */
    };
    static constexpr uint32_t NONE = 0xFFFFFFFF;

    Slot *slots = nullptr;
    uint32_t slotCount = 0;
    uint32_t slotCapacity = 0;
    char *names = nullptr;
    uint32_t namesUsed = 0;
    uint32_t namesCapacity = 0;
    uint32_t *buckets = nullptr; /* bucketMask + 1 heads */
    uint32_t bucketMask = 0;
    int endResult = PYX_RESULT_END_OF_LIST;

    NameIndex() = default;
    NameIndex(const NameIndex &) = delete;
    NameIndex &operator=(const NameIndex &) = delete;
    ~NameIndex() {
        pyxlocal::release(slots);
        pyxlocal::release(names);
        pyxlocal::release(buckets);
    }
};

namespace pyxlocal {
void IndexDeleter::operator()(NameIndex *index) const { destroy(index); }
}  // namespace pyxlocal

namespace {

/* Grows an array of T to hold at least `needed` items; false when memory runs
 * out (the old array is then kept). */
template <typename T>
bool reserve(T **items, uint32_t *capacity, uint32_t used, uint64_t needed) {
    if (needed <= *capacity) {
        return true;
    }
    uint64_t grown = *capacity < 64 ? 64 : uint64_t{*capacity} * 2;
    while (grown < needed) {
        grown *= 2;
    }
    if (grown > UINT32_MAX || grown * sizeof(T) > SIZE_MAX) {
        return false;
    }
    T *bigger = static_cast<T *>(pyxlocal::allocate(static_cast<std::size_t>(grown) * sizeof(T)));
    if (bigger == nullptr) {
        return false;
    }
    if (used > 0) {
        std::memcpy(bigger, *items, std::size_t{used} * sizeof(T));
    }
    pyxlocal::release(*items);
    *items = bigger;
    *capacity = static_cast<uint32_t>(grown);
    return true;
}

/* The key a lookup compares: the name up to its first zero byte, folded to
 * upper case (a-z only) for the case-insensitive index. */
uint32_t makeKey(const char *name, bool folded, char *key) {
    uint32_t n = 0;
    while (n < PYX_NAME_LIMIT && name[n] != 0) {
        char c = name[n];
        if (folded && c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 0x20);
        }
        key[n++] = c;
    }
    return n;
}

uint64_t hashKey(const char *key, uint32_t length) {
    uint64_t h = 0xcbf29ce484222325ull; /* FNV-1a */
    for (uint32_t i = 0; i < length; ++i) {
        h = (h ^ static_cast<unsigned char>(key[i])) * 0x100000001b3ull;
    }
    return h;
}

const NameIndex::Slot *findSlot(const NameIndex &index, const char *key, uint32_t length,
                                uint64_t hash) {
    for (uint32_t i = index.buckets[hash & index.bucketMask]; i != NameIndex::NONE;
         i = index.slots[i].next) {
        const NameIndex::Slot &slot = index.slots[i];
        if (slot.hash == hash && slot.nameLength == length &&
            (length == 0 || std::memcmp(index.names + slot.nameOffset, key, length) == 0)) {
            return &slot;
        }
    }
    return nullptr;
}

bool linkAll(NameIndex &index) {
    uint64_t buckets = 16;
    while (buckets < uint64_t{index.slotCount} * 2) {
        buckets *= 2;
    }
    auto *heads = static_cast<uint32_t *>(
        pyxlocal::allocate(static_cast<std::size_t>(buckets) * sizeof(uint32_t)));
    if (heads == nullptr) {
        return false;
    }
    index.buckets = heads;
    index.bucketMask = static_cast<uint32_t>(buckets - 1);
    for (uint64_t b = 0; b < buckets; ++b) {
        heads[b] = NameIndex::NONE;
    }
    /* Slots are linked so that a bucket is searched in directory order, but
     * duplicates were never added: the first entry of a name is its only slot. */
    for (uint32_t i = index.slotCount; i-- > 0;) {
        NameIndex::Slot &slot = index.slots[i];
        uint32_t &head = heads[slot.hash & index.bucketMask];
        slot.next = head;
        head = i;
    }
    return true;
}

/* Walks the directory as a lookup does and indexes every name met.  The
 * handle's current entry is used for the walk and put back afterwards by the
 * caller.  Null when memory runs out. */
NameIndex *buildIndex(pyxArchive archive, bool folded) {
    NameIndex *index = pyxlocal::create<NameIndex>();
    if (index == nullptr) {
        return nullptr;
    }
    /* A temporary table of first occurrences while walking: linear probing
     * over hashes keeps duplicate names out without a second pass. */
    char candidate[PYX_NAME_LIMIT + 1];
    char key[PYX_NAME_LIMIT];
    uint32_t *seen = nullptr;
    uint32_t seenMask = 0;
    bool ok = true;

    int err = pyxGoToFirstFile(archive);
    while (err == PYX_RESULT_OK) {
        candidate[PYX_NAME_LIMIT] = 0;
        err = pyxlocal_GetCurrentFileInfoInternal(archive, nullptr, nullptr, candidate,
                                                  PYX_NAME_LIMIT, nullptr, 0, nullptr, 0);
        if (err != PYX_RESULT_OK) {
            break;
        }
        const uint32_t length = makeKey(candidate, folded, key);
        if (length < PYX_NAME_LIMIT) {
            /* Keep the probing table at most half full. */
            if (uint64_t{index->slotCount} * 2 >= seenMask) {
                const uint64_t size = seenMask == 0 ? 1024 : (uint64_t{seenMask} + 1) * 2;
                auto *grown = static_cast<uint32_t *>(
                    pyxlocal::allocate(static_cast<std::size_t>(size) * sizeof(uint32_t)));
                if (grown == nullptr || size > UINT32_MAX) {
                    pyxlocal::release(grown);
                    ok = false;
                    break;
                }
                for (uint64_t i = 0; i < size; ++i) {
                    grown[i] = NameIndex::NONE;
                }
                const uint32_t mask = static_cast<uint32_t>(size - 1);
                for (uint32_t i = 0; i < index->slotCount; ++i) {
                    uint32_t at = static_cast<uint32_t>(index->slots[i].hash) & mask;
                    while (grown[at] != NameIndex::NONE) {
                        at = (at + 1) & mask;
                    }
                    grown[at] = i;
                }
                pyxlocal::release(seen);
                seen = grown;
                seenMask = mask;
            }
            const uint64_t hash = hashKey(key, length);
            uint32_t at = static_cast<uint32_t>(hash) & seenMask;
            bool duplicate = false;
            while (seen[at] != NameIndex::NONE) {
                const NameIndex::Slot &slot = index->slots[seen[at]];
                if (slot.hash == hash && slot.nameLength == length &&
                    (length == 0 ||
                     std::memcmp(index->names + slot.nameOffset, key, length) == 0)) {
                    duplicate = true;
                    break;
                }
                at = (at + 1) & seenMask;
            }
            if (!duplicate) {
                if (!reserve(&index->slots, &index->slotCapacity, index->slotCount,
                             uint64_t{index->slotCount} + 1) ||
                    !reserve(&index->names, &index->namesCapacity, index->namesUsed,
                             uint64_t{index->namesUsed} + length)) {
                    ok = false;
                    break;
                }
                NameIndex::Slot &slot = index->slots[index->slotCount];
                slot.hash = hash;
                slot.next = NameIndex::NONE;
                slot.nameOffset = index->namesUsed;
                slot.nameLength = length;
                slot.entry = archive->current;
                /* An empty name needs no bytes, and the arena may still be null. */
                if (length > 0) {
                    std::memcpy(index->names + index->namesUsed, key, length);
                    index->namesUsed += length;
                }
                seen[at] = index->slotCount++;
            }
        }
        err = pyxGoToNextFile(archive);
    }
    pyxlocal::release(seen);
    index->endResult = err;
    if (!ok || !linkAll(*index)) {
        pyxlocal::destroy(index);
        return nullptr;
    }
    return index;
}

/* The lookup without an index: the walk itself. */
int walkFor(pyxArchive archive, const char *name, int caseSensitivity) {
    /* Room for a cut 256-byte name and a terminator that the comparison never
     * reaches: it stops at the requested name's end, at index 255 at most. */
    char candidate[PYX_NAME_LIMIT + 1];
    int err = pyxGoToFirstFile(archive);
    while (err == PYX_RESULT_OK) {
        candidate[PYX_NAME_LIMIT] = 0;
        /* A name that cannot be read ends the search with that failure: a
         * stale or half-filled buffer could match the wrong entry. */
        err = pyxlocal_GetCurrentFileInfoInternal(archive, nullptr, nullptr, candidate,
                                                  PYX_NAME_LIMIT, nullptr, 0, nullptr, 0);
        if (err != PYX_RESULT_OK) {
            break;
        }
        if (pyxStringFileNameCompare(candidate, name, caseSensitivity) == 0) {
            return PYX_RESULT_OK;
        }
        err = pyxGoToNextFile(archive);
    }
    return err;
}

}  // namespace

extern "C" int pyxLocateFile(pyxArchive archive, const char *name, int caseSensitivity) {
    if (archive == nullptr || name == nullptr) {
        return PYX_RESULT_BAD_PARAMETER;
    }
    if (strnlen(name, PYX_NAME_LIMIT) >= PYX_NAME_LIMIT) {
        return PYX_RESULT_BAD_PARAMETER;
    }
    if (!archive->current.valid) {
        return PYX_RESULT_END_OF_LIST;
    }

    const pyxlocal::CurrentEntry saved = archive->current;
    auto restore = [archive, &saved]() { archive->current = saved; };

    const bool folded = caseSensitivity != PYX_CASE_SENSITIVE;
    pyxlocal::IndexPtr &slot = archive->nameIndex[folded ? 1 : 0];
    if (!slot) {
        slot.reset(buildIndex(archive, folded));
        restore();
    }
    if (!slot) {
        /* No memory for an index: the walk gives the same answers. */
        const int err = walkFor(archive, name, caseSensitivity);
        if (err != PYX_RESULT_OK) {
            restore();
        }
        return err;
    }

    char key[PYX_NAME_LIMIT];
    const uint32_t length = makeKey(name, folded, key);
    const NameIndex::Slot *found = findSlot(*slot, key, length, hashKey(key, length));
    if (found == nullptr) {
        return slot->endResult; /* the current entry is untouched */
    }
    /* The state the walk would have left on this entry (a valid one: the
     * walk stood on it). */
    archive->current = found->entry;
    return PYX_RESULT_OK;
}
