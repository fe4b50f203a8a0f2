// A console's query of the disk-encryption recovery keys, and the journal
// record of a query that failed before it ran.

#include "meridot/recovery_key_query.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "drumlet/execution_context.h"
#include "halcyra/server_info_service.h"
#include "ko/exceptions.h"
#include "ko/strings.h"
#include "ko/time.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/config/query_document.h"
#include "meridot/journal_names.h"
#include "meridot/message_ids.h"
#include "meridot/session_action_writer.h"
#include "qe/base64.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/guid.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "quornel/message.h"
#include "quornel/stream_factories.h"
#include "rix/object_key.h"
#include "rix/rix.h"
#include "rixserver/halcyra.h"
#include "rixserver/zem_object.h"
#include "saffen/rix_service.h"
#include "saffen/yarrick_service.h"
#include "yarrick/yarrick.h"
#include "toolkit/plain_names.h"

namespace VelixServer {

namespace {

char const kReadFilter[] = "VelixServer::CGetRecoveryKeysBase::ReadFilter";
char const kExecute[] = "VelixServer::CGetRecoveryKeysActivity::Execute";
char const kExecutePrefix[] = "[VelixServer::CGetRecoveryKeysActivity::Execute] ";
char const kErrorExecute[] = "VelixServer::CGetRecoveryKeysErrorActivity::Execute";
char const kErrorPrefix[] = "[VelixServer::CGetRecoveryKeysErrorActivity::Execute] ";

SmartPtr<Velix::CDependencyProperty> RegisterRecoveryKeyQueryProperty(wchar_t const* name)
{
    return Velix::CDependencyProperty::Register(name, new Velix::CValuePropertyMetadata(), false);
}

[[noreturn]] void RefuseValue(wchar_t const* attribute, std::wstring const& value)
{
    qe::Guard::ThrowInvalidOperationException(as_wstring(kReadFilter),
                                              FormatResourceMessage(msg::RecoveryKeyFilterValue, attribute, value),
                                              QE_THROW_PLACE(kReadFilter));
}

std::wstring AttributeText(xml::pnode const& element, wchar_t const* name)
{
    return element.get_checked_attribute(name).get_text().wstr();
}

xml::pdocument RecoveryKeyRequest(SmartPtr<velix::messaging::IMessage> const& message, char const* function)
{
    if (!message)
        qe::Guard::ThrowNullArgumentException(L"InMessage", QE_THROW_PLACE(function));
    xml::pdocument document;
    if (!document.put_xml_text(message->GetBody()) || !document.get_root().valid())
        qe::Guard::ThrowInvalidOperationException(as_wstring(function), LoadResourceString(msg::RequestBodyNotValid),
                                                  QE_THROW_PLACE(function));
    return document;
}

// The element with its text, without the type mark the typed writer adds.
void TextChild(xml::pnode& parent, wchar_t const* name, std::wstring const& text)
{
    xml::pnode element = parent << xml::element(name);
    element << text;
    element.remove(element.get_attribute(L"dt:dt"));
}

// Two bytes per character, low byte first; characters beyond the basic
// plane as surrogate pairs, as consoles write them.
std::vector<unsigned char> Utf16LeBytes(std::wstring const& text)
{
    std::vector<unsigned char> out;
    auto unit = [&](std::uint32_t u) {
        out.push_back(static_cast<unsigned char>(u & 0xFF));
        out.push_back(static_cast<unsigned char>((u >> 8) & 0xFF));
    };
    for (wchar_t ch : text) {
        auto const c = static_cast<std::uint32_t>(ch);
        if (c > 0xFFFF && c <= 0x10FFFF) {
            unit(0xD800 + ((c - 0x10000) >> 10));
            unit(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            unit(c);
        }
    }
    return out;
}

std::wstring Base64(std::vector<unsigned char> const& bytes)
{
    return bytes.empty() ? std::wstring() : as_wstring(qe::base64::Encode(bytes));
}

std::wstring Joined(std::wstring const& label, std::vector<std::wstring> const& values)
{
    std::wstring out = L"\n\t\t" + label + L" = {";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i)
            out += L", ";
        out += values[i];
    }
    return out + L"}";
}

void AppendAll(CGetRecoveryKeysBase::KeyList& keys, std::shared_ptr<Yarrick2::IRecoveryKeyEnumerator> const& found)
{
    if (!found)
        return;
    found->Reset();
    while (found->MoveNext())
        if (std::unique_ptr<Yarrick2::IRecoveryKey> key = found->Current())
            keys.push_back(std::move(key));
}

SmartPtr<qe::CExceptionHolder> Hold(EGeneric const& e)
{
    return SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(e));
}

} // namespace

