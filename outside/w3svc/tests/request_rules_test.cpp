// The front's pure functions: the rules on a request head, the request block and
// the reply texts.

#include "w3svc/request_rules.h"

#include "negotiate.h"
#include "reply_text.h"
#include "request_block.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(RequestRules, HeadDecidesTheAnswer)
{
    struct Case
    {
        char const* method;
        char const* target;
        bool transferEncoding;
        std::optional<std::uint64_t> length;
        unsigned expected;
    };
    Case const cases[] = {
        {"POST", "/Peltro/Peltro.dll", false, 10, 0},
        {"POST", "/PELTRO/peltro.dll?a=b", false, std::nullopt, 0},
        {"POST", "/Peltro/Peltro.dll", false, 1000, 0},
        {"POST", "/Peltro/Peltro.dll", false, 1001, 413},
        {"POST", "/Peltro/Peltro.dll", true, std::nullopt, 411},
        {"post", "/Peltro/Peltro.dll", false, 1, 405},
        {"GET", "/Peltro/Peltro.dll", false, std::nullopt, 405},
        {"GET", "/", false, std::nullopt, 404},
        {"POST", "/Peltro/Peltro.dll2", false, 1, 404},
        {"POST", "/Peltro/Peltro.dl", false, 1, 404},
        {"POST", "https://h/Peltro/Peltro.dll", false, 1, 404},
        {"POST", "", false, 1, 404},
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        w3svc::RequestHead head{c.method, c.target, c.transferEncoding, c.length};
        EXPECT_EQ(w3svc::CheckRequestHead(head, 1000), c.expected);
    }
    EXPECT_EQ(w3svc::TargetQuery("/a?b?c"), "b?c");
    EXPECT_EQ(w3svc::TargetQuery("/a"), "");
}

TEST(RequestBlock, SizesPointersAndVersion)
{
    for (std::size_t size : {std::size_t{0}, std::size_t{10}, std::size_t{49152}, std::size_t{49153}})
    {
        SCOPED_TRACE(size);
        w3svc::RequestText text;
        text.method = "POST";
        text.body.assign(size, 'x');
        EXTENSION_CONTROL_BLOCK ecb;
        std::memset(&ecb, 0xAB, sizeof ecb);
        w3svc::FillRequestBlock(ecb, text, 49152);
        EXPECT_EQ(ecb.cbSize, sizeof ecb);
        EXPECT_EQ(ecb.dwVersion, 0x00080000u);
        EXPECT_EQ(ecb.cbTotalBytes, size);
        EXPECT_EQ(ecb.cbAvailable, std::min<std::size_t>(size, 49152));
        EXPECT_EQ(static_cast<void*>(ecb.lpbData), static_cast<void*>(text.body.data()));
        ASSERT_NE(ecb.lpszContentType, nullptr);
        EXPECT_STREQ(ecb.lpszContentType, "");
        EXPECT_STREQ(ecb.lpszQueryString, "");
        EXPECT_STREQ(ecb.lpszMethod, "POST");
        EXPECT_EQ(ecb.ConnID, nullptr);
        EXPECT_EQ(ecb.lpszLogData[0], 0);
    }
}

TEST(ReplyText, ContentLengthOfTheExtensionsHeader)
{
    struct Case
    {
        char const* header;
        std::optional<std::uint64_t> expected;
    };
    Case const cases[] = {
        {"Content-Length: 12\r\nContent-type: text/plain\r\n\r\n", 12},
        {"content-length:0\r\n\r\n", 0},
        {"X: 1\r\nCONTENT-LENGTH:  7 \r\n\r\n", 7},
        {"Content-type: text/plain\r\n\r\n", std::nullopt},
        {"Content-Length: 1\r\nContent-Length: 1\r\n\r\n", std::nullopt},
        {"Content-Length: 1x\r\n\r\n", std::nullopt},
        {"Content-Length: -1\r\n\r\n", std::nullopt},
        {"Content-Length: 99999999999999999999\r\n\r\n", std::nullopt},
        {"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", std::nullopt},
        // Only the head counts, not what follows its end.
        {"\r\nContent-Length: 5\r\n", std::nullopt},
        {"", std::nullopt},
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.header);
        EXPECT_EQ(w3svc::ReplyContentLength(c.header), c.expected);
    }
}

