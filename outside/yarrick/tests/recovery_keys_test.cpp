// The recovery keys of the store against the private slapd of
// directory_env.cpp: what each enumeration selects from the seeded keys, and
// the writes read back with ldapsearch. Keys these tests add are removed
// again, so that the enumerations see the seed whatever the order.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "directory_env.h"
#include "ldif_values.h"
#include "platform/catch_all.h"
#include "qe/guard.h"
#include "yarrick/yarrick.h"

using namespace Yarrick2;
using namespace yarrick_test;

namespace {

std::vector<std::wstring> Ids(std::shared_ptr<IRecoveryKeyEnumerator> const& keys)
{
    std::vector<std::wstring> out;
    keys->Reset();
    while (keys->MoveNext())
        out.push_back(keys->Current()->GetId());
    return out;
}

std::map<std::string, std::string> Stored(std::wstring const& id, std::string const& attr)
{
    return FromLdif(Env().Server().Search("o=Vantorel Recovery Keys",
                                          "(&(objectClass=yrkRecoveryKey)(yrkRkId=" + Narrow(id) + "))", attr),
                    attr);
}

long long KeysCounter()
{
    auto const values =
        FromLdif(Env().Server().Search("o=Vantorel Recovery Keys", "(objectClass=*)", "yrkUsn", "base"), "yrkUsn");
    return values.empty() || values.begin()->second.empty() ? -1 : std::stoll(values.begin()->second);
}

// Removes recovery keys when the test ends, however it ends.
struct RemoveAtEnd {
    std::vector<std::wstring> ids;
    ~RemoveAtEnd()
    {
        try {
            auto store = Env().Open();
            auto keys = store->GetRecoveryKeys();
            for (std::wstring const& id : ids)
                while (keys->FindKey(id))
                    keys->RemoveKey(id);
        } VELIX_CATCH_EVERYTHING {
        }
    }
};

} // namespace

// Every enumeration over the seed: kinds (empty is every kind, 1 also takes
// 0), exact subsystems, each key once, and the keys of the computer whose
// account is gone only from EnumerateAllKeys; the order is by first number,
// then computer, then id.
TEST(StoreRecoveryKeys, EnumerationsSelectAsTheirFiltersSay)
{
    using Enumerate = std::function<std::shared_ptr<IRecoveryKeyEnumerator>(IRecoveryKeys&)>;
    std::wstring const pc1 = Sid(1, 1001), pc2 = Sid(1, 1002), gone = Sid(1, 1099);
    struct Case {
        char const* name;
        Enumerate run;
        std::vector<std::wstring> ids;
    };
    std::vector<Case> const cases = {
        {"every live key", [](IRecoveryKeys& k) { return k.EnumerateKeys({}, L""); },
         {L"RK-PC1-C", L"RK-PC1-R", L"RK-PC2-D", L"RK-PC3-X", L"RK-PC2-A", L"RK-PC2-R", L"RK-PC4-Z"}},
        {"computer keys of FDE, kind 0 with them", [](IRecoveryKeys& k) { return k.EnumerateKeys({1}, L"FDE"); },
         {L"RK-PC1-C", L"RK-PC2-A", L"RK-PC4-Z"}},
        {"kind 0 alone", [](IRecoveryKeys& k) { return k.EnumerateKeys({0}, L""); }, {L"RK-PC2-D", L"RK-PC4-Z"}},
        {"removable drives then computers", [](IRecoveryKeys& k) { return k.EnumerateKeys({2, 1}, L"DSKCRYPT"); },
         {L"RK-PC2-D", L"RK-PC2-R"}},
        {"an unknown kind", [](IRecoveryKeys& k) { return k.EnumerateKeys({3}, L"FDE"); }, {L"RK-PC3-X"}},
        {"subsystems are exact", [](IRecoveryKeys& k) { return k.EnumerateKeys({1, 2}, L"fde"); }, {}},
        {"all keys, the gone computer's too", [](IRecoveryKeys& k) { return k.EnumerateAllKeys({1}, L"FDE"); },
         {L"RK-PC1-C", L"RK-GONE", L"RK-PC2-A", L"RK-PC4-Z"}},
        {"ids, each once, gone computer left out",
         [](IRecoveryKeys& k) {
             return k.EnumerateKeysByIds({L"RK-PC2-R", L"RK-PC1-C", L"RK-PC1-C", L"RK-GONE", L"RK-NONE"});
         },
         {L"RK-PC1-C", L"RK-PC2-R"}},
        {"ids compare exactly", [](IRecoveryKeys& k) { return k.EnumerateKeysByIds({L"rk-pc1-c"}); }, {}},
        {"no ids", [](IRecoveryKeys& k) { return k.EnumerateKeysByIds({}); }, {}},
        {"sids, every kind",
         [&](IRecoveryKeys& k) { return k.EnumerateKeysBySids({pc2, gone}, {}, L""); },
         {L"RK-PC2-D", L"RK-PC2-A", L"RK-PC2-R"}},
        {"sids with a kind and subsystem",
         [&](IRecoveryKeys& k) { return k.EnumerateKeysBySids({pc1, pc2}, {2}, L"FDE"); }, {L"RK-PC1-R"}},
        {"no sids", [](IRecoveryKeys& k) { return k.EnumerateKeysBySids({}, {}, L""); }, {}},
    };
    // The parts of the store reach the directory through it: it is kept open.
    auto store = Env().Open();
    auto keys = store->GetRecoveryKeys();
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Ids(c.run(*keys)), c.ids);
    }
    EXPECT_THROW(keys->EnumerateKeysBySids({L"not-a-sid"}, {}, L""), qe::Guard::CArgumentException);
}

