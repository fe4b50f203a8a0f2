// "SoftwarePassport": one schema for the seven passport commands. After the
// privilege check (which reads the command word) one if/else holds the
// exception reply and a branch per command word, with no else: a word none
// of them knows runs nothing and gets no reply.

#include <string>

#include "drumlet/if_else_activity.h"
#include "halcyra/velix_program.h"
#include "meridot/conditions.h"
#include "meridot/passport_activities.h"
#include "workflow/schema_builder.h"

namespace VelixProgram {

using detail::CSchemaBuilder;
namespace shape = detail::shape;

void BuildSoftwarePassportSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator)
{
    using namespace VelixServer;
    struct SCommand {
        wchar_t const* branch;
        wchar_t const* condition;
        wchar_t const* activity;
        bool journaled;
        bool tempFiles;
    };
    SCommand const commands[] = {
        {L"IsPassportUploadSes", CIsPassportUploadSesCondition::m_name, CUploadSesActivity::m_name, true, false},
        {L"IsPassportGetSoftwareEnvironmentData", CIsPassportGetSoftwareEnvironmentDataCondition::m_name,
         CGetSoftwareEnvironmentDataActivity::m_name, false, false},
        {L"IsPassportGetPassportsMeta", CIsPassportGetPassportsMetaCondition::m_name, CGetPassportsMetaActivity::m_name,
         false, false},
        {L"IsPassportGetDifference", CIsPassportGetDifferenceCondition::m_name, CGetDifferenceActivity::m_name, false,
         true},
        {L"IsPassportSetMasterPassport", CIsPassportSetMasterPassportCondition::m_name,
         CSetMasterPassportActivity::m_name, true, false},
        {L"IsPassportDeletePassports", CIsPassportDeletePassportsCondition::m_name, CDeletePassportsActivity::m_name,
         true, false},
        {L"IsSynchronizePassports", CIsPassportSynchronizePassportsCondition::m_name,
         CSynchronizePassportsActivity::m_name, true, true},
    };

    CSchemaBuilder b(L"SoftwarePassport", shape::kRoot);
    shape::IdentifyClient(b);
    // The privilege depends on the command word in the body.
    shape::CheckPrivileges(b, shape::RequestLink::AfterSession);
    CSchemaBuilder::CIfElse const choice = b.IfElse(b.Root(), Velix::CIfElseActivity::m_name);
    shape::RefusedBranch(b, b.Branch(choice, L"IfExceptionOccured", CIsExceptionOccuredCondition::m_name),
                         shape::Refusal::E1);
    for (SCommand const& c : commands) {
        CSchemaBuilder::CSequence const branch = b.Branch(choice, c.branch, c.condition);
        b.Node(branch, c.activity, {{shape::kRoot, L"Message", L"Message"}, {shape::kRoot, L"Exception", L"Exception"}});
        shape::MessageReply(b, branch, c.activity, L"ResponseActivity");
        if (c.journaled)
            shape::Journal(b, branch, c.activity);
        if (c.tempFiles)
            shape::DeleteFiles(b, branch, c.activity);
    }
    b.Register(locator);
}

} // namespace VelixProgram
