#include "impl/strtab.h"

#include <cstdint>
#include <cstring>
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
    // The callers ask for 1024 slots for tables that mostly hold a dozen keys; the deque
    // grows a block at a time, so nothing is reserved up front.
}

size_t StrTable::find(std::string_view key) const
{
    if (index_.empty()) {
        for (size_t i = 0; i < items_.size(); ++i)
            if (items_[i].first.size() == key.size() && std::string_view(items_[i].first) == key)
                return i;
        return items_.size();
    }
    auto found = index_.find(std::string(key));
    return found == index_.end() ? items_.size() : found->second;
}

void StrTable::set(std::string_view key, std::string_view value)
{
    const size_t at = find(key);
    if (at < items_.size()) {
        items_[at].second.assign(value.data(), value.size());
        return;
    }
    items_.emplace_back(std::string(key), std::string(value));
    try {
        if (!index_.empty()) {
            index_.emplace(std::string(key), items_.size() - 1);
        } else if (items_.size() > kDirectSearchMax) {
            std::unordered_map<std::string, size_t> index;
            index.reserve(items_.size() * 2);
            for (size_t i = 0; i < items_.size(); ++i)
                index.emplace(items_[i].first, i);
            index_.swap(index);
        }
    } catch (...) {
        items_.pop_back();
        throw;
    }
}

const char *StrTable::get(std::string_view key) const
{
    const size_t at = find(key);
    return at < items_.size() ? items_[at].second.c_str() : nullptr;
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
        // Replacing a value assigns in place, which may throw before anything changed.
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
    for (const auto &item : pHash->table.items()) {
        const int rc = listAdd(ppList, std::string_view(item.first));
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