// A key as the seed stored it, read through every accessor; an enumerator
// hands each key over once.
TEST(StoreRecoveryKeys, AKeyReadsAsStored)
{
    // The parts of the store reach the directory through it: it is kept open.
    auto store = Env().Open();
    auto keys = store->GetRecoveryKeys();
    std::unique_ptr<IRecoveryKey> const key = keys->FindKey(L"RK-PC1-C");
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->GetType(), 1);
    EXPECT_EQ(key->GetSubsystem(), L"FDE");
    EXPECT_EQ(key->GetComment(), L"first \u00fc");
    EXPECT_EQ(key->GetCryptoKeyId(), L"K2");
    EXPECT_EQ(key->GetComputerId().toString(), Sid(1, 1001));
    CRecoveryKeyRecord const r = key->GetInfo();
    EXPECT_EQ(r.bindId, L"bind-RK-PC1-C");
    EXPECT_EQ(r.bindName, L"Volume RK-PC1-C");
    EXPECT_EQ(std::string(r.cryptoContainer.begin(), r.cryptoContainer.end()), std::string("box\0RK-PC1-C", 12));
    EXPECT_EQ(r.time, 1700000000);
    // FindKey reaches keys of gone computers, which enumerations leave out.
    ASSERT_NE(keys->FindKey(L"RK-GONE"), nullptr);
    EXPECT_EQ(keys->FindKey(L"RK-GONE")->GetComputerId().toString(), Sid(1, 1099));
    EXPECT_EQ(keys->FindKey(L"RK-NONE"), nullptr);

    auto all = keys->EnumerateKeysByIds({L"RK-PC2-D"});
    ASSERT_TRUE(all->MoveNext());
    std::unique_ptr<IRecoveryKey> const first = all->Current();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->GetType(), 0);
    EXPECT_EQ(first->GetInfo().time, 0);
    EXPECT_EQ(all->Current(), nullptr);
    EXPECT_FALSE(all->MoveNext());
}

// A key stored by an agent, its comment changed and cleared, replaced by a
// new version that keeps the comment, then removed; each a stamped write of
// the recovery-key database that ldapsearch reads back.
TEST(StoreRecoveryKeys, CommentReplaceAndRemoveReadBackWithLdapsearch)
{
    RemoveAtEnd cleanup{{L"RK-NEW"}};
    // The parts of the store reach the directory through it: it is kept open.
    auto store = Env().Open();
    auto keys = store->GetRecoveryKeys();
    CRecoveryKeyRecord record;
    record.id = L"RK-NEW";
    record.kind = 2;
    record.subsystem = L"FDE";
    record.bindId = L"usb-1";
    record.bindName = L"Stick";
    record.cryptoContainer = {1, 0, 2};
    record.time = 1700000100;
    record.cryptoKeyId = L"K2";
    long long const counter = KeysCounter();
    keys->SetRecoveryKey(CObjectId(Sid(1, 1004)), record);
    EXPECT_EQ(KeysCounter(), counter + 1);
    EXPECT_EQ(Stored(L"RK-NEW", "yrkRkCryptoKeyId").begin()->second, "K2");
    EXPECT_EQ(Ids(keys->EnumerateKeysBySids({Sid(1, 1004)}, {2}, L"FDE")), std::vector<std::wstring>{L"RK-NEW"});

    std::unique_ptr<IRecoveryKey> key = keys->FindKey(L"RK-NEW");
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->GetComment(), L"");
    // Beyond the basic plane: a surrogate pair in the stored bytes.
    key->SetComment(L"USB \u00fc \U0001F511");
    EXPECT_EQ(key->GetComment(), L"USB \u00fc \U0001F511");
    EXPECT_EQ(KeysCounter(), counter + 2);
    EXPECT_EQ(Stored(L"RK-NEW", "yrkRkComment").begin()->second,
              std::string("U\0S\0B\0 \0\xfc\0 \0\x3d\xd8\x11\xdd", 16));
    EXPECT_EQ(Stored(L"RK-NEW", "yrkUsnChanged").begin()->second, std::to_string(counter + 2));
    EXPECT_EQ(keys->FindKey(L"RK-NEW")->GetComment(), L"USB \u00fc \U0001F511");

    // A new version from the agent replaces the record and keeps the comment.
    record.bindName = L"Stick 2";
    keys->SetRecoveryKey(CObjectId(Sid(1, 1004)), record);
    std::unique_ptr<IRecoveryKey> const replaced = keys->FindKey(L"RK-NEW");
    EXPECT_EQ(replaced->GetInfo().bindName, L"Stick 2");
    EXPECT_EQ(replaced->GetComment(), L"USB \u00fc \U0001F511");

    key->SetComment(L"");
    EXPECT_EQ(Stored(L"RK-NEW", "yrkRkComment").begin()->second, "");
    EXPECT_EQ(keys->FindKey(L"RK-NEW")->GetComment(), L"");

    keys->RemoveKey(L"RK-NEW");
    EXPECT_EQ(KeysCounter(), counter + 5);
    EXPECT_EQ(keys->FindKey(L"RK-NEW"), nullptr);
    EXPECT_TRUE(Stored(L"RK-NEW", "cn").empty());
    EXPECT_THROW(keys->RemoveKey(L"RK-NEW"), qe::Guard::CInvalidOperationException);
    EXPECT_THROW(key->SetComment(L"gone"), qe::Guard::CInvalidOperationException);
    EXPECT_EQ(KeysCounter(), counter + 5);
}