// The filter -----------------------------------------------------------------

CGetRecoveryKeysBase::KeyFilter CGetRecoveryKeysBase::ReadFilter(xml::pnode const& request)
{
    KeyFilter filter;
    std::wstring const scale = AttributeText(request, L"scale");
    if (scale == L"list")
        filter.scale = List;
    else if (scale == L"self")
        filter.scale = Self;
    else if (scale == L"all")
        filter.scale = All;
    else
        RefuseValue(L"scale", scale);

    if (filter.scale == List) {
        xml::pnodelist keys = request >> xml::nodelist(L"RecoveryKey");
        for (xml::pnode key = keys.nextnode(); key.valid(); key = keys.nextnode()) {
            std::wstring const value = AttributeText(key, L"propertyValue");
            std::wstring const type = AttributeText(key, L"propertyType");
            if (type == L"id")
                filter.properties[KeyId].push_back(value);
            else if (type == L"sid")
                filter.properties[ComputerSid].push_back(value);
            else
                RefuseValue(L"propertyType", type);
        }
    }

    std::wstring const bind = AttributeText(request, L"bind");
    if (bind == L"computer")
        filter.keyTypes = {1};
    else if (bind == L"removableDrives")
        filter.keyTypes = {2};
    else if (bind == L"all")
        filter.keyTypes = {2, 1};
    else
        RefuseValue(L"bind", bind);

    filter.subsystem = AttributeText(request, L"subSystem");
    if (filter.subsystem != L"FDE" && filter.subsystem != L"DSKCRYPT")
        RefuseValue(L"subSystem", filter.subsystem);
    return filter;
}

void CGetRecoveryKeysBase::AddFilterParameters(CSessionActionWriter& writer, std::wstring const& user,
                                               std::wstring const& computer, KeyFilter const& filter)
{
    writer.AddParameter(user);
    writer.AddParameter(computer);
    unsigned kinds = msg::RecoveryKeyKindsBoth;
    if (filter.keyTypes == Yarrick2::TKeyTypeList{1})
        kinds = msg::RecoveryKeyKindComputer;
    else if (filter.keyTypes == Yarrick2::TKeyTypeList{2})
        kinds = msg::RecoveryKeyKindRemovable;
    writer.AddParameter(LoadResourceString(kinds));
    std::wstring scope;
    switch (filter.scale) {
    case Self:
        scope = LoadResourceString(msg::RecoveryKeyScopeSelf);
        break;
    case All:
        scope = LoadResourceString(msg::RecoveryKeyScopeAll);
        break;
    case List: {
        scope = LoadResourceString(msg::RecoveryKeyScopeList);
        auto const ids = filter.properties.find(KeyId);
        if (ids != filter.properties.end() && !ids->second.empty())
            scope += Joined(L"IDs", ids->second);
        auto const sids = filter.properties.find(ComputerSid);
        if (sids != filter.properties.end() && !sids->second.empty())
            scope += Joined(L"SIDs", sids->second);
        break;
    }
    }
    writer.AddParameter(scope);
    writer.AddParameter(LoadResourceString(filter.subsystem == L"FDE" ? msg::ComponentDiskEncryption
                                                                      : msg::RecoveryKeySubsystemDrives));
}

// The query ------------------------------------------------------------------

wchar_t const* const CGetRecoveryKeysActivity::m_name = L"GetRecoveryKeysActivity";

SmartPtr<Velix::CDependencyProperty> const CGetRecoveryKeysActivity::m_dpInMessage =
    RegisterRecoveryKeyQueryProperty(L"InMessage");
SmartPtr<Velix::CDependencyProperty> const CGetRecoveryKeysActivity::m_dpOutMessage =
    RegisterRecoveryKeyQueryProperty(L"OutMessage");
