// Hash functions and key classes of the hash maps: hash values, sharing and
// release of CSzMapKey texts (also across threads), self-assignment, null and
// empty texts, the fixed CSSzMapKey and the byte-string CBinaryMapKey.
#include "kordo/map_keys.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using Kordo::CBinaryMapKey;
using Kordo::CSSzMapKey;
using Kordo::CSzMapKey;
using Kordo::HashKey;

namespace {

// The reference count of a shared text: the 32-bit word in front of it.
int32_t Count(const CSzMapKey& key) {
    // The key must hold a text: for a null c_str() there is no word in front to read. memcpy
    // copies the four bytes without relying on their alignment or type. The read is not atomic, so
    // the value can be trusted only while no other thread copies or drops the key.
    int32_t count = 0;
    memcpy(&count, key.c_str() - sizeof(int32_t), sizeof(count));
    return count;
}

// These pointers are only hashed, so they need not point at real memory. Values above 32 bits need
// a 64-bit uintptr_t.
const void* Address(uintptr_t value) {
    return reinterpret_cast<const void*>(value);
}

}  // namespace

// Each step is hash * 33 + character, starting from 0. For "abc": 97, then 97 * 33 + 98 = 3299,
// then 3299 * 33 + 99 = 108966. Characters from 0x80 up count as negative, so "\xff" adds -1 and
// gives 0xFFFFFFFF.
TEST(HashKey, StringsHashByTimes33WithSignedCharacters) {
    struct Case {
        const char* text;
        unsigned hash;
    };
    const Case cases[] = {
        {"abc", 108966u},
        {"abd", 108967u},
        {"a", 97u},
        {"", 0u},
        {nullptr, 0u},  // a null text hashes as ""
        {"\xff", 0xFFFFFFFFu},
        {"\x80", 0xFFFFFF80u},
        {"\xe9t\xe9", 4294946054u},
        {"hello world", 1239941340u},
        {"LISTENER[1]APP[2]", 912792634u},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HashKey(c.text), c.hash) << (c.text ? c.text : "(null)");
    }
}

// The shift works on the unsigned value, so zeros come in at the top: -1 gives 0x0FFFFFFF, not -1
// again. Sixteen neighbouring integers share one hash, as 0 and 15 show.
TEST(HashKey, IntegersAreShiftedRightByFour) {
    struct Case {
        int key;
        unsigned hash;
    };
    const Case cases[] = {
        {0, 0u}, {15, 0u}, {16, 1u}, {33, 2u}, {-1, 0x0FFFFFFFu}, {INT32_MIN, 0x08000000u},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HashKey(c.key), c.hash) << c.key;
    }
}

// Unlike the integer overload, the shift here keeps the sign. The low 32 bits 0x80000000 give
// 0xF8000000, while the integer INT32_MIN, with the same bits, gives 0x08000000.
TEST(HashKey, PointersHashTheirLowHalfAsSigned) {
    struct Case {
        uintptr_t address;
        unsigned hash;
    };
    const Case cases[] = {
        {0x0, 0u},
        {0x10, 1u},
        {0x7FFFFFF0, 0x07FFFFFFu},
        {0x80000000, 0xF8000000u},  // bit 31 set: the sign fills the top four bits
        {0xFFFFFFFF, 0xFFFFFFFFu},
        {0x100000010, 1u},  // the upper half does not take part
        {0x7FFF'8000'0000, 0xF8000000u},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HashKey(Address(c.address)), c.hash) << std::hex << c.address;
    }
}

