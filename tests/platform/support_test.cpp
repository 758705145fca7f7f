// SPDX-License-Identifier: MIT
#include "support/SecretString.h"
#include "support/String.h"

#include <gtest/gtest.h>

namespace {

// Checks the two string classes at their edges: null and empty input, comparison, self-assignment,
// and replacement by longer or shorter text. BString is tested as a general text value,
// SecretString as a holder that keeps its text in locked pages.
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
    // Pairs differ in case, in length at the end, or in inner blanks. The accented letter is two
    // bytes and matches only the same two bytes.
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
    // Null adds nothing, and neither does a count of 0 in the next call, whatever text comes with
    // it.
    option += static_cast<const char*>(nullptr);
    option.Append("xyz", 0);
    EXPECT_STREQ(option.String(), "-d192");

    BString copy(option);
    option = "";
    EXPECT_STREQ(copy.String(), "-d192");
    EXPECT_EQ(option.Length(), 0);
    // Assigning a string to itself must not release the text before it has been copied.
    const BString& same = copy;
    copy = same;
    EXPECT_STREQ(copy.String(), "-d192");
    // The source points into the buffer being replaced, so it has to be read before that buffer
    // goes; skipping two bytes of "-d192" leaves "192".
    copy = copy.String() + 2; // a part of itself
    EXPECT_STREQ(copy.String(), "192");
}

// A key's text in pages of its own, locked where the system allows it (as
// root, or under the usual lock limit, it does), through replacement and
// growth past a page.
TEST(SecretString, HoldsTheTextInLockedPages)
{
    SecretString secret;
    EXPECT_STREQ(secret.String(), "");
    secret.SetTo("a key");
    EXPECT_STREQ(secret.String(), "a key");
    EXPECT_EQ(secret.Length(), 5u);
    EXPECT_TRUE(secret.IsLocked());
    // 5000 bytes do not fit in one page of 4096, so the text must move to a larger area.
    const std::string long_text(5000, 'k');
    secret.SetTo(long_text.c_str());
    EXPECT_EQ(std::string(secret.String()), long_text);
    // Going back to a short text must leave no tail of the long one: the length is 5 again.
    secret.SetTo("short");
    EXPECT_STREQ(secret.String(), "short");
    EXPECT_EQ(secret.Length(), 5u);
    secret.Clear();
    EXPECT_STREQ(secret.String(), "");
    EXPECT_EQ(secret.Length(), 0u);
    secret.SetTo(nullptr);
    EXPECT_STREQ(secret.String(), "");
}

} // namespace
