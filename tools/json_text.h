// SPDX-License-Identifier: Apache-2.0
/* JSON written straight as text, byte for byte as the tool's JSON documents print it
 * (nlohmann::json's dump with an indent of 2), for outputs too long to build as a document
 * first: `list --json` of many thousands of entries. */
#ifndef KOVAMOUNT_TOOLS_JSON_TEXT_H
#define KOVAMOUNT_TOOLS_JSON_TEXT_H

#include <string>
#include <string_view>

namespace kovatool {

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
