// SPDX-License-Identifier: Apache-2.0
#include "impl/strtab.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <unordered_map>

#include "zirkc_err.h"

namespace kova {
namespace plat {

namespace {

// A list's texts are copied into blocks that never move, filled one after another, so an
// item handed out stays where it is while more are added, and a list of many names (every
// section of a file) costs a few blocks instead of one heap block per name.
struct ListPriv {
    std::vector<const char *> items;
    std::vector<std::unique_ptr<char[]>> blocks;
    char *room = nullptr; // the free part of the last block
    size_t left = 0;
    size_t lastBlock = 0;

    // A NUL-terminated copy of `s`. Throws std::bad_alloc and then leaves the list as it was.
    const char *store(std::string_view s)
    {
        const size_t need = s.size() + 1;
        if (need > left) {
            constexpr size_t kFirstBlock = 1024, kLargestBlock = 64 * 1024;
            const size_t size =
                std::max(need, std::min(kLargestBlock, std::max(kFirstBlock, lastBlock * 2)));
            std::unique_ptr<char[]> block(new char[size]);
            blocks.push_back(std::move(block));
            room = blocks.back().get();
            left = size;
            lastBlock = size;
        }
        char *const at = room;
        memcpy(at, s.data(), s.size());
        at[s.size()] = '\0';
        room += need;
        left -= need;
        return at;
    }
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
    : items_(std::move(other.items_)), index_(std::move(other.index_)), view_(other.view_),
      viewCount_(other.viewCount_), owner_(std::move(other.owner_))
{
    other.items_.clear(); // its entries' blocks belong to this table now
    other.index_.clear();
    other.view_ = nullptr;
    other.viewCount_ = 0;
}

StrTable &StrTable::operator=(StrTable &&other) noexcept
{
    if (this != &other) {
        clearAll();
        items_ = std::move(other.items_);
        index_ = std::move(other.index_);
        view_ = other.view_;
        viewCount_ = other.viewCount_;
        owner_ = std::move(other.owner_);
        other.items_.clear();
        other.index_.clear();
        other.view_ = nullptr;
        other.viewCount_ = 0;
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
    view_ = nullptr;
    viewCount_ = 0;
    owner_.reset();
}

void StrTable::ownEntries()
{
    if (view_ == nullptr)
        return;
    items_.assign(view_, view_ + viewCount_); // the texts stay with the owner
    view_ = nullptr;
    viewCount_ = 0;
}

void StrTable::reserve(size_t n) noexcept
{
    try {
        ownEntries();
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
    const size_t n = size();
    if (index_.empty()) {
        const Entry *const all = view_ != nullptr ? view_ : items_.data();
        for (size_t i = 0; i < n; ++i)
            if (keyLenOf(all[i]) == key.size() && memcmp(all[i].text, key.data(), key.size()) == 0)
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
    ownEntries();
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

void StrTable::view(std::shared_ptr<const void> owner, const TextEntry *entries, size_t count)
{
    clearAll();
    if (count > kDirectSearchMax) {
        // A table this large is searched through an index of its own entries.
        try {
            items_.assign(entries, entries + count);
            size_t slots = 64;
            while (slots < count * 2)
                slots *= 2;
            buildIndex(slots);
        } catch (...) {
            clearAll();
            throw;
        }
    } else {
        view_ = count > 0 ? entries : nullptr;
        viewCount_ = count;
    }
    owner_ = std::move(owner);
}

size_t keepEachKeyOnce(TextEntry *entries, size_t n)
{
    auto same = [](const TextEntry &a, const TextEntry &b) {
        return a.keyLen == b.keyLen && memcmp(a.text, b.text, a.keyLen) == 0;
    };
    size_t kept = 0;
    if (n <= 64) {
        // One bit per (length, first byte, last byte) of the keys kept so far: a key whose
        // bit is clear is new, so only a possible repeat is looked for.
        uint64_t seen = 0;
        for (size_t i = 0; i < n; ++i) {
            const TextEntry &e = entries[i];
            const unsigned first = e.keyLen > 0 ? static_cast<unsigned char>(e.text[0]) : 0;
            const unsigned last =
                e.keyLen > 0 ? static_cast<unsigned char>(e.text[e.keyLen - 1]) : 0;
            const uint64_t bit = uint64_t{1} << ((e.keyLen * 7 + first * 3 + last) & 63);
            size_t at = kept;
            if (seen & bit)
                for (at = 0; at < kept && !same(entries[at], e); ++at) {
                }
            seen |= bit;
            // A repeated key keeps its place and takes the later pair (the same key text,
            // the later value).
            if (at < kept)
                entries[at] = e;
            else
                entries[kept++] = e;
        }
        return kept;
    }
    // Many keys: looked up by hash.
    std::unordered_map<std::string_view, size_t> where;
    where.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const TextEntry e = entries[i];
        const auto placed = where.emplace(std::string_view(e.text, e.keyLen), kept);
        if (placed.second)
            entries[kept++] = e;
        else
            entries[placed.first->second] = e;
    }
    return kept;
}

const char *StrTable::get(std::string_view key) const
{
    const size_t at = find(key);
    if (at >= size())
        return nullptr;
    const Entry &e = entry(at);
    return e.text + keyLenOf(e) + 1;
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
        // A text stored for an item that then finds no room is only space left unused.
        items.push_back(privOf(list)->store(str));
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
    return items[static_cast<size_t>(index)];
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
