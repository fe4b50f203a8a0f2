// The event-log archives. "CreateArchive": a console's archive of the logs,
// between a begin and an end entry, answered with what was written.
// "CreateScheduleArchive": the same on the archive schedule, journaled in
// the server's own session and answered to nobody. "GetArchivesInfo": the
// archives of the archive folder. "RestoreArchive": an archive's logs
// brought back, between a begin and an end entry. The writing and restoring
// ones end by refreshing the unconfirmed-alert counters.

#include <string>

#include "halcyra/velix_program.h"
#include "workflow/schema_builder.h"

namespace VelixProgram {

using detail::CSchemaBuilder;
namespace shape = detail::shape;

namespace {

constexpr wchar_t kBegin[] = L"CreateArchiveBeginActivity";
constexpr wchar_t kFileName[] = L"CreateArchiveFileNameActivity";
constexpr wchar_t kCreate[] = L"CreateArchiveActivity";
constexpr wchar_t kEnd[] = L"CreateArchiveEndActivity";

// The begin entry, in the session the begin activity names.
void ArchiveBegin(CSchemaBuilder& b)
{
    b.Node(b.Root(), kBegin, {{shape::kRoot, L"Message", L"Message"}, {shape::kRoot, L"Exception", L"Exception"}});
    shape::Journal(b, b.Root(), kBegin, L"Begin create archive", {kBegin, L"SessionId", L"SessionId"});
}

// The archive written from the record info names, the guard given back.
void ArchiveWrite(CSchemaBuilder& b, CSchemaBuilder::CSequence at, std::wstring const& info, bool endTakesInfoFirst)
{
    b.Node(at, kCreate,
           {{shape::kRoot, L"Message", L"InMessage"},
            {kFileName, L"ArchiveFileName", L"ArchiveFileName"},
            {info, L"ArchiveInfo", L"ArchiveInfo"},
            {shape::kRoot, L"Exception", L"Exception"}});
    if (endTakesInfoFirst)
        b.Node(at, kEnd,
               {{info, L"ArchiveInfo", L"ArchiveInfo"},
                {shape::kRoot, L"Message", L"Message"},
                {shape::kRoot, L"Exception", L"Exception"}});
    else
        b.Node(at, kEnd,
               {{shape::kRoot, L"Message", L"Message"},
                {shape::kRoot, L"Exception", L"Exception"},
                {info, L"ArchiveInfo", L"ArchiveInfo"}});
}

} // namespace

void BuildCreateArchiveSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator)
{
    std::wstring const info = L"GetArchiveInfoActivity";
    CSchemaBuilder b(L"CreateArchive", shape::kRoot);
    shape::IdentifyClient(b);
    shape::CheckPrivileges(b, shape::RequestLink::Last);
    ArchiveBegin(b);
    shape::SSplit const split = shape::SplitOnException(b);
    shape::RefusedBranch(b, split.refused, shape::Refusal::E1);
    b.Node(split.allowed, kFileName);
    b.Node(split.allowed, info,
           {{shape::kClient, L"ClientSessionId", L"SessionId"}, {shape::kRoot, L"Message", L"Message"}});
    ArchiveWrite(b, split.allowed, info, true);
    shape::MessageReply(b, split.allowed, kCreate);
    shape::Journal(b, split.allowed, kEnd, L"End create archive", {kEnd, L"SessionId", L"SessionId"});
    shape::AlertStatisticsTail(b, split.allowed);
    b.Register(locator);
}

void BuildCreateScheduleArchiveSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator)
{
    std::wstring const info = L"CreateArchiveInfoActivity";
    CSchemaBuilder b(L"CreateScheduleArchive", shape::kRoot);
    ArchiveBegin(b);
    // The folder and the record come from the server's own settings.
    b.Node(b.Root(), kFileName);
    b.Node(b.Root(), info);
    ArchiveWrite(b, b.Root(), info, false);
    shape::Journal(b, b.Root(), kEnd, L"End create archive", {kEnd, L"SessionId", L"SessionId"});
    shape::AlertStatisticsTail(b, b.Root());
    b.Register(locator);
}

void BuildGetArchivesInfoSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator)
{
    std::wstring const main = L"GetArchivesInfoActivity";
    CSchemaBuilder b(L"GetArchivesInfo", shape::kRoot);
    shape::IdentifyClient(b);
    shape::CheckPrivileges(b, shape::RequestLink::Last);
    b.Node(b.Root(), main, {{shape::kRoot, L"Message", L"InMessage"}, {shape::kRoot, L"Exception", L"Exception"}});
    shape::MessageReply(b, b.Root(), main);
    b.Register(locator);
}

void BuildRestoreArchiveSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator)
{
    std::wstring const begin = L"RestoreArchiveBeginActivity";
    std::wstring const restore = L"RestoreArchiveActivity";
    std::wstring const end = L"RestoreArchiveEndActivity";
    CSchemaBuilder b(L"RestoreArchive", shape::kRoot);
    shape::IdentifyClient(b);
    shape::CheckPrivileges(b, shape::RequestLink::Last);
    b.Node(b.Root(), begin, {{shape::kRoot, L"Exception", L"Exception"}, {shape::kRoot, L"Message", L"InMessage"}});
    shape::Journal(b, b.Root(), begin, L"Begin restore archive");
    shape::SSplit const split = shape::SplitOnException(b);
    shape::RefusedBranch(b, split.refused, shape::Refusal::E1);
    b.Node(split.allowed, restore, {{shape::kRoot, L"Message", L"InMessage"}, {shape::kRoot, L"Exception", L"Exception"}});
    b.Node(split.allowed, end,
           {{shape::kRoot, L"Exception", L"Exception"},
            {restore, L"TypeLogs", L"TypeLogs"},
            {shape::kRoot, L"Message", L"Message"}});
    shape::MessageReply(b, split.allowed, restore);
    // The end entry keeps the archive creation's node name.
    shape::Journal(b, split.allowed, end, L"End create archive");
    shape::AlertStatisticsTail(b, split.allowed);
    b.Register(locator);
}

} // namespace VelixProgram