SmartPtr<Velix::CDependencyProperty> const CGetRecoveryKeysActivity::m_dpException =
    RegisterRecoveryKeyQueryProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CGetRecoveryKeysActivity::m_dpTempFiles =
    RegisterRecoveryKeyQueryProperty(L"TempFiles");
SmartPtr<Velix::CDependencyProperty> const CGetRecoveryKeysActivity::m_dpSessionActionInfo =
    RegisterRecoveryKeyQueryProperty(L"SessionActionInfo");

CGetRecoveryKeysActivity::CGetRecoveryKeysActivity() : Velix::CActivity(1)
{
    RegisterProperty(m_dpInMessage);
    RegisterProperty(m_dpOutMessage);
    RegisterProperty(m_dpException);
    RegisterProperty(m_dpTempFiles);
    RegisterProperty(m_dpSessionActionInfo);
    SetValue(m_dpTempFiles, _value_t(std::vector<std::wstring>{}));
}

Velix::CActivity::EStatus CGetRecoveryKeysActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    return Run(SmartPtr<qe::IServiceProvider>(context));
}

Velix::CActivity::EStatus CGetRecoveryKeysActivity::Run(SmartPtr<qe::IServiceProvider> const& provider)
{
    ko::CoInitializeEx const com;
    m_provider = provider;
    m_model = SmartPtr<IRixService>(CActivityHelper::GetService(provider, typeid(IRixService)));
    CSessionActionWriter writer(628, 629, 628, 629);
    try {
        SmartPtr<IVtServerObjectsService> const objects(
            CActivityHelper::GetService(provider, typeid(IVtServerObjectsService)));
        m_store = objects->GetServerObjectsForKeys();
        SmartPtr<velix::messaging::IMessage> const request =
            value_cast<SmartPtr<velix::messaging::IMessage>>(GetValue(m_dpInMessage));
        xml::pdocument const document = RecoveryKeyRequest(request, kExecute);
        xml::pnode const root = document.get_checked_node(L"/GetRecoveryKeys");
        std::wstring user;
        std::wstring computer;
        GetSessionUserInfo(request, m_model, user, computer);
        KeyFilter const filter = ReadFilter(root);
        AddFilterParameters(writer, user, computer, filter);

        KeyList const keys = GetKeys(filter);
        xml::pdocument file;
        file << xml::instruction(L"xml", L"version=\"1.0\" encoding=\"utf-8\"");
        xml::pnode list = file << xml::element(L"RecoveryKeys");
        WriteKeys(list, keys);

        SmartPtr<Halcyra::IServerInfoService> const server(
            CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService)));
        std::wstring const name = qe::CGuid::Generate()->toString();
        std::wstring const path = JoinDirectory(server->GetTempDirectory(), name + L".tmp");
        // The keys open volumes: the file is the service account's alone.
        SaveDocumentFile(file, path, msg::RecoveryKeyFileNotSaved, kExecute);
        SetValue(m_dpTempFiles, _value_t(std::vector<std::wstring>{path}));

        xml::pdocument reply;
        xml::pnode response = reply << xml::element(L"GetRecoveryKeys.Response");
        TextChild(response, L"Reference", name);
        SmartPtr<velix::messaging::IMessage> const message =
            CActivityHelper::CreateMessage(provider, L"GetRecoveryKeys.Response", reply);
        message->GetAttachments().Add(name,
                                      SmartPtr<velix::data::IReadStream>(velix::data::CreateFileReadStream(path)));
        SetValue(m_dpOutMessage, _value_t(message));
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, kExecutePrefix, e);
        SetValue(m_dpException, _value_t(Hold(e)));
        writer.SetError(e);
    } catch (std::exception const& e) {
        EGeneric const failure(named_value(qe::Guard::Param_ExceptionText, std::string(e.what())),
                               named_value(qe::Guard::Param_Description, std::string(kExecute)));
        CActivityHelper::WriteTraceEx(provider, kExecutePrefix, failure);
        SetValue(m_dpException, _value_t(Hold(failure)));
        writer.SetError(failure);
    }
    SetValue(m_dpSessionActionInfo, writer.GetValue());
    m_store.reset();
    m_model = nullptr;
    m_provider = nullptr;
    return Closed;
}

