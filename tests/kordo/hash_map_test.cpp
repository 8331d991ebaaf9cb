// CHashMap with int, string, pointer and byte-string keys: bucket placement and
// iteration order, the lookup, insert and remove paths, reuse of pooled
// entries and the lifetime of class keys and values.
#include "kordo/hash_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

using Kordo::CBinaryMapKey;
using Kordo::CSzMapKey;

namespace {

using IntMap = Kordo::CHashMap<int, int, int, int>;
using NameMap = Kordo::CHashMap<CSzMapKey, const char*, int, int>;
using PtrMap = Kordo::CHashMap<void*, void*, int, int>;

// Walks the map with GetNext, which fills key and value, moves pos on and returns false at the
// end. Each key is copied out before the next call overwrites it. An empty map gives an empty
// vector. Key and Value cannot be deduced from the map argument, so callers name them.
template <class Map, class Key, class Value>
std::vector<Key> KeysInOrder(const Map& map) {
    std::vector<Key> keys;
    Key key{};
    Value value{};
    auto pos = map.FirstPosition();
    while (map.GetNext(pos, key, value)) {
        keys.push_back(key);
    }
    // The walk must end on the null position, which is also what FirstPosition returns for an
    // empty map.
    EXPECT_EQ(pos, nullptr);
    return keys;
}

std::vector<int> IntKeys(const IntMap& map) {
    return KeysInOrder<IntMap, int, int>(map);
}

std::vector<std::string> Names(const NameMap& map) {
    std::vector<std::string> names;
    for (const CSzMapKey& k : KeysInOrder<NameMap, CSzMapKey, int>(map)) {
        // A std::string must not be built from a null pointer, so a key without text gets a
        // visible name. The key "" keeps a non-null text and comes out as "".
        names.emplace_back(k.c_str() ? k.c_str() : "(empty)");
    }
    return names;
}

void* Fake(uintptr_t address) {
    return reinterpret_cast<void*>(address);
}

}  // namespace

TEST(CHashMap, UnsizedMapWorksWith17BucketsMadeAtFirstInsertion) {
    // The constructor argument is the number of entries in a pool block, not a number of buckets.
    NameMap map(10);
    int value = 0;
    // Lookup, removal and iteration must all cope with a map that has no bucket table yet.
    EXPECT_FALSE(map.Lookup("abc", value));
    EXPECT_EQ(map.RemoveKey("abc"), 0);
    EXPECT_EQ(map.FirstPosition(), nullptr);
    EXPECT_EQ(map.GetCount(), 0);

    ASSERT_NE(map.SetAt("abc", 5), nullptr);
    EXPECT_TRUE(map.Lookup("abc", value));
    EXPECT_EQ(value, 5);
    EXPECT_EQ(map.GetCount(), 1);
    // The first position of a filled map is a marker and not the address of an entry: it may be
    // handed to GetNext but not dereferenced.
    EXPECT_EQ(reinterpret_cast<intptr_t>(map.FirstPosition()), -1) << "before the first entry";
}

// Order is bucket order (hash % bucket count), and within a bucket the most
// recently inserted entry comes first. Integer keys hash to key >> 4.
TEST(CHashMap, IntKeysIterateInBucketOrderNewestFirst) {
    struct Case {
        unsigned buckets;
        std::vector<int> inserted;
        std::vector<int> order;
    };
    const Case cases[] = {
        // hashes 3, 1, 1, 20, 0, 17 -> buckets 3, 1, 1, 3, 0, 0 of 17
        {17, {48, 16, 17, 320, 0, 272}, {272, 0, 17, 16, 320, 48}},
        // hashes 101, 5, 106 -> buckets 0, 5, 5 of 101
        {101, {1616, 80, 1696}, {1616, 1696, 80}},
        // keys 0..15 all hash to 0: one chain, newest first
        {1009, {3, 7, 15, 0}, {0, 15, 7, 3}},
        // negative keys: -1 hashes to 0x0FFFFFFF, bucket 268435455 % 17 = 15
        {17, {-1, 32, 16}, {16, 32, -1}},
    };
    for (const Case& c : cases) {
        IntMap map(10);
        // The bucket count has to be set before the keys go in, because it decides the order
        // checked below.
        ASSERT_TRUE(map.InitBuckets(c.buckets, true));
        for (int k : c.inserted) {
            *map[k] = k * 2;
        }
        // In the first case bucket 0 gives 272 before 0, bucket 1 gives 17 before 16 and bucket 3
        // gives 320 before 48, each time the later insertion first. The last case shows that the
        // shift of an int key is unsigned: -1 keeps no sign bits.
        EXPECT_EQ(IntKeys(map), c.order) << c.buckets << " buckets";
        EXPECT_EQ(map.GetCount(), static_cast<int>(c.inserted.size()));
    }
}

