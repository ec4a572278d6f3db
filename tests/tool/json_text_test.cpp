// SPDX-License-Identifier: Apache-2.0
// JSON written as text against the same document built with nlohmann::json and dumped as
// the tool dumps its documents: the bytes must be the same, for texts holding every byte
// that JSON escapes, multi-byte UTF-8, and members of every kind, at the depths list uses.
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <string>

#include "json_text.h"

namespace {

using json = nlohmann::ordered_json;

std::string dumped(const json &doc)
{
    return doc.dump(2, ' ', false, json::error_handler_t::strict);
}

TEST(JsonText, RowsAreTheBytesOfTheDumpedDocument)
{
    std::string every;
    for (int c = 1; c < 0x80; ++c)
        every.push_back(static_cast<char>(c));
    const std::vector<std::string> texts = {"", every,
                                            "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
                                            "\\x5c and \\\"", "/volume1/share/a b"};
    for (size_t rows = 0; rows <= 2; ++rows) {
        SCOPED_TRACE(rows);
        json doc;
        doc["mounts"] = json::array();
        std::string text = "{\n  \"mounts\": [";
        for (size_t r = 0; r < rows; ++r) {
            json row;
            text += r ? ",\n    " : "\n    ";
            kovatool::JsonObjectText obj(text, 2);
            for (size_t i = 0; i < texts.size(); ++i) {
                const std::string key = "k" + std::to_string(i) + texts[i];
                row[key] = texts[i];
                obj.text(key.c_str(), texts[i].c_str());
            }
            row["none"] = nullptr;
            obj.text("none", nullptr);
            row["yes"] = true;
            obj.flag("yes", true);
            row["no"] = false;
            obj.flag("no", false);
            row["negative"] = -1700000000LL;
            obj.number("negative", -1700000000LL);
            row["zero"] = 0u;
            obj.number("zero", 0);
            row["null"] = nullptr;
            obj.null("null");
            obj.close();
            doc["mounts"].push_back(row);
        }
        text += rows ? "\n  ]\n}" : "]\n}";
        EXPECT_EQ(dumped(doc), text);
    }
}

} // namespace
