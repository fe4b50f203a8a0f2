// Arbitrary "ApplyCryptoKey" bodies through the readers of a console's key
// changes: every element's journal entry, and for a new key its text form,
// the bytes its common signature covers and its decoded form; and arbitrary
// "GetRecoveryKeys" bodies through the query's filter reader and its journal
// parameters. Only the EGeneric family may come out.

#include <cstddef>
#include <cstdint>
#include <string>

#include "ko/exceptions.h"
#include "ko/xml.h"
#include "ko/xml_object.h"
#include "ko/xml_parser.h"
#include "meridot/crypto_key_activities.h"
#include "meridot/recovery_key_query.h"
#include "meridot/session_action_writer.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static bool const ready = [] {
        xml::xml_register_factory(&XmlParser::XmlParserFactory);
        return true;
    }();
    (void)ready;
    std::wstring body;
    for (std::size_t i = 0; i < size; ++i)
        body += static_cast<wchar_t>(data[i]);
    using Activity = VelixServer::CApplyCryptoKeyActivity;
    SmartPtr<VelixServer::CSessionActionHolder> const holder(new VelixServer::CSessionActionHolder());
    try {
        xml::pdocument request;
        if (!request.put_xml_text(body))
            return 0;
        if (xml::pnode const query = request.get_node(L"/GetRecoveryKeys"); query.valid()) {
            VelixServer::CGetRecoveryKeysBase::KeyFilter const filter =
                VelixServer::CGetRecoveryKeysBase::ReadFilter(query);
            VelixServer::CSessionActionWriter writer(628, 629, 628, 629);
            VelixServer::CGetRecoveryKeysBase::AddFilterParameters(writer, L"user", L"computer", filter);
            (void)writer.GetValue();
            return 0;
        }
        xml::pnode const root = request.get_node(L"/ApplyCryptoKey");
        if (!root.valid())
            return 0;
        xml::pnodelist children = root.children();
        for (xml::pnode child = children.nextnode(); child.valid(); child = children.nextnode()) {
            if (child.get_type() != xml::NODE_ELEMENT || child.get_name().wstr() == L"Password")
                continue;
            std::wstring const action = child.get_checked_attribute(L"action").get_text().wstr();
            std::wstring const id = child.get_checked_attribute(L"id").get_text().wstr();
            VelixServer::ApplyCryptoKeyLog::ActionWriterShell shell(holder, child.get_name().wstr(), action);
            for (unsigned slot = 0; slot < 13; ++slot)
                shell.SetParameter(slot, id);
            try {
                if (action == L"add") {
                    Activity::TextKeyInfo const text = Activity::ReadCryptoKey(child);
                    (void)Activity::FormSignedData(text);
                    Activity::KeyInfo const key = Activity::ProcessCryptoKey(text);
                    shell.SetParameter(5, key.comment);
                } else if (xml::pnode const comment = child.get_node(L"Comment"); comment.valid()) {
                    shell.SetParameter(5, Activity::DecodeComment(comment.get_text().wstr()));
                }
            } catch (EGeneric const& e) {
                shell.SetError(e);
            }
        }
    } catch (EGeneric const&) {
    }
    (void)holder->GetValue();
    return 0;
}