// Size() counts the terminating NUL, so "abc" has size 4 and "" has size 1. That leaves size 0 for
// a key without a text, whose c_str() is null.
TEST(CSzMapKey, ConstructionFromTexts) {
    struct Case {
        const char* text;
        bool hasText;
        unsigned size;
    };
    const Case cases[] = {
        {nullptr, false, 0u},
        {"", true, 1u},
        {"abc", true, 4u},
        {"a longer name with blanks", true, 26u},
    };
    for (const Case& c : cases) {
        const CSzMapKey key(c.text);
        EXPECT_EQ(key.Size(), c.size);
        // Fatal on a mismatch, because the checks below read through the pointer, and Count() also
        // reads the word before it.
        ASSERT_EQ(key.c_str() != nullptr, c.hasText);
        if (c.hasText) {
            EXPECT_STREQ(key.c_str(), c.text);
            EXPECT_NE(key.c_str(), c.text) << "the key holds its own copy";
            EXPECT_EQ(Count(key), 1);
        }
    }
    const CSzMapKey empty;
    EXPECT_EQ(empty.c_str(), nullptr);
    EXPECT_EQ(empty.Size(), 0u);
}

TEST(CSzMapKey, KeepsItsTextWhenTheSourceChanges) {
    // A writable array, not a literal, so that the source can change after the key is built. A key
    // that kept only the pointer would now read "Xame".
    char source[] = "name";
    const CSzMapKey key(source);
    source[0] = 'X';
    EXPECT_STREQ(key.c_str(), "name");
}

// Three copies, four destructions: the text stays readable up to the last
// one, which frees it (LeakSanitizer and AddressSanitizer check the rest).
TEST(CSzMapKey, CopiesShareOneTextFreedByTheLastOwner) {
    // Heap objects let the test choose the order of destruction. The original goes first, so the
    // text has to outlive the key that created it.
    auto* original = new CSzMapKey("shared");
    const char* text = original->c_str();
    auto* a = new CSzMapKey(*original);
    auto* b = new CSzMapKey(*a);
    // This key starts without a text and gets its share through assignment, while a and b use the
    // copy constructor. Both ways must add one to the same count.
    auto* c = new CSzMapKey;
    *c = *b;
    for (const CSzMapKey* k : {original, a, b, c}) {
        EXPECT_EQ(k->c_str(), text);
        EXPECT_EQ(k->Size(), 7u);
    }
    EXPECT_EQ(Count(*c), 4);

    // Every count is read through a key that is still alive. After the last delete the text is
    // gone, and neither the saved pointer nor Count() may be used on it.
    delete original;
    EXPECT_EQ(Count(*a), 3);
    delete b;
    EXPECT_EQ(Count(*a), 2);
    delete c;
    EXPECT_EQ(Count(*a), 1);
    EXPECT_STREQ(a->c_str(), "shared");
    delete a;
}

TEST(CSzMapKey, SelfAssignmentKeepsTheText) {
    CSzMapKey key("only owner");
    CSzMapKey& alias = key;
    // The count is 1 here. An assignment that released the old text before taking a share of the
    // new one would free the very text it is about to keep.
    key = alias;
    EXPECT_STREQ(key.c_str(), "only owner");
    EXPECT_EQ(Count(key), 1);

    // The same through indices that happen to meet.
    std::vector<CSzMapKey> keys{CSzMapKey("x"), CSzMapKey("y")};
    // With two elements the source index is 2 - 1 = 1, the same as the target, so the element is
    // assigned to itself.
    const size_t target = 1;
    const size_t source = keys.size() - 1;
    keys[target] = keys[source];
    EXPECT_STREQ(keys[1].c_str(), "y");
    // The vector copied its elements from temporaries that ended with the declaration, so the
    // element is the only owner left.
    EXPECT_EQ(Count(keys[1]), 1);
}

TEST(CSzMapKey, AssignmentReleasesTheOldTextAndSharesTheNew) {
    CSzMapKey first("first");
    CSzMapKey second("second");
    CSzMapKey holder(first);
    EXPECT_EQ(Count(first), 2);

    // One assignment moves two counts: "first" drops from 2 to 1 and "second" rises from 1 to 2.
    holder = second;
    EXPECT_EQ(Count(first), 1);
    EXPECT_EQ(Count(second), 2);
    EXPECT_EQ(holder.c_str(), second.c_str());

    // Between two keys that already share one text, nothing changes.
    CSzMapKey twin(second);
    // The twin has already raised the count to 3. The assignment takes one share and gives one
    // back, so it must still be 3 afterwards.
    holder = twin;
    EXPECT_EQ(Count(second), 3);

    // Assigning a key without a text still has to release the old share. Only second and twin
    // remain, hence the count of 2 below.
    holder = CSzMapKey();
    EXPECT_EQ(holder.c_str(), nullptr);
    EXPECT_EQ(holder.Size(), 0u);
    EXPECT_EQ(Count(second), 2);

    // The braces matter: with parentheses this line would declare a function instead of a key.
    CSzMapKey fromEmpty{CSzMapKey()};
    EXPECT_EQ(fromEmpty.c_str(), nullptr);
}

