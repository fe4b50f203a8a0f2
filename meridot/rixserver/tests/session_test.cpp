// The session object in a real object model store: its fields as opened,
// the gateway set, a second insert under the same key, and its accessors on
// many threads while the store is in use.

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ko/exceptions.h"
#include "object_keys.h"
#include "rix/rix.h"
#include "rixserver/session.h"

using meridot_test::SessionKey;
using VelixServer::CSession;

namespace {

Rix::CObjectKey const kSessionAgentKey = Rix::MakeObjectKey(L"Service", L"Vantorel", L"S-1-5-21-1-2-3-1104");

SmartPtr<CSession> Insert(SmartPtr<Rix::IRix> const& rix, std::wstring const& id)
{
    SmartPtr<CSession> const session(new CSession(kSessionAgentKey, SessionKey(id)));
    SmartPtr<Rix::CRixObject> node(session);
    rix->Insert(node);
    return session;
}

TEST(Session, OpensEmptyAndKeepsWhatTheOpenerStores)
{
    SmartPtr<Rix::IRix> const rix = Rix::CreateRix(nullptr);
    SmartPtr<CSession> const session = Insert(rix, L"{6B29FC40-CA47-1067-B31D-00DD010662DA}");
    EXPECT_EQ(0u, session->GetAccessMask());
    EXPECT_TRUE(session->GetUserName().empty());
    EXPECT_TRUE(session->GetUserSid().empty());
    EXPECT_TRUE(session->GetSessionKey().empty());
    EXPECT_TRUE(session->GetSessionCryptoKey().IsEmpty());
    EXPECT_TRUE(session->GetKnownCryptoKey().empty());

    session->SetAccessMask(0x1065);
    session->SetUserName(L"DOM\\HOST");
    session->SetUserSid(L"S-1-5-21-1-2-3-1104");
    session->SetVersion(0x50002);
    session->SetBuild(1400);
    session->SetProductType(10);
    session->SetSessionKey({1, 2, 3});
    std::string secret = "private key bytes";
    session->SetSessionCryptoKey(qe::SecureBuf<char>(secret));
    session->SetKnownCryptoKey(L"{key}");

    // What a later request sees through the store.
    SmartPtr<CSession> const found(rix->Select(SessionKey(L"{6B29FC40-CA47-1067-B31D-00DD010662DA}")));
    ASSERT_TRUE(found);
    EXPECT_EQ(kSessionAgentKey, found->GetParentKey());
    EXPECT_EQ(0x1065u, found->GetAccessMask());
    EXPECT_EQ(L"DOM\\HOST", found->GetUserName());
    EXPECT_EQ(L"S-1-5-21-1-2-3-1104", found->GetUserSid());
    EXPECT_EQ((std::vector<BYTE>{1, 2, 3}), found->GetSessionKey());
    qe::SecureBuf<char> const key = found->GetSessionCryptoKey();
    auto const plain = key.GetPlainText();
    EXPECT_EQ("private key bytes", std::string(plain.Data(), plain.Length()));
    EXPECT_EQ(L"{key}", found->GetKnownCryptoKey());
    ASSERT_EQ(1u, rix->SelectChild(kSessionAgentKey, Rix::MakeObjectType(L"Session", L"Logic")).size());

    EXPECT_THROW(Insert(rix, L"{6B29FC40-CA47-1067-B31D-00DD010662DA}"), EGeneric);
    rix->Delete(SessionKey(L"{6B29FC40-CA47-1067-B31D-00DD010662DA}"), nullptr);
    EXPECT_FALSE(rix->TrySelect(SessionKey(L"{6B29FC40-CA47-1067-B31D-00DD010662DA}")));
}

TEST(Session, GatewaySetOperations)
{
    CSession session(kSessionAgentKey, SessionKey(L"s"));
    EXPECT_FALSE(session.HasGateway(L""));
    EXPECT_FALSE(session.HasGateway(L"g1"));
    session.RemoveGateway(L"g1");
    session.ClearGateways();
    EXPECT_FALSE(session.HasGateway(L"g1"));

    session.AddGateway(L"g1");
    session.AddGateway(L"g1");
    session.AddGateway(L"G1");
    EXPECT_TRUE(session.HasGateway(L"g1"));
    EXPECT_TRUE(session.HasGateway(L"G1")) << "ids compare exactly";
    session.RemoveGateway(L"g1");
    EXPECT_FALSE(session.HasGateway(L"g1")) << "an id added twice is kept once";
    EXPECT_TRUE(session.HasGateway(L"G1"));
    session.ClearGateways();
    EXPECT_FALSE(session.HasGateway(L"G1"));
}

// Readers of later requests and the key activities of the opening one reach
// the same object through the store at once.
TEST(Session, AccessorsOnManyThreads)
{
    SmartPtr<Rix::IRix> const rix = Rix::CreateRix(nullptr);
    Insert(rix, L"shared");
    std::atomic<bool> torn{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&rix, &torn, t] {
            for (int i = 0; i < 300; ++i) {
                SmartPtr<CSession> const session(rix->Select(SessionKey(L"shared")));
                std::wstring const gateway = L"g" + std::to_wstring(t);
                if (t % 2 == 0) {
                    std::wstring const name(8, wchar_t(L'a' + t));
                    session->SetUserName(name);
                    session->SetSessionKey(std::vector<BYTE>(16, BYTE(t)));
                    session->SetAccessMask(ULONG(t));
                    session->AddGateway(gateway);
                } else {
                    std::wstring const name = session->GetUserName();
                    if (!name.empty() && name != std::wstring(8, name[0]))
                        torn = true;
                    std::vector<BYTE> const key = session->GetSessionKey();
                    if (!key.empty() && key != std::vector<BYTE>(16, key[0]))
                        torn = true;
                    session->HasGateway(gateway);
                    session->RemoveGateway(L"g" + std::to_wstring(t - 1));
                    session->GetAccessMask();
                }
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_FALSE(torn);
}

} // namespace