TEST(CHashMap, StringKeysLandInTheirBuckets) {
    NameMap map(10);
    // abc 108966 % 17 = 13, abd 14, "a" 12, "hello world" 15, "", "aa" and "bb" 0
    for (const char* name : {"abd", "abc", "hello world", "a", "aa", "", "bb"}) {
        ASSERT_NE(map[name], nullptr) << name;
    }
    // Bucket 0 received "aa", "" and "bb" in that order and so lists them backwards; the other
    // buckets, 12 to 15, hold one name each.
    const std::vector<std::string> expected{"bb", "", "aa", "a", "abc", "abd", "hello world"};
    EXPECT_EQ(Names(map), expected);

    NameMap::entry* abc = map.AddOrSet("abc", 1);
    ASSERT_NE(abc, nullptr);
    // The value agrees with multiplying by 33 and adding each character code: 97, then 97 * 33 +
    // 98 = 3299, then 3299 * 33 + 99 = 108966. The entry stores it before the reduction to a
    // bucket number.
    EXPECT_EQ(abc->hash, 108966u) << "the full hash is kept";
    EXPECT_EQ(abc->hash % 17, 13u);
    EXPECT_EQ(map.AddOrSet("abd", 1)->hash % 17, 14u);
}

TEST(CHashMap, OperatorIndexCreatesOnceWithZeroedValue) {
    IntMap map(10);
    // The index operator returns a pointer to the value inside the entry, not a reference, so it
    // is checked before it is used.
    int* first = map[42];
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(*first, 0);
    *first = 7;
    EXPECT_EQ(map[42], first) << "an existing entry is used unchanged";
    EXPECT_EQ(*map[42], 7);
    EXPECT_EQ(map.GetCount(), 1);

    // SetAt returns the address of the value and AddOrSet the entry around it. Both must find the
    // entry made above: equal addresses prove that the value was overwritten in place and no
    // second entry was made.
    EXPECT_EQ(map.SetAt(42, 8), first);
    IntMap::entry* e = map.AddOrSet(42, 9);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(&e->value, first);
    EXPECT_EQ(e->key, 42);
    int value = 0;
    EXPECT_TRUE(map.Lookup(42, value));
    EXPECT_EQ(value, 9);
    EXPECT_EQ(map.GetCount(), 1);
    EXPECT_FALSE(map.Lookup(43, value));
    EXPECT_EQ(value, 9) << "a failed lookup leaves the value alone";
}

// Keys 1, 2 and 3 share hash 0, so they form one chain 3 -> 2 -> 1: removal
// at its head, middle and tail, and of keys that are not there.
TEST(CHashMap, RemoveKeyAnywhereInAChain) {
    struct Case {
        int removed;
        int result;
        std::vector<int> left;
    };
    const Case cases[] = {
        {3, 1, {2, 1}}, {2, 1, {3, 1}}, {1, 1, {3, 2}}, {4, 0, {3, 2, 1}}, {16, 0, {3, 2, 1}},
    };
    for (const Case& c : cases) {
        IntMap map(10);
        for (int k : {1, 2, 3}) {
            map.SetAt(k, k);
        }
        // Key 4 also hashes to 0, so its removal walks the whole chain and finds nothing; key 16
        // hashes to 1 and meets an empty bucket. Neither may disturb the chain.
        EXPECT_EQ(map.RemoveKey(c.removed), c.result) << c.removed;
        EXPECT_EQ(IntKeys(map), c.left) << c.removed;
        EXPECT_EQ(map.GetCount(), static_cast<int>(c.left.size()));
        EXPECT_EQ(map.RemoveKey(c.removed), 0) << "already gone";
    }
}

