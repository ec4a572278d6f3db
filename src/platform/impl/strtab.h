/* String tables and string lists: the portable internals behind the ZIRKCSzHash and
 * ZIRKCSzList handles of zirkc_strtab.h.
 *
 * Both the stand-in and the fake platform of the unit tests build their C functions over
 * these helpers, so a table filled by one behaves exactly like one filled by the other.
 * Nothing here records a thread error code: each helper returns 0 or a ZIRKC_ERR_* code and
 * the C wrapper records it. Neither container is synchronised: one thread at a time. */
#ifndef KOVA_PLATFORM_IMPL_STRTAB_H
#define KOVA_PLATFORM_IMPL_STRTAB_H

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zirkc_strtab.h"

namespace kova {
namespace plat {

/* An insertion-ordered string table: constant-time average lookup, keys enumerated in the
 * order in which they were first set; setting an existing key replaces its value in place.
 * A table of a few keys (the usual case: a section holds about a dozen) is searched
 * directly, which is faster than hashing; a larger one builds a hash index. */
class StrTable {
public:
    using Item = std::pair<std::string, std::string>;

    explicit StrTable(size_t initSize = 0);
    /* Stores copies of key and value. Throws std::bad_alloc and then leaves the table as it
     * was (the strong guarantee). */
    void set(std::string_view key, std::string_view value);
    /* The value of key (owned by the table, valid until the key is replaced or the table is
     * destroyed), or null. */
    const char *get(std::string_view key) const;
    size_t size() const { return items_.size(); }
    const std::deque<Item> &items() const { return items_; }

private:
    static constexpr size_t kDirectSearchMax = 16;
    size_t find(std::string_view key) const; // index into items_, or size() when absent

    // A deque, not a vector: adding a key never moves the items already stored, so a value
    // handed out by get() stays where it is until its own key is set again (a moved short
    // string would take its text with it).
    std::deque<Item> items_;
    // Key -> index into items_, kept once the table outgrows kDirectSearchMax.
    std::unordered_map<std::string, size_t> index_;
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
