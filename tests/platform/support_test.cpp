// SPDX-License-Identifier: MIT
#include "support/String.h"

#include <gtest/gtest.h>

namespace {

TEST(String, NullAndEmptyReadAsTheEmptyText)
{
    EXPECT_STREQ(BString().String(), "");
    EXPECT_STREQ(BString(nullptr).String(), "");
    EXPECT_EQ(BString(nullptr).Length(), 0);
    EXPECT_TRUE(BString(nullptr) == BString(""));
}

TEST(String, ComparesWholeTextsByteForByte)
{
    struct Row {
        const char* a;
        const char* b;
        bool equal;
    };
    const Row rows[] = {
        {"secret", "secret", true},
        {"Secret", "secret", false},
        {"secret", "secret ", false},
        {"secret", "secre", false},
        {"", "", true},
        {"a b", "a  b", false},
        {"\xc3\xa9", "\xc3\xa9", true},
        {"\xc3\xa9", "e", false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(BString(row.a) == BString(row.b), row.equal) << '"' << row.a << "\" vs \"" << row.b << '"';
        EXPECT_EQ(BString(row.a) != BString(row.b), !row.equal);
    }
}

TEST(String, AppendAndAssign)
{
    BString option("-d");
    option += BString("192");
    EXPECT_STREQ(option.String(), "-d192");
    EXPECT_EQ(option.Length(), 5);
    option += static_cast<const char*>(nullptr);
    option.Append("xyz", 0);
    EXPECT_STREQ(option.String(), "-d192");

    BString copy(option);
    option = "";
    EXPECT_STREQ(copy.String(), "-d192");
    EXPECT_EQ(option.Length(), 0);
    const BString& same = copy;
    copy = same;
    EXPECT_STREQ(copy.String(), "-d192");
    copy = copy.String() + 2; // a part of itself
    EXPECT_STREQ(copy.String(), "192");
}

} // namespace
