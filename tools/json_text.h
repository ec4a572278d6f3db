// SPDX-License-Identifier: Apache-2.0
/* The tool's JSON text: outside text in the form a JSON string may hold (jsonSafe), which
 * every text of a JSON output passes through; and JSON written straight as text, byte for
 * byte as the tool's JSON documents print it (nlohmann::json's dump with an indent of 2),
 * for outputs too long to build as a document first: `list --json` of many thousands of
 * entries. */
#ifndef KOVAMOUNT_TOOLS_JSON_TEXT_H
#define KOVAMOUNT_TOOLS_JSON_TEXT_H

#include <string>
#include <string_view>

namespace kovatool {

/* The form of outside text for a JSON string, which must be UTF-8: every byte that is not
 * part of a well-formed UTF-8 sequence becomes the four characters \xNN (lower-case hex), as
 * findmnt writes it, and so does a backslash followed by "x" (\x5c), so that the text can be
 * read back byte for byte; every other byte stays as it is. */
std::string jsonSafe(const std::string &text);

/* Appends `text` (UTF-8) as a JSON string: '"' and '\' escaped, \b \f \n \r \t by name,
 * other bytes below 0x20 as \u00xx, every other byte as it is. */
void appendJsonString(std::string &out, std::string_view text);

/* One object appended to `out`, standing `depth` levels deep in the document: its members
 * each on a line of their own, indented two blanks per level. Members in call order; at
 * least one member before close(). */
class JsonObjectText {
public:
    JsonObjectText(std::string &out, int depth);
    void text(const char *key, const char *value); // a null value is JSON null
    void flag(const char *key, bool value);
    void number(const char *key, long long value);
    void null(const char *key);
    void close();

private:
    void member(const char *key);

    std::string &out_;
    std::string pad_; // the indent of the members
    bool first_ = true;
};

} // namespace kovatool

#endif
