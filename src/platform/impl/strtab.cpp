// SPDX-License-Identifier: Apache-2.0
#include "impl/strtab.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <new>

#include "zirkc_err.h"

namespace kova {
namespace plat {

namespace {

struct ListPriv {
    std::vector<std::string> items;
};

ListPriv *privOf(const ZIRKCSzList *list)
{
    return static_cast<ListPriv *>(list->pPriv);
}

} // namespace

StrTable::StrTable(size_t)
{
    // The callers ask for 1024 slots for tables that mostly hold a dozen keys: nothing is
    // reserved up front; a reader that knows how many keys come calls reserve().
}

StrTable::~StrTable()
{
    clearAll();
}

StrTable::StrTable(StrTable &&other) noexcept
    : items_(std::move(other.items_)), index_(std::move(other.index_)),
      owner_(std::move(other.owner_))
{
    other.items_.clear(); // its entries' blocks belong to this table now
    other.index_.clear();
}

StrTable &StrTable::operator=(StrTable &&other) noexcept
{
    if (this != &other) {
        clearAll();
        items_ = std::move(other.items_);
        index_ = std::move(other.index_);
        owner_ = std::move(other.owner_);
        other.items_.clear();
        other.index_.clear();
    }
    return *this;
}

void StrTable::release(Entry &e) noexcept
{
    if (e.keyLen & kOwnBlock)
        delete[] e.text;
    e.text = nullptr;
}

void StrTable::clearAll() noexcept
{
    for (Entry &e : items_)
        release(e);
    items_.clear();
    index_.clear();
    owner_.reset();
}

void StrTable::reserve(size_t n) noexcept
{
    try {
        items_.reserve(n);
    } catch (...) {
        // Only a hint: set() grows the array when it must.
    }
}

StrTable::Entry StrTable::makeEntry(std::string_view key, std::string_view value)
{
    // Lengths are kept in 31 bits; no key or value of a configuration comes near that.
    if (key.size() >= UINT32_MAX / 4 || value.size() >= UINT32_MAX / 4)
        throw std::bad_alloc();
    char *p = new char[key.size() + value.size() + 2];
    memcpy(p, key.data(), key.size());
    p[key.size()] = '\0';
    memcpy(p + key.size() + 1, value.data(), value.size());
    p[key.size() + 1 + value.size()] = '\0';
    return Entry{p, static_cast<uint32_t>(key.size()) | kOwnBlock,
                 static_cast<uint32_t>(value.size())};
}

size_t StrTable::find(std::string_view key) const
{
    const size_t n = items_.size();
    if (index_.empty()) {
        for (size_t i = 0; i < n; ++i)
            if (keyLenOf(items_[i]) == key.size() &&
                memcmp(items_[i].text, key.data(), key.size()) == 0)
                return i;
        return n;
    }
    const size_t mask = index_.size() - 1;
    for (size_t s = std::hash<std::string_view>()(key) & mask;; s = (s + 1) & mask) {
        const uint32_t slot = index_[s];
        if (slot == 0)
            return n;
        const Entry &e = items_[slot - 1];
        if (keyLenOf(e) == key.size() && memcmp(e.text, key.data(), key.size()) == 0)
            return slot - 1;
    }
}

void StrTable::indexInsert(uint32_t item)
{
    const size_t mask = index_.size() - 1;
    size_t s = std::hash<std::string_view>()(key(item)) & mask;
    while (index_[s] != 0)
        s = (s + 1) & mask;
    index_[s] = item + 1;
}

void StrTable::buildIndex(size_t slots)
{
    std::vector<uint32_t> fresh(slots, 0);
    index_.swap(fresh);
    for (size_t i = 0; i < items_.size(); ++i)
        indexInsert(static_cast<uint32_t>(i));
}

void StrTable::indexAfterAdd()
{
    const size_t n = items_.size();
    if (!index_.empty() && n * 2 <= index_.size()) {
        indexInsert(static_cast<uint32_t>(n - 1));
    } else if (n > kDirectSearchMax) {
        size_t slots = 64;
        while (slots < n * 2)
            slots *= 2;
        buildIndex(slots);
    }
}

void StrTable::set(std::string_view key, std::string_view value)
{
    const size_t at = find(key);
    if (at < items_.size()) {
        // A new block: the old value may still be in a caller's hands until this call.
        Entry fresh = makeEntry(key, value);
        release(items_[at]);
        items_[at] = fresh;
        return;
    }
    if (items_.size() >= UINT32_MAX / 4)
        throw std::bad_alloc();
    Entry fresh = makeEntry(key, value);
    try {
        items_.push_back(fresh);
    } catch (...) {
        release(fresh);
        throw;
    }
    try {
        indexAfterAdd();
    } catch (...) {
        release(items_.back());
        items_.pop_back();
        throw;
    }
}

void StrTable::adopt(std::shared_ptr<const void> owner, const char *texts, size_t pairs)
{
    clearAll();
    if (pairs >= UINT32_MAX / 4)
        throw std::bad_alloc();
    try {
        items_.reserve(pairs);
        // One bit per (length, first byte, last byte) of the keys taken so far: a key whose
        // bit is clear is new, so only a possible repeat is looked up.
        uint64_t seen = 0;
        const char *p = texts;
        for (size_t i = 0; i < pairs; ++i) {
            const size_t keyLen = strlen(p);
            const char *value = p + keyLen + 1;
            const size_t valueLen = strlen(value);
            if (keyLen >= UINT32_MAX / 4 || valueLen >= UINT32_MAX / 4)
                throw std::bad_alloc();
            const Entry e{p, static_cast<uint32_t>(keyLen), static_cast<uint32_t>(valueLen)};
            p = value + valueLen + 1;
            // A section seldom repeats a key; when it does, the later value wins in place.
            const unsigned first = keyLen > 0 ? static_cast<unsigned char>(e.text[0]) : 0;
            const unsigned lastByte =
                keyLen > 0 ? static_cast<unsigned char>(e.text[keyLen - 1]) : 0;
            const uint64_t bit = uint64_t{1} << ((keyLen * 7 + first * 3 + lastByte) & 63);
            const bool maybeRepeat = (seen & bit) != 0;
            seen |= bit;
            const size_t at = maybeRepeat ? find(std::string_view(e.text, keyLen)) : items_.size();
            if (at < items_.size()) {
                items_[at] = e; // both point into the adopted texts: nothing to free
                continue;
            }
            items_.push_back(e);
            indexAfterAdd();
        }
    } catch (...) {
        clearAll();
        throw;
    }
    owner_ = std::move(owner);
}

const char *StrTable::get(std::string_view key) const
{
    const size_t at = find(key);
    return at < items_.size() ? items_[at].text + keyLenOf(items_[at]) + 1 : nullptr;
}

ZIRKCSzHash *hashAlloc(int initSize)
{
    return new (std::nothrow) ZIRKCSzHash(initSize < 0 ? 0 : static_cast<size_t>(initSize));
}

int hashSet(ZIRKCSzHash **ppHash, const char *key, const char *value)
{
    if (!ppHash || !*ppHash || !key || !value)
        return -ZIRKC_ERR_BAD_ARG;
    try {
        // A replaced value gets its new block first, which may throw before anything changed.
        (*ppHash)->table.set(key, value);
    } catch (const std::bad_alloc &) {
        return -ZIRKC_ERR_NO_MEMORY;
    }
    return 0;
}

const char *hashGet(const ZIRKCSzHash *pHash, const char *key)
{
    if (!pHash || !key)
        return nullptr;
    return pHash->table.get(key);
}

int hashEnumKeys(const ZIRKCSzHash *pHash, ZIRKCSzList **ppList)
{
    if (!pHash || !ppList)
        return -ZIRKC_ERR_BAD_ARG;
    int added = 0;
    const StrTable &table = pHash->table;
    for (size_t i = 0; i < table.size(); ++i) {
        const int rc = listAdd(ppList, table.key(i));
        if (rc < 0)
            return rc;
        ++added;
    }
    return added;
}

void hashFree(ZIRKCSzHash *pHash)
{
    delete pHash;
}

ZIRKCSzList *listAlloc(int initSize)
{
    auto *list = new (std::nothrow) ZIRKCSzList;
    if (!list)
        return nullptr;
    auto *priv = new (std::nothrow) ListPriv;
    if (!priv) {
        delete list;
        return nullptr;
    }
    try {
        priv->items.reserve(initSize > 0 && initSize < 64 ? static_cast<size_t>(initSize) : 16);
    } catch (const std::bad_alloc &) {
        // A reservation is only a hint.
    }
    list->iCount = 0;
    list->pPriv = priv;
    return list;
}

int listAdd(ZIRKCSzList **ppList, std::string_view str)
{
    if (!ppList)
        return -ZIRKC_ERR_BAD_ARG;
    if (!*ppList) {
        *ppList = listAlloc(16);
        if (!*ppList)
            return -ZIRKC_ERR_NO_MEMORY;
    }
    ZIRKCSzList *list = *ppList;
    if (!list->pPriv)
        return -ZIRKC_ERR_BAD_ARG;
    auto &items = privOf(list)->items;
    if (items.size() >= static_cast<size_t>(INT32_MAX))
        return -ZIRKC_ERR_NO_MEMORY;
    try {
        items.emplace_back(str);
    } catch (const std::bad_alloc &) {
        return -ZIRKC_ERR_NO_MEMORY;
    }
    list->iCount = static_cast<int>(items.size());
    return 0;
}

int listAdd(ZIRKCSzList **ppList, const char *str)
{
    if (!str)
        return -ZIRKC_ERR_BAD_ARG;
    return listAdd(ppList, std::string_view(str));
}

const char *listGet(const ZIRKCSzList *pList, int index)
{
    if (!pList || !pList->pPriv || index < 0)
        return nullptr;
    const auto &items = privOf(pList)->items;
    if (static_cast<size_t>(index) >= items.size())
        return nullptr;
    return items[static_cast<size_t>(index)].c_str();
}

void listFree(ZIRKCSzList *pList)
{
    if (!pList)
        return;
    delete privOf(pList);
    delete pList;
}

} // namespace plat
} // namespace kova