TEST(CHashMap, BlocksGrowByBlockSizeAndEntriesAreReused) {
    IntMap map(10);
    std::vector<IntMap::entry*> entries;
    for (int k = 0; k < 11; ++k) {
        // Key k * 16 hashes to k, so the eleven keys fall into eleven different buckets and only
        // the pool decides which address an entry gets.
        entries.push_back(map.AddOrSet(k * 16, k));
        ASSERT_NE(entries.back(), nullptr);
    }
    // The first block gives its ten entries in address order; the eleventh
    // entry comes from a second block.
    for (int i = 1; i < 10; ++i) {
        EXPECT_EQ(entries[i], entries[i - 1] + 1) << i;
    }
    EXPECT_NE(entries[10], entries[9] + 1);
    // A set, because the checks below ask which entries are used again and not in what order.
    const std::set<IntMap::entry*> firstEleven(entries.begin(), entries.end());

    for (int k = 0; k < 11; ++k) {
        ASSERT_EQ(map.RemoveKey(k * 16), 1);
    }
    EXPECT_EQ(map.GetCount(), 0);
    std::set<IntMap::entry*> reused;
    for (int k = 100; k < 111; ++k) {
        // Keys that were never in the map before, so a match can only come from the pool and not
        // from an entry that was left in place.
        reused.insert(map.AddOrSet(k * 16, k));
    }
    EXPECT_EQ(reused, firstEleven) << "no further block";

    EXPECT_TRUE(map.RemoveAll());
    EXPECT_EQ(map.GetCount(), 0);
    EXPECT_EQ(map.FirstPosition(), nullptr);
    int value = 0;
    EXPECT_FALSE(map.Lookup(100 * 16, value));
    for (int k = 0; k < 10; ++k) {
        // Ten of the eleven known entries are enough here. Keys 0 to 9 all hash to 0, so they also
        // form a single chain in the emptied table.
        EXPECT_EQ(firstEleven.count(map.AddOrSet(k, k)), 1u) << "freed entries come back";
    }
    EXPECT_EQ(IntKeys(map).size(), 10u);
}

TEST(CHashMap, IterationVisitsEveryEntryOnce) {
    struct Case {
        unsigned buckets;
        int entries;
    };
    // The pairs cover a table without entries, long chains (500 keys in 17 buckets, about 29 each)
    // and a table in which most buckets are empty and have to be skipped.
    const Case cases[] = {{17, 0}, {17, 1}, {17, 500}, {101, 1000}, {10007, 300}};
    for (const Case& c : cases) {
        IntMap map(10);
        ASSERT_TRUE(map.InitBuckets(c.buckets, false));
        for (int k = 0; k < c.entries; ++k) {
            // The step of 7 keeps the keys distinct, and the start at -1000 brings in negative
            // ones.
            map.SetAt(k * 7 - 1000, k);
        }
        const std::vector<int> keys = IntKeys(map);
        const std::set<int> distinct(keys.begin(), keys.end());
        // A missed entry makes both sizes too small; an entry visited twice makes only the number
        // of distinct keys too small.
        EXPECT_EQ(keys.size(), static_cast<size_t>(c.entries));
        EXPECT_EQ(distinct.size(), static_cast<size_t>(c.entries));
    }
    IntMap map(10);
    IntMap::position none = nullptr;
    int key = 0;
    int value = 0;
    // A null position ends the walk at once, even on a map that has never had a bucket table.
    EXPECT_FALSE(map.GetNext(none, key, value));
}

