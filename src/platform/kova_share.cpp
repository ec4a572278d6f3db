// SPDX-License-Identifier: Apache-2.0
// Shares from the shares file, and NFS export rules in /etc/exports syntax.
#include "kova_share.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/file_io.h"
#include "base/klog.h"
#include "standin_internal.h"
#include "zirkc_err.h"

using namespace kova;

namespace {

// Answers share lookups by name, by exact folder or by containing path, and turns an exports file
// into a linked list of client rules. Each share query calls loadShares again and searches the
// resulting vector, which keeps file order. The rule query reads the whole text, has
// tokenizeExports cut it into logical lines, gathers the matching rules, and only then builds the
// C list. loadShares returns negated codes, so the C functions flip the sign before passing them
// to standin::fail. Returned records belong to the caller and go back through KOVAShareFree or
// KOVANFSRuleFree.
constexpr const char *kDefaultSharesFile = "/usr/kova/etc/shares.conf";

std::string stripFinalSlashes(std::string path)
{
    // The size test keeps the root folder: "/data//" becomes "/data", but "//" stops at "/". An
    // empty string stays empty.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

int newShareRecord(const standin::ShareInfo &info, KOVA_SHARE **ppShare)
{
    auto *share = static_cast<KOVA_SHARE *>(calloc(1, sizeof(KOVA_SHARE)));
    if (!share)
        return standin::fail(ZIRKC_ERR_NO_MEMORY);
    // *ppShare is set only after both texts fit, so a name or path that is too long never yields a
    // half-filled record.
    if (!standin::copyText(share->szName, sizeof share->szName, info.name) ||
        !standin::copyText(share->szPath, sizeof share->szPath, info.root)) {
        free(share);
        return standin::fail(ZIRKC_ERR_BUFFER_SMALL);
    }
    share->uAttr = info.attr;
    *ppShare = share;
    return 0;
}

// ---- /etc/exports ---------------------------------------------------------------------

struct ExportLine {
    // The physical line on which the logical line begins; error messages quote it.
    size_t lineNo;
    std::vector<std::string> tokens;
};

bool isOctal(char c)
{
    return c >= '0' && c <= '7';
}

// Splits the file into logical lines of tokens: "\" before a newline continues the line,
// "#" outside quotes starts a comment, double quotes group blanks into a token, and \NNN
// octal escapes (as in "\040" for a space) are decoded. false on an unterminated quote.
bool tokenizeExports(const std::string &text, std::vector<ExportLine> &lines, size_t &badLine)
{
    size_t lineNo = 1;
    size_t i = 0;
    const size_t n = text.size();
    ExportLine cur{lineNo, {}};
    std::string tok;
    // inTok tells an empty quoted token ("") from no token at all, which the text in tok alone
    // cannot show.
    bool inTok = false, quoted = false, comment = false;
    auto endTok = [&] {
        if (inTok)
            cur.tokens.push_back(tok);
        tok.clear();
        inTok = false;
    };
    auto endLine = [&] {
        endTok();
        // Lines without tokens are dropped, so a reader of lines can use tokens[0] without a test.
        if (!cur.tokens.empty())
            lines.push_back(cur);
        cur.tokens.clear();
        // The newline branch raises lineNo before calling this, so the value is already that of
        // the line about to start.
        cur.lineNo = lineNo;
    };
    while (i < n) {
        const char c = text[i];
        // Tested before the comment state, because a newline is what ends a comment. A newline
        // inside quotes fails the whole file.
        if (c == '\n') {
            if (quoted) {
                badLine = lineNo;
                return false;
            }
            ++lineNo;
            comment = false;
            endLine();
            ++i;
            continue;
        }
        // Skipping comes before the backslash and quote tests, so inside a comment a final "\"
        // does not continue the line and a quote opens nothing.
        if (comment) {
            ++i;
            continue;
        }
        if (c == '\\' && i + 1 < n && text[i + 1] == '\n') {
            // A continued line: the newline is a blank and the comment state carries on
            // only to the end of this physical line.
            ++lineNo;
            endTok();
            i += 2;
            continue;
        }
        // A first digit of at most 3 keeps the value within one byte (\377 is 255). \000 is not
        // decoded, so no NUL enters a token; its backslash is then kept as an ordinary character.
        if (c == '\\' && i + 3 < n && isOctal(text[i + 1]) && text[i + 1] <= '3' &&
            isOctal(text[i + 2]) && isOctal(text[i + 3]) &&
            (text[i + 1] != '0' || text[i + 2] != '0' || text[i + 3] != '0')) {
            // For "\040" this is 0 | 4 << 3 | 0 = 32, a space. The byte goes straight into the
            // token, so a decoded blank, "#" or quote has no syntactic effect.
            tok.push_back(static_cast<char>(((text[i + 1] - '0') << 6) |
                                            ((text[i + 2] - '0') << 3) | (text[i + 3] - '0')));
            inTok = true;
            i += 4;
            continue;
        }
        // A quote does not end the token: a"b c"d gives the single token "ab cd".
        if (c == '"') {
            quoted = !quoted;
            inTok = true;
            ++i;
            continue;
        }
        if (!quoted && c == '#') {
            endTok();
            comment = true;
            ++i;
            continue;
        }
        // Taking "\r" as a blank lets files with CRLF line ends give the same tokens.
        if (!quoted && (c == ' ' || c == '\t' || c == '\r')) {
            endTok();
            ++i;
            continue;
        }
        tok.push_back(c);
        inTok = true;
        ++i;
    }
    if (quoted) {
        badLine = lineNo;
        return false;
    }
    // Collects a last line that has no final newline.
    endLine();
    return true;
}

} // namespace

namespace kova {
namespace standin {

bool pathWithin(const std::string &path, const std::string &root)
{
    // "/" needs its own case: it already ends in the separator that the test below looks for after
    // the root.
    if (root == "/")
        return !path.empty() && path[0] == '/';
    // The character after the prefix must be "/", so "/data" holds "/data/x" but not "/database".
    return path.compare(0, root.size(), root) == 0 &&
           (path.size() == root.size() || path[root.size()] == '/');
}

int loadShares(std::vector<ShareInfo> &out)
{
    out.clear();
    std::string path;
    int code = setting("shares file", kDefaultSharesFile, path);
    if (code < 0)
        return code;
    auto file = plat::loadSectioned(path.c_str(), &code);
    if (!file) {
        // Only a file that is really absent counts as having no shares; one that exists but cannot
        // be opened is an error.
        if (code == ZIRKC_ERR_OPEN && kova::nothingAtPath(path.c_str()))
            return 0; // no shares file: no shares
        return -code;
    }
    for (size_t i = 0; i < file->size(); ++i) {
        const plat::SectionView section = file->section(i);
        ShareInfo info;
        info.name = std::string(section.name());
        const char *root = section.lastValue("path");
        if (const char *attrText = section.lastValue("attr")) {
            long attr = 0;
            if (!parseNumber(attrText, attr) || attr < 0) {
                KLOG("Share [%s] of %s: attr [%s] is not a number", info.name.c_str(), path.c_str(),
                     attrText);
                // A bad attr costs the share only its attributes; the share itself is kept with 0.
                attr = 0;
            }
            info.attr = static_cast<unsigned int>(attr);
        }
        if (root)
            info.root = stripFinalSlashes(root);
        // A section without a "path" key arrives here with an empty root and is dropped as well.
        if (info.root.empty() || info.root[0] != '/') {
            KLOG("Share [%s] of %s has no absolute path; ignored", info.name.c_str(), path.c_str());
            continue;
        }
        out.push_back(std::move(info));
    }
    return 0;
}

} // namespace standin
} // namespace kova

extern "C" {

int KOVAShareGet(const char *name, KOVA_SHARE **ppShare)
{
    if (!name || !ppShare)
        return standin::fail(ZIRKC_ERR_BAD_ARG);
    *ppShare = nullptr;
    std::vector<standin::ShareInfo> shares;
    const int code = standin::loadShares(shares);
    if (code < 0)
        return standin::fail(-code);
    // With duplicate names the first section in the file wins.
    for (const auto &share : shares)
        if (share.name == name)
            return newShareRecord(share, ppShare);
    return standin::fail(ZIRKC_ERR_NO_SHARE);
}

int KOVAShareGetByAttrStr(const char *value, int attr, KOVA_SHARE **ppShare)
{
    if (!value || attr != 1 || !ppShare)
        return standin::fail(ZIRKC_ERR_BAD_ARG);
    *ppShare = nullptr;
    std::vector<standin::ShareInfo> shares;
    const int code = standin::loadShares(shares);
    if (code < 0)
        return standin::fail(-code);
    // Stored roots were stripped the same way, so "/data/" finds "/data". The match is exact: a
    // folder below a share is not found here.
    const std::string wanted = stripFinalSlashes(value);
    for (const auto &share : shares)
        if (share.root == wanted)
            return newShareRecord(share, ppShare);
    return standin::fail(ZIRKC_ERR_NO_SHARE);
}

int KOVAShareNamePathGet(const char *path, char *name, int nameSize, char *root, int rootSize)
{
    if (!path || !name || !root || nameSize <= 0 || rootSize <= 0)
        return standin::fail(ZIRKC_ERR_BAD_ARG);
    std::vector<standin::ShareInfo> shares;
    const int code = standin::loadShares(shares);
    if (code < 0)
        return standin::fail(-code);
    // Nested shares: the innermost holds the path.
    const standin::ShareInfo *best = nullptr;
    // For roots "/v/a" and "/v/a/b", the path "/v/a/b/c" lies in both and the longer root is
    // chosen.
    for (const auto &share : shares)
        if (standin::pathWithin(path, share.root) &&
            (!best || share.root.size() > best->root.size()))
            best = &share;
    if (!best)
        return standin::fail(ZIRKC_ERR_NO_SHARE);
    // Both sizes are checked before either copy, so on this error neither buffer has been touched.
    // The ">=" leaves room for the terminator.
    if (best->name.size() >= static_cast<size_t>(nameSize) ||
        best->root.size() >= static_cast<size_t>(rootSize))
        return standin::fail(ZIRKC_ERR_BUFFER_SMALL);
    memcpy(name, best->name.c_str(), best->name.size() + 1);
    memcpy(root, best->root.c_str(), best->root.size() + 1);
    return 0;
}

void KOVAShareFree(KOVA_SHARE *pShare)
{
    free(pShare);
}

// Returns the number of rules, or -1. A missing exports file, or one that does not list the
// folder, gives 0 and a null list.
int KOVANFSRuleGet(const char *exportsPath, const char *sharePath, KOVA_NFS_RULE **ppRules)
{
    if (!exportsPath || !sharePath || !ppRules)
        return standin::fail(ZIRKC_ERR_BAD_ARG);
    *ppRules = nullptr;
    std::string text;
    kova::ReadStep failed;
    if (const int err = kova::readWholeFile(exportsPath, text, 0, SIZE_MAX, &failed)) {
        if (failed == kova::ReadStep::kRead)
            return standin::fail(ZIRKC_ERR_IO);
        if (failed == kova::ReadStep::kType)
            return standin::fail(ZIRKC_ERR_OPEN);
        if (err == ENOENT)
            return 0;
        // KLOG's %m prints errno, so the saved error is put back first.
        errno = err;
        KLOG("Cannot open %s: %m", exportsPath);
        return standin::fail(ZIRKC_ERR_OPEN);
    }

    std::vector<ExportLine> lines;
    size_t badLine = 0;
    if (!tokenizeExports(text, lines, badLine)) {
        KLOG("Malformed file %s at line %zu: unterminated quote", exportsPath, badLine);
        return standin::fail(ZIRKC_ERR_FORMAT);
    }
    const std::string wanted = stripFinalSlashes(sharePath);
    struct Rule {
        std::string client, options;
    };
    std::vector<Rule> rules;
    for (const auto &line : lines) {
        // A malformed line is refused even when it names another folder: the export
        // table as a whole cannot be trusted, and a permission rule fails closed.
        std::string defaults;
        std::vector<Rule> lineRules;
        // Token 0 is the folder; the clients follow it.
        for (size_t t = 1; t < line.tokens.size(); ++t) {
            const std::string &tok = line.tokens[t];
            if (tok.empty())
                continue;
            // Sets the options of later clients that have no parentheses: "/a -ro x y(rw)" gives x
            // "ro" and y "rw". The two sets are not merged.
            if (tok[0] == '-') {
                defaults = tok.substr(1);
                continue;
            }
            const size_t open = tok.find('(');
            if (open == std::string::npos) {
                lineRules.push_back({tok, defaults});
                continue;
            }
            // One "(" and a final ")" are required, which also keeps the length below from
            // underflowing: "h(rw)" has open 1 and size 5, so 5 - 1 - 2 = 2 characters, "rw".
            if (tok.back() != ')' || tok.find('(', open + 1) != std::string::npos) {
                KLOG("Malformed file %s at line %zu: bad client [%s]", exportsPath, line.lineNo,
                     tok.c_str());
                return standin::fail(ZIRKC_ERR_FORMAT);
            }
            std::string client = tok.substr(0, open);
            // "(options)" with no client is an export to every host.
            lineRules.push_back(
                {client.empty() ? "*" : client, tok.substr(open + 1, tok.size() - open - 2)});
        }
        if (stripFinalSlashes(line.tokens[0]) != wanted)
            continue;
        if (lineRules.empty())
            lineRules.push_back({"*", defaults}); // a folder exported with no client
        // Several lines for the same folder add up, in file order.
        for (auto &rule : lineRules)
            rules.push_back(std::move(rule));
    }

    // tail points at the link to fill next, so appending keeps the order without walking the list.
    KOVA_NFS_RULE *head = nullptr, **tail = &head;
    for (const auto &rule : rules) {
        auto *node = static_cast<KOVA_NFS_RULE *>(calloc(1, sizeof(KOVA_NFS_RULE)));
        if (!node) {
            KOVANFSRuleFree(head);
            return standin::fail(ZIRKC_ERR_NO_MEMORY);
        }
        *tail = node;
        // The node is linked before its texts are copied, so freeing head on a failed copy
        // releases it too. calloc left its pNext null, which ends the list.
        tail = &node->pNext;
        if (!standin::copyText(node->szClient, sizeof node->szClient, rule.client) ||
            !standin::copyText(node->szOptions, sizeof node->szOptions, rule.options)) {
            KOVANFSRuleFree(head);
            return standin::fail(ZIRKC_ERR_BUFFER_SMALL);
        }
    }
    *ppRules = head;
    return static_cast<int>(rules.size());
}

void KOVANFSRuleFree(KOVA_NFS_RULE *pRules)
{
    while (pRules) {
        // The link is read before its node is freed.
        KOVA_NFS_RULE *next = pRules->pNext;
        free(pRules);
        pRules = next;
    }
}

} // extern "C"
