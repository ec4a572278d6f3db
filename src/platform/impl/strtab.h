// SPDX-License-Identifier: Apache-2.0
/* String tables and string lists: the portable internals behind the ZIRKCSzHash and
 * ZIRKCSzList handles of zirkc_strtab.h.
 *
 * Both the stand-in and the fake platform of the unit tests build their C functions over
 * these helpers, so a table filled by one behaves exactly like one filled by the other.
 * Nothing here records a thread error code: each helper returns 0 (or a count) or a negated
 * ZIRKC_ERR_* code, and the C wrapper records it. Neither container is synchronised: one
 * thread at a time. */
#ifndef KOVA_PLATFORM_IMPL_STRTAB_H
#define KOVA_PLATFORM_IMPL_STRTAB_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zirkc_strtab.h"

namespace kova {
namespace plat {

/* Where the texts "key\0value\0" of one pair are, and the lengths of key and value. */
struct TextEntry {
    const char *text;
    uint32_t keyLen;
    uint32_t valueLen;
};

/* Keeps, of `n` entries in order, each key once: at the place where it first comes, with
 * the value it last has. Moves the kept ones to the front and gives their number. */
size_t keepEachKeyOnce(TextEntry *entries, size_t n);

/* An insertion-ordered string table: constant-time average lookup, keys enumerated in the
 * order in which they were first set; setting an existing key replaces its value in place
 * (the key keeps its position). A table of a few keys (the usual case: a section holds
 * about a dozen) is searched directly, which is faster than hashing; a larger one builds a
 * hash index.
 *
 * Memory: an entry is 16 bytes pointing at its texts "key\0value\0". A key set one by one
 * gets a heap block of its own for them. A table filled from a parsed file (view) uses that
 * file's entries and texts where they are, kept alive through a shared owner, until it is
 * first changed: then it copies the entries (not the texts) into an array of its own. So a
 * loaded section costs neither a copy of its texts nor one of its entries. A value pointer
 * handed out by get() stays valid until that same key is set again or the table is
 * destroyed: adding other keys may move the entries, never the texts, and a replaced value
 * gets a block of its own. Moving a table moves the entries only, so the texts stay where
 * they were. Not copyable. */
class StrTable {
public:
    explicit StrTable(size_t initSize = 0);
    ~StrTable();
    StrTable(const StrTable &) = delete;
    StrTable &operator=(const StrTable &) = delete;
    StrTable(StrTable &&other) noexcept;
    StrTable &operator=(StrTable &&other) noexcept;

    /* Makes room for `n` keys in all, so that adding them moves nothing (a hint: a failed
     * reservation is ignored). */
    void reserve(size_t n) noexcept;
    /* Stores copies of key and value. Throws std::bad_alloc and then leaves the table as it
     * was (the strong guarantee). */
    void set(std::string_view key, std::string_view value);
    /* Fills the table, emptied first, with the `count` entries at `entries` (each key once,
     * as keepEachKeyOnce leaves them), without copying them or their texts: `owner` keeps
     * both alive for as long as the table points into them. Throws std::bad_alloc and then
     * leaves the table empty. */
    void view(std::shared_ptr<const void> owner, const TextEntry *entries, size_t count);
    /* The value of key (owned by the table, valid until the key is set again or the table is
     * destroyed), or null. */
    const char *get(std::string_view key) const;
    size_t size() const { return view_ != nullptr ? viewCount_ : items_.size(); }
    /* Key and value of entry i (0 <= i < size()), in insertion order; NUL-terminated. */
    std::string_view key(size_t i) const
    {
        const Entry &e = entry(i);
        return std::string_view(e.text, keyLenOf(e));
    }
    std::string_view value(size_t i) const
    {
        const Entry &e = entry(i);
        return std::string_view(e.text + keyLenOf(e) + 1, e.valueLen);
    }

private:
    static constexpr size_t kDirectSearchMax = 16;
    // The high bit of keyLen marks texts in a block of the entry's own, freed with it;
    // without it the texts belong to the owner.
    static constexpr uint32_t kOwnBlock = 0x80000000u;
    using Entry = TextEntry;
    static uint32_t keyLenOf(const Entry &e) { return e.keyLen & ~kOwnBlock; }
    static Entry makeEntry(std::string_view key, std::string_view value);
    static void release(Entry &e) noexcept;
    const Entry &entry(size_t i) const { return view_ != nullptr ? view_[i] : items_[i]; }
    void clearAll() noexcept;
    void ownEntries();                       // a viewed table copies its entries; may throw
    size_t find(std::string_view key) const; // index of the entry, or size() when absent
    void buildIndex(size_t slots);           // may throw; leaves index_ as it was then
    void indexInsert(uint32_t item);         // the index has a free slot
    void indexAfterAdd();                    // the last entry was just added; may throw

    std::vector<Entry> items_;
    // Open addressing, once the table outgrows kDirectSearchMax: each slot holds an index
    // into items_ plus one, 0 for a free slot; the slot count is a power of two and at
    // least twice the number of keys.
    std::vector<uint32_t> index_;
    // A viewed table's entries (of at most kDirectSearchMax keys), or null; items_ and
    // index_ are empty while it is set.
    const Entry *view_ = nullptr;
    size_t viewCount_ = 0;
    std::shared_ptr<const void> owner_; // the texts (and entries) of a view, or null
};

} // namespace plat
} // namespace kova

/* The opaque table handle of the C interface. */
struct ZIRKCSzHash {
    kova::plat::StrTable table;
    explicit ZIRKCSzHash(size_t initSize) : table(initSize) {}
};

namespace kova {
namespace plat {

/* The C semantics over the containers above. Each returns 0 (or a count) on success and a
 * negative ZIRKC_ERR_* code (for example -ZIRKC_ERR_NO_MEMORY) on failure. */

/* A new table, or null when memory runs out. `initSize` below 0 is taken as 0. */
ZIRKCSzHash *hashAlloc(int initSize);
/* Copies key and value into *ppHash; the handle never moves here. -ZIRKC_ERR_BAD_ARG for a
 * null argument; a failed call leaves the table unchanged. */
int hashSet(ZIRKCSzHash **ppHash, const char *key, const char *value);
const char *hashGet(const ZIRKCSzHash *pHash, const char *key);
/* Appends every key in insertion order to *ppList (allocating the list when *ppList is
 * null); the number appended. On failure the list may hold some of the keys. */
int hashEnumKeys(const ZIRKCSzHash *pHash, ZIRKCSzList **ppList);
void hashFree(ZIRKCSzHash *pHash);

/* A new list, or null when memory runs out. */
ZIRKCSzList *listAlloc(int initSize);
/* Appends a copy of str to *ppList (allocating the list when *ppList is null). 0 or a
 * negative code; a failed call leaves the list unchanged. */
int listAdd(ZIRKCSzList **ppList, std::string_view str);
int listAdd(ZIRKCSzList **ppList, const char *str);
const char *listGet(const ZIRKCSzList *pList, int index);
void listFree(ZIRKCSzList *pList);

} // namespace plat
} // namespace kova

#endif