TEST(CHashMap, InitBucketsRefusesZeroAndEmptiesAFilledMap) {
    IntMap map(10);
    EXPECT_FALSE(map.InitBuckets(0, true)) << "0 buckets would divide by zero";
    map.SetAt(5, 5);
    EXPECT_FALSE(map.InitBuckets(0, false));
    // A refused call must leave the existing table and its entries alone.
    EXPECT_EQ(map.GetCount(), 1);

    // A new bucket count does not carry the old entries over: the map is empty afterwards.
    ASSERT_TRUE(map.InitBuckets(101, false));
    EXPECT_EQ(map.GetCount(), 0);
    EXPECT_EQ(map.FirstPosition(), nullptr);
    map.SetAt(1616, 1);  // bucket 0 of 101
    map.SetAt(80, 2);    // bucket 5
    // The order proves that the new count is in use. With 17 buckets, hash 101 would fall into
    // bucket 16 and 80 would come first.
    EXPECT_EQ(IntKeys(map), (std::vector<int>{1616, 80}));
}

TEST(CHashMap, StringKeysAreCopiedAndSharedOut) {
    NameMap map(10);
    char name[] = "EURUSD";
    *map[name] = 1;
    name[0] = 'X';
    int value = 0;
    EXPECT_TRUE(map.Lookup("EURUSD", value));
    // The array now reads "XURUSD". The stored key must not have followed the change.
    EXPECT_FALSE(map.Lookup(name, value));

    NameMap::entry* e = map.AddOrSet("EURUSD", 2);
    ASSERT_NE(e, nullptr);
    CSzMapKey key;
    auto pos = map.FirstPosition();
    ASSERT_TRUE(map.GetNext(pos, key, value));
    // Addresses are compared, not texts: a copied key refers to the same characters as the entry.
    EXPECT_EQ(key.c_str(), e->key.c_str()) << "GetNext shares the stored text";
    EXPECT_EQ(value, 2);
    EXPECT_EQ(map.RemoveKey("EURUSD"), 1);
    EXPECT_STREQ(key.c_str(), "EURUSD") << "the shared text outlives the entry";
}

TEST(CHashMap, NullAndEmptyStringKeysAreOneKey) {
    NameMap map(10);
    // Null and "" must hash alike and compare equal, otherwise the lookups and removals below
    // would miss the entry.
    ASSERT_NE(map.SetAt(nullptr, 3), nullptr);
    int value = 0;
    EXPECT_TRUE(map.Lookup("", value));
    EXPECT_EQ(value, 3);
    EXPECT_TRUE(map.Lookup(nullptr, value));
    *map[""] = 4;
    EXPECT_EQ(map.GetCount(), 1);
    EXPECT_TRUE(map.Lookup(nullptr, value));
    EXPECT_EQ(value, 4);
    EXPECT_EQ(map.RemoveKey(""), 1);
    EXPECT_EQ(map.RemoveKey(nullptr), 0);
    EXPECT_EQ(map.GetCount(), 0);
}