CGetRecoveryKeysBase::KeyList CGetRecoveryKeysActivity::GetKeys(KeyFilter const& filter)
{
    KeyList keys;
    if (filter.scale == List) {
        GetSpecificKeys(keys, filter.properties, filter.subsystem);
        return keys;
    }
    if (filter.scale == All) {
        // Computer keys of computers this server's model does not know.
        std::shared_ptr<Yarrick2::IRecoveryKeyEnumerator> const all =
            m_store->GetRecoveryKeys()->EnumerateAllKeys({1}, filter.subsystem);
        SmartPtr<Rix::IRix> const rix = m_model->GetRix();
        all->Reset();
        while (all->MoveNext()) {
            std::unique_ptr<Yarrick2::IRecoveryKey> key = all->Current();
            if (!key)
                continue;
            if (!rix->TrySelect(Rix::MakeObjectKey(L"Service", L"Vantorel", key->GetComputerId().toString())))
                keys.push_back(std::move(key));
        }
    }
    Yarrick2::TKeyTypeList rest = filter.keyTypes;
    auto const computers = std::find(rest.begin(), rest.end(), 1);
    if (computers != rest.end()) {
        GetSubordinateKeys(keys, filter.subsystem);
        rest.erase(computers);
    }
    GetFilteredKeys(keys, rest, filter.subsystem);
    return keys;
}

void CGetRecoveryKeysActivity::GetSpecificKeys(KeyList& keys,
                                               std::map<PropertyType, std::vector<std::wstring>> const& properties,
                                               std::wstring const& subsystem)
{
    if (properties.empty())
        return;
    std::shared_ptr<Yarrick2::IRecoveryKeyStorage> const storage = m_store->GetRecoveryKeys();
    auto const ids = properties.find(KeyId);
    if (ids != properties.end())
        AppendAll(keys, storage->EnumerateKeysByIds(ids->second));
    auto const sids = properties.find(ComputerSid);
    if (sids != properties.end())
        AppendAll(keys, storage->EnumerateKeysBySids(sids->second, {}, subsystem));
}

void CGetRecoveryKeysActivity::GetSubordinateKeys(KeyList& keys, std::wstring const& subsystem)
{
    std::vector<std::wstring> sids;
    RecursiveGetChildAgents(sids, CActivityHelper::GetSelfServer(m_provider));
    if (!sids.empty())
        AppendAll(keys, m_store->GetRecoveryKeys()->EnumerateKeysBySids(sids, {}, subsystem));
}

void CGetRecoveryKeysActivity::GetFilteredKeys(KeyList& keys, Yarrick2::TKeyTypeList const& types,
                                               std::wstring const& subsystem)
{
    if (!types.empty())
        AppendAll(keys, m_store->GetRecoveryKeys()->EnumerateKeys(types, subsystem));
}

void CGetRecoveryKeysActivity::RecursiveGetChildAgents(std::vector<std::wstring>& sids,
                                                       SmartPtr<CHalcyra> const& server)
{
    SmartPtr<Rix::IRix> const rix = m_model->GetRix();
    // Agents known here, corrupted or not; federated ones are another
    // hierarchy's.
    auto const local = [](SmartPtr<Rix::CRixObject const> const& object) {
        return SmartPtr<CZemObject const>(object)->GetGateway().empty();
    };
    Rix::IRix::CConstPredicateHelper<decltype(local)> const agents(local);
    for (SmartPtr<Rix::CRixObject> const& agent :
         rix->SelectChild(server->GetKey(), Rix::MakeObjectClass(L"Service"), &agents))
        sids.push_back(agent->GetKey().GetInstanceID());
    std::wstring const domain = server->GetSecurityDomainId();
    auto const descend = [&domain](SmartPtr<Rix::CRixObject const> const& object) {
        SmartPtr<CZemObject const> const child(object);
        return !child->IsCorrupted() && child->GetSecurityDomainId() == domain;
    };
    Rix::IRix::CConstPredicateHelper<decltype(descend)> const servers(descend);
    for (SmartPtr<Rix::CRixObject> const& child :
         rix->SelectChild(server->GetKey(), Rix::MakeObjectClass(L"Server"), &servers))
        RecursiveGetChildAgents(sids, SmartPtr<CHalcyra>(child));
}

