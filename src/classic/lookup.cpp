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

namespace pyxlocal {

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
        uint32_t nameOffset; /* into names */
        uint32_t nameLength;
        CurrentEntry entry; /* the walk's state on the name's first entry */
    };
    static constexpr uint32_t NONE = 0xFFFFFFFF;

    Slot *slots = nullptr;
    uint32_t slotCount = 0;
    uint32_t slotCapacity = 0;
    char *names = nullptr;
    uint32_t namesUsed = 0;
    uint32_t namesCapacity = 0;
    /* The hash table: slot numbers or NONE, linear probing, at most half
     * full.  The walk that builds it uses it to keep duplicates out, and
     * lookups probe it afterwards. */
    uint32_t *table = nullptr;
    uint32_t tableMask = 0; /* table size - 1, a power of two */
    int endResult = PYX_RESULT_END_OF_LIST;

    NameIndex() = default;
    NameIndex(const NameIndex &) = delete;
    NameIndex &operator=(const NameIndex &) = delete;
    ~NameIndex() {
        release(slots);
        release(names);
        release(table);
    }
};

void IndexDeleter::operator()(NameIndex *index) const { destroy(index); }

}  // namespace pyxlocal

namespace {

using pyxlocal::NameIndex;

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

/* The one match test: the slot holds exactly this key. */
bool holds(const NameIndex &index, const NameIndex::Slot &slot, const char *key, uint32_t length,
           uint64_t hash) {
    return slot.hash == hash && slot.nameLength == length &&
           (length == 0 || std::memcmp(index.names + slot.nameOffset, key, length) == 0);
}

/* The table cell that holds the key, or the empty cell where it would go. */
uint32_t *probe(const NameIndex &index, const char *key, uint32_t length, uint64_t hash) {
    uint32_t at = static_cast<uint32_t>(hash) & index.tableMask;
    while (index.table[at] != NameIndex::NONE &&
           !holds(index, index.slots[index.table[at]], key, length, hash)) {
        at = (at + 1) & index.tableMask;
    }
    return &index.table[at];
}

/* Gives the table room for one more slot, keeping it at most half full;
 * false when memory runs out. */
bool roomForOneMore(NameIndex &index) {
    const uint64_t size = index.table == nullptr ? 0 : uint64_t{index.tableMask} + 1;
    if ((uint64_t{index.slotCount} + 1) * 2 <= size) {
        return true;
    }
    const uint64_t grown = size == 0 ? 1024 : size * 2;
    if (grown > UINT32_MAX || grown > SIZE_MAX / sizeof(uint32_t)) {
        return false;
    }
    auto *table = static_cast<uint32_t *>(
        pyxlocal::allocate(static_cast<std::size_t>(grown) * sizeof(uint32_t)));
    if (table == nullptr) {
        return false;
    }
    for (uint64_t i = 0; i < grown; ++i) {
        table[i] = NameIndex::NONE;
    }
    pyxlocal::release(index.table);
    index.table = table;
    index.tableMask = static_cast<uint32_t>(grown - 1);
    /* Slots are distinct names, so each goes to the first free cell. */
    for (uint32_t i = 0; i < index.slotCount; ++i) {
        uint32_t at = static_cast<uint32_t>(index.slots[i].hash) & index.tableMask;
        while (table[at] != NameIndex::NONE) {
            at = (at + 1) & index.tableMask;
        }
        table[at] = i;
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
    /* Even an archive with no name to index answers lookups from the table. */
    if (!roomForOneMore(*index)) {
        pyxlocal::destroy(index);
        return nullptr;
    }
    char candidate[PYX_NAME_LIMIT + 1];
    char key[PYX_NAME_LIMIT];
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
            const uint64_t hash = hashKey(key, length);
            /* Only the first entry of a name gets a slot. */
            if (*probe(*index, key, length, hash) == NameIndex::NONE) {
                if (!roomForOneMore(*index) ||
                    !reserve(&index->slots, &index->slotCapacity, index->slotCount,
                             uint64_t{index->slotCount} + 1) ||
                    !reserve(&index->names, &index->namesCapacity, index->namesUsed,
                             uint64_t{index->namesUsed} + length)) {
                    ok = false;
                    break;
                }
                NameIndex::Slot &slot = index->slots[index->slotCount];
                slot.hash = hash;
                slot.nameOffset = index->namesUsed;
                slot.nameLength = length;
                slot.entry = archive->current;
                /* An empty name needs no bytes, and the arena may still be null. */
                if (length > 0) {
                    std::memcpy(index->names + index->namesUsed, key, length);
                    index->namesUsed += length;
                }
                /* Probed again: the table may have grown. */
                *probe(*index, key, length, hash) = index->slotCount++;
            }
        }
        err = pyxGoToNextFile(archive);
    }
    index->endResult = err;
    if (!ok) {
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
    const bool folded = caseSensitivity != PYX_CASE_SENSITIVE;
    pyxlocal::IndexPtr &index = archive->nameIndex[folded ? 1 : 0];
    if (!index) {
        index.reset(buildIndex(archive, folded));
        archive->current = saved;
    }
    if (!index) {
        /* No memory for an index: the walk gives the same answers. */
        const int err = walkFor(archive, name, caseSensitivity);
        if (err != PYX_RESULT_OK) {
            archive->current = saved;
        }
        return err;
    }

    char key[PYX_NAME_LIMIT];
    const uint32_t length = makeKey(name, folded, key);
    const uint32_t found = *probe(*index, key, length, hashKey(key, length));
    if (found == NameIndex::NONE) {
        return index->endResult; /* the current entry is untouched */
    }
    /* The state the walk would have left on this entry (a valid one: the
     * walk stood on it). */
    archive->current = index->slots[found].entry;
    return PYX_RESULT_OK;
}