TEST(ReplyText, HeadsRefuseLineBreaksInTheStatus)
{
    EXPECT_FALSE(w3svc::ExtensionHead("200 OK\r\nSet-Cookie: a", "\r\n"));
    EXPECT_FALSE(w3svc::ExtensionHead("", "\r\n"));
    EXPECT_FALSE(w3svc::CustomErrorReply("500 x\nY: z"));
    auto const head = w3svc::ExtensionHead("200 OK", "");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->substr(0, 23), "HTTP/1.1 200 OK\r\nDate: ");
    EXPECT_EQ(head->substr(head->size() - 4), "\r\n\r\n");

    auto const page = w3svc::CustomErrorReply("500 <b>&");
    ASSERT_TRUE(page);
    auto const body = page->first.substr(page->first.find("\r\n\r\n") + 4);
    EXPECT_EQ(body.size(), page->second);
    EXPECT_NE(body.find("<title>500 &lt;b&gt;&amp;</title>"), std::string::npos) << body;
    EXPECT_NE(page->first.find("\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
                               "\r\n\r\n"),
              std::string::npos);
}

TEST(ReplyText, ChallengeKeepsTheConnectionUnlessTheClientCloses)
{
    std::string const bare = w3svc::ChallengeReply({}, true);
    EXPECT_EQ(bare.substr(0, 33), "HTTP/1.1 401 Unauthorized\r\nDate: ");
    EXPECT_EQ(bare.substr(bare.find("GMT\r\n") + 5), "WWW-Authenticate: Negotiate\r\nContent-Length: 0\r\n\r\n");
    std::string const next = w3svc::ChallengeReply("oRQw", false);
    EXPECT_EQ(next.substr(next.find("GMT\r\n") + 5),
              "WWW-Authenticate: Negotiate oRQw\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");

    EXPECT_EQ(w3svc::WithHeaderLines("HTTP/1.1 200 OK\r\nA: b\r\n\r\n", "X: y\r\n"),
              "HTTP/1.1 200 OK\r\nX: y\r\nA: b\r\n\r\n");
    EXPECT_EQ(w3svc::WithHeaderLines("raw bytes", "X: y\r\n"), "raw bytes");
}

TEST(NegotiateHeader, SchemeAndStrictBase64)
{
    struct Scheme
    {
        char const* value;
        std::optional<std::string_view> credentials;
    };
    Scheme const schemes[] = {
        {"Negotiate YII=", "YII="},     {"negotiate   YII= \t", "YII="}, {"NEGOTIATE", ""},
        {"\tNegotiate\tYII=", "YII="},  {"NegotiateX YII=", std::nullopt}, {"Basic YII=", std::nullopt},
        {"", std::nullopt},             {"Negotiat", std::nullopt},
    };
    for (auto const& c : schemes)
    {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(w3svc::NegotiateCredentials(c.value), c.credentials);
    }
    struct Token
    {
        std::string text;
        std::optional<std::string> bytes;
    };
    Token const tokens[] = {
        {"QQ==", "A"},
        {"QUI=", "AB"},
        {"QUJD", "ABC"},
        {"AAECAw==", std::string("\0\1\2\3", 4)},
        {"+/+/", "\xfb\xff\xbf"},
        {"", std::nullopt},
        {"QQ=", std::nullopt},
        {"Q===", std::nullopt},
        {"QQ==QUJD", std::nullopt},
        {"QU JD", std::nullopt},
        {"QUJD\n", std::nullopt},
        {"QU-_", std::nullopt},
        {std::string(65536, 'A'), std::string(w3svc::kMaxNegotiateToken, '\0')},
        {std::string(65540, 'A'), std::nullopt},
    };
    for (auto const& c : tokens)
    {
        SCOPED_TRACE(c.text.substr(0, 16));
        EXPECT_EQ(w3svc::DecodeNegotiateToken(c.text), c.bytes);
        if (c.bytes)
        {
            EXPECT_EQ(w3svc::EncodeNegotiateToken(c.bytes->data(), c.bytes->size()), c.text);
        }
    }
}

TEST(ReplyText, DateIsRfc1123)
{
    EXPECT_EQ(w3svc::HttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(w3svc::HttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
}

} // namespace