void CGetRecoveryKeysActivity::WriteKeys(xml::pnode& parent, KeyList const& keys)
{
    for (std::unique_ptr<Yarrick2::IRecoveryKey> const& key : keys) {
        xml::pnode element = parent << xml::element(L"RecoveryKey");
        element << xml::attribute(L"id") << key->GetId();
        Yarrick2::TKeyType const type = key->GetType();
        if (type == 2)
            TextChild(element, L"Type", L"removableDrive");
        else if (type == 1 || type == 0)
            TextChild(element, L"Type", L"computer");
        Yarrick2::CRecoveryKeyRecord const record = key->GetInfo();
        TextChild(element, L"Subsystem", key->GetSubsystem());
        TextChild(element, L"BindId", record.bindId);
        TextChild(element, L"BindName", record.bindName);
        TextChild(element, L"CryptoKeyId", key->GetCryptoKeyId());
        TextChild(element, L"Sid", key->GetComputerId().toString());
        TextChild(element, L"Date", CActivityHelper::FormatDate(_time_t(static_cast<long long>(record.time))));
        TextChild(element, L"Comment", Base64(Utf16LeBytes(key->GetComment())));
        TextChild(element, L"CryptoContainer",
                  Base64(std::vector<unsigned char>(record.cryptoContainer.begin(), record.cryptoContainer.end())));
    }
}

// A query that failed before it ran --------------------------------------------

wchar_t const* const CGetRecoveryKeysErrorActivity::m_name = L"GetRecoveryKeysErrorActivity";

SmartPtr<Velix::CDependencyProperty> const CGetRecoveryKeysErrorActivity::m_dpInMessage =
    RegisterRecoveryKeyQueryProperty(L"InMessage");
SmartPtr<Velix::CDependencyProperty> const CGetRecoveryKeysErrorActivity::m_dpException =
    RegisterRecoveryKeyQueryProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CGetRecoveryKeysErrorActivity::m_dpSessionActionInfo =
    RegisterRecoveryKeyQueryProperty(L"SessionActionInfo");

CGetRecoveryKeysErrorActivity::CGetRecoveryKeysErrorActivity() : Velix::CActivity(1)
{
    RegisterProperty(m_dpInMessage);
    RegisterProperty(m_dpException);
    RegisterProperty(m_dpSessionActionInfo);
}

Velix::CActivity::EStatus CGetRecoveryKeysErrorActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    return Run(SmartPtr<qe::IServiceProvider>(context));
}

Velix::CActivity::EStatus CGetRecoveryKeysErrorActivity::Run(SmartPtr<qe::IServiceProvider> const& provider)
{
    try {
        _value_t const pending = GetValue(m_dpException);
        auto const held = pending.has_value() ? value_cast<SmartPtr<qe::CExceptionHolder>>(pending)
                                              : SmartPtr<qe::CExceptionHolder>();
        if (!held)
            qe::Guard::ThrowNullArgumentException(L"Exception", QE_THROW_PLACE(kErrorExecute));
        CSessionActionWriter writer(628, 629, 628, 629);
        SmartPtr<velix::messaging::IMessage> const request =
            value_cast<SmartPtr<velix::messaging::IMessage>>(GetValue(m_dpInMessage));
        xml::pdocument const document = RecoveryKeyRequest(request, kErrorExecute);
        std::wstring user;
        std::wstring computer;
        GetSessionUserInfo(request, FindRixService(provider), user, computer);
        AddFilterParameters(writer, user, computer, ReadFilter(document.get_root()));
        writer.SetError(held->GetException());
        SetValue(m_dpSessionActionInfo, writer.GetValue());
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, kErrorPrefix, e);
    } catch (std::exception const& e) {
        EGeneric const failure(named_value(qe::Guard::Param_ExceptionText, std::string(e.what())),
                               named_value(qe::Guard::Param_Description, std::string(kErrorExecute)));
        CActivityHelper::WriteTraceEx(provider, kErrorPrefix, failure);
    }
    return Closed;
}

} // namespace VelixServer