// Addresses are never dereferenced; some of these stand for objects above
// 2^31 and above 2^32, whose low halves collide.
TEST(CHashMap, PointerKeysHashTheirLowHalf) {
    PtrMap map(10);
    struct Case {
        uintptr_t address;
        unsigned hash;
    };
    const Case cases[] = {
        {0x10, 1u},
        {0x80000000, 0xF8000000u},
        {0x180000000, 0xF8000000u},
        {0x7FFF00000010, 1u},
    };
    int n = 0;
    for (const Case& c : cases) {
        PtrMap::entry* e = map.AddOrSet(Fake(c.address), ++n);
        ASSERT_NE(e, nullptr);
        // The low 32 bits are taken as a signed number and shifted right by 4, so 0x80000000
        // becomes 0xF8000000 and not 0x08000000. Int keys differ in this: their shift brings in
        // zeros.
        EXPECT_EQ(e->hash, c.hash) << std::hex << c.address;
    }
    // Keys are compared as whole pointers, so the pairs with equal hashes stay separate entries in
    // one chain.
    EXPECT_EQ(map.GetCount(), 4) << "equal hashes, distinct keys";
    n = 0;
    for (const Case& c : cases) {
        int value = 0;
        EXPECT_TRUE(map.Lookup(Fake(c.address), value));
        EXPECT_EQ(value, ++n);
    }
    // Removes one key of a colliding pair; the other has the same hash and must still be found.
    EXPECT_EQ(map.RemoveKey(Fake(0x80000000)), 1);
    int value = 0;
    EXPECT_TRUE(map.Lookup(Fake(0x180000000), value));
    EXPECT_FALSE(map.Lookup(Fake(0x80000000), value));

    // Real objects as keys, each mapped to itself.
    int objects[3] = {};
    Kordo::CHashMap<int*, int*, int*, int*> self(10);
    for (int& o : objects) {
        self.SetAt(&o, &o);
    }
    for (int& o : objects) {
        int* found = nullptr;
        EXPECT_TRUE(self.Lookup(&o, found));
        EXPECT_EQ(found, &o);
    }
}

TEST(CHashMap, ByteStringKeys) {
    Kordo::CHashMap<CBinaryMapKey, const CBinaryMapKey&, int, int> map(10);
    // The length is given because construction from the literal alone would stop at the embedded
    // nul. The two keys differ only behind that nul, so a comparison as C strings would take them
    // for one.
    const std::string a("a\0b", 3);
    const std::string b("a\0c", 3);
    map.SetAt(CBinaryMapKey(a.data(), 3), 1);
    map.SetAt(CBinaryMapKey(b.data(), 3), 2);
    EXPECT_EQ(map.GetCount(), 2);
    int value = 0;
    EXPECT_TRUE(map.Lookup(CBinaryMapKey(b.data(), 3), value));
    EXPECT_EQ(value, 2);
    // The first two bytes of a stored key are a different key: the length counts.
    EXPECT_FALSE(map.Lookup(CBinaryMapKey(a.data(), 2), value));
    EXPECT_EQ(map.RemoveKey(CBinaryMapKey(a.data(), 3)), 1);
    EXPECT_EQ(map.GetCount(), 1);
}

// Values of a class type are constructed and destroyed with their entries;
// LeakSanitizer reports any text left behind by a removal, a RemoveAll or the
// destructor.
TEST(CHashMap, ClassValuesLiveAsLongAsTheirEntries) {
    Kordo::CHashMap<int, int, CSzMapKey, const char*> map(10);
    CSzMapKey* fresh = map[1];
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->c_str(), nullptr) << "a new value starts empty";
    for (int k = 0; k < 25; ++k) {
        // The temporary string dies at the end of this statement, so the map must have copied the
        // text by then. Key 1 already exists and has its value replaced; 25 entries need three
        // blocks.
        map.SetAt(k, ("value " + std::to_string(k)).c_str());
    }
    CSzMapKey value;
    EXPECT_TRUE(map.Lookup(7, value));
    EXPECT_STREQ(value.c_str(), "value 7");
    EXPECT_EQ(map.RemoveKey(7), 1);
    // The value that Lookup handed out stays valid after its entry is gone.
    EXPECT_STREQ(value.c_str(), "value 7");
    EXPECT_TRUE(map.RemoveAll());
    for (int k = 0; k < 5; ++k) {
        // These entries are left for the destructor of the map to clean up.
        map.SetAt(k, "again");
    }
}

TEST(CHashMap, ModifiableTextsHashAsTexts) {
    // The argument type is char*, which must reach the hash for texts. The hash for pointers would
    // work on the address, and the two arrays have different ones.
    Kordo::CHashMap<CSzMapKey, char*, int, int> map(10);
    char first[] = "name";
    char second[] = "name";
    map.SetAt(first, 1);
    int value = 0;
    EXPECT_TRUE(map.Lookup(second, value)) << "equal texts at other addresses are the same key";
    EXPECT_EQ(value, 1);
}