// A null key and an empty key differ in c_str() and Size() but compare equal, in both directions.
// Letters are compared with their case, and a mere prefix is not equal.
TEST(CSzMapKey, EqualityTreatsNullAsEmpty) {
    struct Case {
        const char* key;
        const char* text;
        bool equal;
    };
    const Case cases[] = {
        {"abc", "abc", true},     {"abc", "abd", false}, {"abc", "ab", false},  {"ab", "abc", false},
        {"ABC", "abc", false},    {"", "", true},        {"", nullptr, true},   {nullptr, "", true},
        {nullptr, nullptr, true}, {nullptr, "a", false}, {"a", nullptr, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CSzMapKey(c.key) == c.text, c.equal)
            << (c.key ? c.key : "(null)") << " vs " << (c.text ? c.text : "(null)");
    }
}

// The order takes 0x80 as 128, so it sorts after 'a' (97), although the hash takes the same byte
// as -128. Null and "" are not less than each other either way, which makes them equivalent and
// agrees with operator==.
TEST(CSzMapKey, OrderComparesBytesAsUnsigned) {
    struct Case {
        const char* left;
        const char* right;
        bool less;
    };
    const Case cases[] = {
        {"abc", "abd", true}, {"abd", "abc", false}, {"ab", "abc", true},  {"abc", "abc", false},
        {"a", "\x80", true},  {"\x80", "a", false},  {nullptr, "a", true}, {"a", nullptr, false},
        {nullptr, "", false}, {"", nullptr, false},  {"Z", "a", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CSzMapKey(c.left) < CSzMapKey(c.right), c.less)
            << (c.left ? c.left : "(null)") << " < " << (c.right ? c.right : "(null)");
    }
}

// Copies of one key made and dropped on several threads at once: the count
// must come back to exactly the one original owner.
TEST(CSzMapKey, CopiesOnManyThreadsKeepTheCountExact) {
    const CSzMapKey original("shared across threads");
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            // The threads wait here until all have been started, so that their rounds overlap
            // instead of running one after another.
            while (!go.load()) {
                std::this_thread::yield();
            }
            CSzMapKey held;
            for (int i = 0; i < kRounds; ++i) {
                CSzMapKey copy(original);
                // From the second round on, held already shares the text, so this assignment gives
                // up one share and takes another while other threads change the same count.
                held = copy;
                if (strcmp(held.c_str(), "shared across threads") != 0) {
                    ADD_FAILURE() << "text changed under a copy";
                    return;
                }
            }
        });
    }
    go = true;
    // The lambdas capture local variables by reference, so every thread must end before this
    // function does. Joining also makes sure that each held key has dropped its share before the
    // count is read.
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(Count(original), 1);
}

TEST(CSSzMapKey, HoldsAtMost64Characters) {
    // The cases below point into this string, so it has to stay alive and unchanged while they are
    // used.
    const std::string seventy(70, 'q');
    struct Case {
        const char* text;
        std::string held;
    };
    // Longer texts are cut, not refused. The limit is tried from above (70 characters), at it (64)
    // and just below it (63), and a null text is held as "".
    const Case cases[] = {
        {nullptr, ""},
        {"", ""},
        {"short", "short"},
        {seventy.c_str(), std::string(64, 'q')},
        {seventy.c_str() + 6, std::string(64, 'q')},  // exactly 64
        {seventy.c_str() + 7, std::string(63, 'q')},
    };
    for (const Case& c : cases) {
        const CSSzMapKey key(c.text);
        EXPECT_EQ(std::string(key.c_str()), c.held);
        EXPECT_TRUE(key == c.held.c_str());
    }
}

TEST(CSSzMapKey, CopiesCompareAndOrder) {
    CSSzMapKey a("alpha");
    CSSzMapKey b(a);
    EXPECT_TRUE(b == "alpha");
    EXPECT_NE(b.c_str(), a.c_str()) << "each key holds its own characters";
    b = CSSzMapKey("beta");
    CSSzMapKey& same = b;
    // Self-assignment must leave the characters in place here too, though no shared count is
    // involved.
    b = same;
    EXPECT_TRUE(b == "beta");
    EXPECT_TRUE(a < b);
    EXPECT_FALSE(b < a);
    EXPECT_TRUE(CSSzMapKey() == nullptr);
    // As with CSzMapKey, bytes compare as unsigned: 0xE9 is 233 and sorts after 'a' (97).
    EXPECT_TRUE(CSSzMapKey("a") < CSSzMapKey("\xe9"));
}

TEST(CBinaryMapKey, HashesBytesAsSignedValues) {
    struct Case {
        std::string bytes;
        unsigned hash;
    };
    // The scheme is the one used for strings, so "abc" gives the same 108966. A NUL byte adds
    // nothing but still multiplies: 97, 97 * 33 = 3201, then 3201 * 33 + 99 = 105732.
    const Case cases[] = {
        {"abc", 108966u},
        {std::string("a\0c", 3), 97u * 33 * 33 + 99u},  // embedded NUL counts
        {"\xff", 0xFFFFFFFFu},
        {"", 0u},
    };
    for (const Case& c : cases) {
        const CBinaryMapKey key(c.bytes.data(), static_cast<unsigned>(c.bytes.size()));
        EXPECT_EQ(key.Hash(), c.hash);
        EXPECT_EQ(HashKey(key), c.hash);
    }
    // The stated size of 5 must be ignored, since there are no bytes behind a null pointer to hash
    // or copy.
    EXPECT_EQ(CBinaryMapKey(nullptr, 5).Hash(), 0u) << "null data makes an empty key";
}

TEST(CBinaryMapKey, EqualityNeedsEqualSizesAndBytes) {
    struct Case {
        std::string left;
        std::string right;
        bool equal;
    };
    // The pair with embedded NULs differs only after the NUL, so a comparison that stopped there
    // like strcmp would wrongly call them equal. The explicit length 3 keeps those bytes in the
    // std::string.
    const Case cases[] = {
        {"abc", "abc", true}, {"abc", "abd", false},
        {"abc", "ab", false}, {std::string("a\0b", 3), std::string("a\0c", 3), false},
        {"", "", true},
    };
    for (const Case& c : cases) {
        const CBinaryMapKey l(c.left.data(), static_cast<unsigned>(c.left.size()));
        const CBinaryMapKey r(c.right.data(), static_cast<unsigned>(c.right.size()));
        EXPECT_EQ(l == r, c.equal) << c.left << " vs " << c.right;
    }
}

TEST(CBinaryMapKey, CopiesOwnTheirBytes) {
    unsigned char bytes[] = {1, 2, 3, 0x80};
    CBinaryMapKey original(bytes, sizeof(bytes));
    bytes[0] = 9;
    // The temporary string ends with this statement, so the key must have copied the four bytes by
    // then.
    const CBinaryMapKey expected(std::string("\x01\x02\x03\x80").data(), 4);
    EXPECT_TRUE(original == expected);

    CBinaryMapKey copy(original);
    CBinaryMapKey assigned;
    assigned = copy;
    CBinaryMapKey& itself = assigned;
    // Here the key owns its bytes alone, so freeing them before copying from the source would lose
    // them.
    assigned = itself;
    EXPECT_TRUE(copy == expected);
    EXPECT_TRUE(assigned == expected);

    assigned = CBinaryMapKey();
    EXPECT_FALSE(assigned == expected);
    EXPECT_TRUE(assigned == CBinaryMapKey());
}
