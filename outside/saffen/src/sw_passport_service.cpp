// The software passports: rows in the database's passport store, files in a
// folder per passport below the passport directory.
//
// A change writes the new file beside its final name first, changes the rows,
// and only then puts the file in place, so that a failed change leaves the
// stored passport as it was and a reader never meets half a file.

#include "saffen/sw_passport_service.h"

#include <libxml/xmlwriter.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "dorvel/client.h"
#include "dorvel/connection_manager.h"
#include "dorvel/object_creator.h"
#include "dorvel/sw_passport.h"
#include "ko/strings.h"
#include "platform/codepage.h"
#include "platform/host_path.h"
#include "platform/safe_child_path.h"
#include "platform/utf16.h"
#include "qe/guard.h"
#include "qe/iso8601_time.h"
#include "qe/locator.h"
#include "qe/throw_place.h"
#include "sw_passport_document.h"

namespace VelixServer {

namespace {

namespace fs = std::filesystem;

wchar_t const kPassportFileName[] = L"SoftwarePassport.xml";
wchar_t const kSignatureFileName[] = L"Signature.xml";

// The Windows paths of one passport's folder and files.
struct CPassportPaths {
    std::wstring folder;
    std::wstring passport;
    std::wstring signature;
};

// Nothing when the id is not one plain file name.
std::optional<CPassportPaths> PathsOf(std::wstring const& directory, std::wstring const& uniqueId)
{
    std::optional<std::wstring> folder = platform::SafeChildPath(directory, uniqueId);
    if (!folder)
        return std::nullopt;
    std::optional<std::wstring> passport = platform::SafeChildPath(*folder, kPassportFileName);
    std::optional<std::wstring> signature = platform::SafeChildPath(*folder, kSignatureFileName);
    if (!passport || !signature)
        return std::nullopt;
    return CPassportPaths{std::move(*folder), std::move(*passport), std::move(*signature)};
}

std::optional<fs::path> HostPath(std::wstring const& windowsPath)
{
    std::string host = platform::HostPathFromWindows(windowsPath);
    if (host.empty())
        return std::nullopt;
    return fs::path(std::move(host));
}

std::string Utf8(std::wstring const& text) { return ::as_string(text, CP_UTF8); }

// The file's bytes, when it is a regular file no larger than the cap.
std::optional<std::string> ReadCapped(std::wstring const& windowsPath)
{
    std::optional<fs::path> const host = HostPath(windowsPath);
    if (!host)
        return std::nullopt;
    std::error_code error;
    if (!fs::is_regular_file(*host, error))
        return std::nullopt;
    std::uintmax_t const size = fs::file_size(*host, error);
    if (error || size > ISWPassportService::MaxPassportFileBytes)
        return std::nullopt;
    std::ifstream in(*host, std::ios::binary);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())))
        return std::nullopt;
    // A file that grew while it was read is taken as far as it was measured.
    return bytes;
}

// A new file beside its final name, removed again unless it was put in place.
class CPendingFile {
public:
    explicit CPendingFile(fs::path final) : m_final(std::move(final)), m_pending(m_final)
    {
        m_pending += ".partial";
    }
    ~CPendingFile()
    {
        std::error_code ignored;
        if (!m_placed)
            fs::remove(m_pending, ignored);
    }
    CPendingFile(CPendingFile const&) = delete;
    CPendingFile& operator=(CPendingFile const&) = delete;

    bool Write(std::string const& bytes)
    {
        std::error_code error;
        fs::create_directories(m_final.parent_path(), error);
        if (error)
            return false;
        std::ofstream out(m_pending, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.close();
        return static_cast<bool>(out);
    }
    bool Place()
    {
        std::error_code error;
        fs::rename(m_pending, m_final, error);
        m_placed = !error;
        return m_placed;
    }

private:
    fs::path m_final;
    fs::path m_pending;
    bool m_placed = false;
};

void RemoveFolder(std::wstring const& windowsFolder)
{
    if (std::optional<fs::path> const host = HostPath(windowsFolder)) {
        std::error_code ignored;
        fs::remove_all(*host, ignored);
    }
}

void RemoveFile(std::wstring const& windowsPath)
{
    if (std::optional<fs::path> const host = HostPath(windowsPath)) {
        std::error_code ignored;
        fs::remove(*host, ignored);
    }
}

// A folder left empty by a change that did not happen.
void RemoveEmptyFolder(std::wstring const& windowsFolder)
{
    if (std::optional<fs::path> const host = HostPath(windowsFolder)) {
        std::error_code ignored;
        fs::remove(*host, ignored); // only an empty folder goes
    }
}

Dorvel::CScopedDBConnection SwPassportGrab(SmartPtr<qe::IServiceLocator> const& locator)
{
    return locator->Get<Dorvel::IDBConnectionManagerService>()->GrabFreeConnection();
}

SmartPtr<Dorvel::TRequest> ById(std::wstring const& uniqueId)
{
    SmartPtr<Dorvel::CRule::TStringExpression> expression(new Dorvel::CRule::TStringExpression(true, 0));
    expression->values.push_back(uniqueId);
    expression->comparison = 0;
    SmartPtr<Dorvel::CRule> rule(new Dorvel::CRule);
    rule->name = L"PassportId";
    rule->kind = Dorvel::CRule::KindString;
    rule->link = Dorvel::CRule::LinkAnd;
    rule->expression = SmartPtr<SmartPtrObj>(expression);
    SmartPtr<Dorvel::TRequest> request(new Dorvel::TRequest);
    request->rules.push_back(rule);
    return request;
}

PassportRecord RecordOf(Dorvel::ISWPassport::CPassport const& p)
{
    PassportRecord record;
    record.csid = p.ClientId;
    record.agentClass = p.ClientClass;
    record.agentType = p.ClientType;
    record.uniqueId = p.PassportId;
    bool const signedOne = !p.Signature.UserSid.empty() || !p.Signature.SignFile.empty();
    record.passportType = signedOne ? PassportRecord::Master : p.Status == 1 ? PassportRecord::Ses
                                                                             : PassportRecord::Archive;
    record.dateGenerated = p.PassportDate;
    record.passportFile = p.PassportFile;
    record.signature.userSid = p.Signature.UserSid;
    record.signature.userName = p.Signature.UserName;
    record.signature.userAccountName = p.Signature.UserAccountName;
    record.signature.signatureDate = p.Signature.SignDate;
    record.signature.signatureFile = p.Signature.SignFile;
    return record;
}

// The whole list, read while the connection is held: the store's enumerator
// runs on the pooled connection and must be gone before it goes back.
std::vector<PassportRecord> List(SmartPtr<Dorvel::ISWPassport> const& store, SmartPtr<Dorvel::TRequest> request)
{
    std::vector<PassportRecord> records;
    SmartPtr<qe::IEnumerator<Dorvel::ISWPassport::CPassport>> const list = store->GetPassportList(std::move(request));
    while (list->MoveNext())
        records.push_back(RecordOf(list->GetCurrent()));
    return records;
}

bool SameAgent(PassportRecord const& r, std::wstring const& agentClass, std::wstring const& agentType,
               std::wstring const& csid)
{
    // The registry keeps the CSID upper-cased and looks it up so.
    return r.agentClass == agentClass && r.agentType == agentType && ::strupper(r.csid) == ::strupper(csid);
}

class CRecordEnumerator : public qe::IEnumerator<PassportRecord> {
public:
    explicit CRecordEnumerator(std::vector<PassportRecord> records) : m_records(std::move(records)) {}

    void Reset() override { m_next = 0; }
    bool MoveNext() override
    {
        if (m_next > m_records.size())
            return false;
        return ++m_next <= m_records.size();
    }
    PassportRecord GetCurrent() override
    {
        if (m_next == 0 || m_next > m_records.size())
            qe::Guard::ThrowArgumentOutOfRangeException(
                L"[VelixServer::CSWPassportService::GetPassports] ", L"",
                QE_THROW_PLACE("VelixServer::`anonymous-namespace'::CRecordEnumerator::GetCurrent"));
        return m_records[m_next - 1];
    }

private:
    std::vector<PassportRecord> const m_records;
    std::size_t m_next = 0; // the current record's position + 1; 0 before the first
};

// libxml2's writer, freed however the writing ends.
struct WriterDeleter {
    void operator()(xmlTextWriterPtr writer) const { xmlFreeTextWriter(writer); }
};
struct BufferDeleter {
    void operator()(xmlBufferPtr buffer) const { xmlBufferFree(buffer); }
};

bool WriteSynchronization(fs::path const& host, std::vector<PassportRecord> records)
{
    // Agents in CSID, class, type order as ordinal UTF-16 texts; each
    // agent's passports by generation time, then id.
    auto const before = [](PassportRecord const& a, PassportRecord const& b) {
        int c = platform::CompareUtf16Units(a.csid, b.csid);
        if (c == 0)
            c = platform::CompareUtf16Units(a.agentClass, b.agentClass);
        if (c == 0)
            c = platform::CompareUtf16Units(a.agentType, b.agentType);
        if (c != 0)
            return c < 0;
        if (static_cast<long long>(a.dateGenerated) != static_cast<long long>(b.dateGenerated))
            return static_cast<long long>(a.dateGenerated) < static_cast<long long>(b.dateGenerated);
        return platform::CompareUtf16Units(a.uniqueId, b.uniqueId) < 0;
    };
    std::stable_sort(records.begin(), records.end(), before);

    // Written in memory, then to the file: libxml2's own file output would
    // report a failure on the standard error, not to us.
    std::unique_ptr<xmlBuffer, BufferDeleter> const buffer(xmlBufferCreate());
    if (!buffer)
        return false;
    std::unique_ptr<xmlTextWriter, WriterDeleter> writer(xmlNewTextWriterMemory(buffer.get(), 0));
    if (!writer)
        return false;
    xmlTextWriterPtr const w = writer.get();
    auto const attribute = [w](char const* name, std::wstring const& value) {
        return xmlTextWriterWriteAttribute(w, BAD_CAST name, BAD_CAST Utf8(value).c_str()) >= 0;
    };
    auto const time = [](_time_t t) { return qe::SystemTime2Iso8601Time(t.systemtime()); };
    bool ok = xmlTextWriterSetIndent(w, 1) >= 0 && xmlTextWriterStartDocument(w, "1.0", "utf-8", nullptr) >= 0 &&
              xmlTextWriterStartElement(w, BAD_CAST "SoftwarePassportSynchronization") >= 0;
    PassportRecord const* agent = nullptr;
    for (PassportRecord const& r : records) {
        if (!ok)
            break;
        if (!agent || !(agent->csid == r.csid && agent->agentClass == r.agentClass && agent->agentType == r.agentType)) {
            if (agent)
                ok = xmlTextWriterEndElement(w) >= 0;
            ok = ok && xmlTextWriterStartElement(w, BAD_CAST "Agent") >= 0 && attribute("type", r.agentType) &&
                 attribute("class", r.agentClass) && attribute("CSID", r.csid);
            agent = &r;
        }
        ok = ok && xmlTextWriterStartElement(w, BAD_CAST "Passport") >= 0 && attribute("UniqueId", r.uniqueId) &&
             attribute("Type", std::to_wstring(r.passportType)) && attribute("DateGenerated", time(r.dateGenerated));
        if (ok && (!r.signature.userSid.empty() || !r.signature.signatureFile.empty())) {
            ok = xmlTextWriterStartElement(w, BAD_CAST "Signature") >= 0 &&
                 attribute("UserSID", r.signature.userSid) && attribute("Name", r.signature.userName) &&
                 attribute("AccountName", r.signature.userAccountName) &&
                 attribute("SignatureDate", time(r.signature.signatureDate)) && xmlTextWriterEndElement(w) >= 0;
        }
        ok = ok && xmlTextWriterEndElement(w) >= 0;
    }
    ok = ok && xmlTextWriterEndDocument(w) >= 0;
    writer.reset(); // flushes into the buffer
    if (!ok)
        return false;
    std::ofstream out(host, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<char const*>(xmlBufferContent(buffer.get())),
              static_cast<std::streamsize>(xmlBufferLength(buffer.get())));
    out.close();
    return static_cast<bool>(out);
}

} // namespace

CSWPassportService::CSWPassportService(SmartPtr<qe::IServiceLocator> locator, std::wstring passportDirectory)
    : m_locator(std::move(locator)), m_passportDirectory(std::move(passportDirectory)),
      m_trace(m_locator, L"Saffen")
{
    if (!m_locator)
        qe::Guard::ThrowNullArgumentException(L"locator",
                                              QE_THROW_PLACE("VelixServer::CSWPassportService::CSWPassportService"));
    if (m_passportDirectory.empty())
        qe::Guard::ThrowArgumentException(L"passportDirectory", L"The passport directory is not named",
                                          QE_THROW_PLACE("VelixServer::CSWPassportService::CSWPassportService"));
}

CSWPassportService::~CSWPassportService() = default;

std::int32_t CSWPassportService::UploadSes(std::wstring const& agentClass, std::wstring const& agentType,
                                           std::wstring const& csid, _time_t dateGenerated,
                                           std::wstring const& uniqueId, std::wstring const& sesFile)
{
    return Store(L"UploadSes", agentClass, agentType, csid, dateGenerated, uniqueId, sesFile);
}

std::int32_t CSWPassportService::SavePassport(std::wstring const& csid, std::wstring const& agentType,
                                              std::wstring const& agentClass, _time_t dateGenerated,
                                              std::wstring const& uniqueId, std::wstring const& passportFile)
{
    return Store(L"SavePassport", agentClass, agentType, csid, dateGenerated, uniqueId, passportFile);
}

std::int32_t CSWPassportService::Store(wchar_t const* operation, std::wstring const& agentClass,
                                       std::wstring const& agentType, std::wstring const& csid,
                                       _time_t dateGenerated, std::wstring const& uniqueId,
                                       std::wstring const& sourceFile)
{
    auto const result = [&](std::int32_t code, wchar_t const* why) {
        m_trace.WriteTrace(L"[VelixServer::CSWPassportService::%s] passport [%s] of [%s/%s/%s]: %d (%s)\n", operation,
                           uniqueId.c_str(), agentClass.c_str(), agentType.c_str(), csid.c_str(), code, why);
        return code;
    };
    std::lock_guard<std::mutex> lock(m_changeLock);
    std::optional<CPassportPaths> const paths = PathsOf(m_passportDirectory, uniqueId);
    if (!paths)
        return result(3, L"the id is not a file name");
    if (!dateGenerated.valid())
        return result(3, L"no generation time");
    std::optional<std::string> const bytes = ReadCapped(sourceFile);
    if (!bytes)
        return result(2, L"the file cannot be read");
    std::string const id = Utf8(uniqueId);
    if (!passport_document::Check(*bytes, "SoftwarePassport", &id))
        return result(2, L"the file is no passport of this id");
    std::optional<fs::path> const host = HostPath(paths->passport);
    if (!host)
        return result(2, L"the passport directory is not on a drive");
    // Goes after the pending file: a folder that the failed change made
    // and left empty goes with it.
    struct CFolderCleanup {
        std::wstring const& folder;
        ~CFolderCleanup() { RemoveEmptyFolder(folder); }
    } const cleanup{paths->folder};
    CPendingFile file(*host);
    if (!file.Write(*bytes))
        return result(2, L"the file cannot be written");

    Dorvel::CScopedDBConnection connection = SwPassportGrab(m_locator);
    SmartPtr<Dorvel::IDBObjectCreator> const creator = connection->GetDBObjectCreator();
    ULONG clientId = 0;
    try {
        clientId = creator->GetClient()->GetClientId(agentClass, agentType, csid);
    } catch (qe::Guard::CArgumentException const&) {
        return result(1, L"the agent is not registered");
    }
    SmartPtr<Dorvel::ISWPassport> const store = creator->GetSWPassport();
    // The files are named by the id alone: an id that another agent's
    // passport, or one of another time, already has would take its files.
    for (PassportRecord const& existing : List(store, ById(uniqueId))) {
        if (!SameAgent(existing, agentClass, agentType, csid) ||
            static_cast<long long>(existing.dateGenerated) != static_cast<long long>(dateGenerated))
            return result(3, L"the id names another passport");
    }
    std::wstring replaced = uniqueId;
    std::int32_t const stored = store->AddPassport(clientId, dateGenerated, replaced, paths->passport);
    if (stored == 2)
        return result(1, L"the agent is not registered");
    if (stored != 1 && stored != 4)
        return result(2, L"the store refused the passport");
    if (!file.Place()) {
        store->DeletePassport(uniqueId);
        return result(2, L"the file cannot be put in place");
    }
    if (stored == 1)
        return result(0, L"stored");
    // The agent's passport of the same time is gone, and with it any
    // signature it had.
    if (replaced == uniqueId) {
        RemoveFile(paths->signature);
    } else if (std::optional<CPassportPaths> const old = PathsOf(m_passportDirectory, replaced)) {
        RemoveFolder(old->folder);
    }
    return result(4, L"stored in place of the passport of the same time");
}

std::int32_t CSWPassportService::DeletePassport(std::wstring const& uniqueId)
{
    auto const result = [&](std::int32_t code, wchar_t const* why) {
        m_trace.WriteTrace(L"[VelixServer::CSWPassportService::DeletePassport] passport [%s]: %d (%s)\n",
                           uniqueId.c_str(), code, why);
        return code;
    };
    std::lock_guard<std::mutex> lock(m_changeLock);
    std::optional<CPassportPaths> const paths = PathsOf(m_passportDirectory, uniqueId);
    if (!paths)
        return result(3, L"the id is not a file name");
    Dorvel::CScopedDBConnection connection = SwPassportGrab(m_locator);
    SmartPtr<Dorvel::ISWPassport> const store = connection->GetDBObjectCreator()->GetSWPassport();
    if (List(store, ById(uniqueId)).empty())
        return result(1, L"no passport has the id");
    store->DeletePassport(uniqueId);
    RemoveFolder(paths->folder);
    return result(0, L"deleted");
}

std::int32_t CSWPassportService::SetMasterPassport(std::wstring const& uniqueId, std::wstring const& signerName,
                                                   std::wstring const& signerAccountName,
                                                   std::wstring const& signerSid, _time_t signatureDate,
                                                   std::wstring const& signatureFile)
{
    auto const result = [&](std::int32_t code, wchar_t const* why) {
        m_trace.WriteTrace(L"[VelixServer::CSWPassportService::SetMasterPassport] passport [%s] by [%s]: %d (%s)\n",
                           uniqueId.c_str(), signerAccountName.c_str(), code, why);
        return code;
    };
    std::lock_guard<std::mutex> lock(m_changeLock);
    std::optional<CPassportPaths> const paths = PathsOf(m_passportDirectory, uniqueId);
    if (!paths)
        return result(3, L"the id is not a file name");
    if (!signatureDate.valid())
        return result(3, L"no signature time");
    Dorvel::CScopedDBConnection connection = SwPassportGrab(m_locator);
    SmartPtr<Dorvel::ISWPassport> const store = connection->GetDBObjectCreator()->GetSWPassport();
    if (List(store, ById(uniqueId)).empty())
        return result(1, L"no passport has the id");
    std::optional<std::string> const bytes = ReadCapped(signatureFile);
    if (!bytes)
        return result(2, L"the signature file cannot be read");
    if (!passport_document::Check(*bytes, "Signature", nullptr))
        return result(2, L"the file is no signature");
    std::optional<fs::path> const host = HostPath(paths->signature);
    if (!host)
        return result(2, L"the passport directory is not on a drive");
    CPendingFile file(*host);
    if (!file.Write(*bytes))
        return result(2, L"the signature file cannot be written");
    if (store->Sign(uniqueId, signerSid, signerName, signerAccountName, signatureDate, paths->signature) == 0)
        return result(1, L"no passport has the id");
    if (!file.Place())
        return result(2, L"the signature file cannot be put in place");
    return result(0, L"signed");
}

SmartPtr<qe::IEnumerator<PassportRecord>> CSWPassportService::GetPassports(SmartPtr<Dorvel::TRequest> request)
{
    std::vector<PassportRecord> records;
    {
        Dorvel::CScopedDBConnection connection = SwPassportGrab(m_locator);
        records = List(connection->GetDBObjectCreator()->GetSWPassport(), std::move(request));
    }
    return SmartPtr<qe::IEnumerator<PassportRecord>>(new CRecordEnumerator(std::move(records)));
}

PassportRecord CSWPassportService::GetPassport(std::wstring const& uniqueId)
{
    std::vector<PassportRecord> records;
    {
        Dorvel::CScopedDBConnection connection = SwPassportGrab(m_locator);
        records = List(connection->GetDBObjectCreator()->GetSWPassport(), ById(uniqueId));
    }
    if (records.empty())
        qe::Guard::ThrowArgumentException(L"uniqueId", L"No software passport has this unique id",
                                          QE_THROW_PLACE("VelixServer::CSWPassportService::GetPassport"));
    return records.front();
}

std::int32_t CSWPassportService::Synchronize(std::wstring const& path)
{
    std::optional<fs::path> const host = HostPath(path);
    if (!host)
        qe::Guard::ThrowArgumentException(L"path", L"The synchronisation file is not on a drive",
                                          QE_THROW_PLACE("VelixServer::CSWPassportService::Synchronize"));
    std::vector<PassportRecord> records;
    {
        Dorvel::CScopedDBConnection connection = SwPassportGrab(m_locator);
        records = List(connection->GetDBObjectCreator()->GetSWPassport(), {});
    }
    auto const count = static_cast<std::int32_t>(records.size());
    if (!WriteSynchronization(*host, std::move(records))) {
        std::error_code ignored;
        fs::remove(*host, ignored);
        qe::Guard::ThrowInvalidOperationException(L"VelixServer::CSWPassportService::Synchronize",
                                                  L"The synchronisation file cannot be written",
                                                  QE_THROW_PLACE("VelixServer::CSWPassportService::Synchronize"));
    }
    m_trace.WriteTrace(L"[VelixServer::CSWPassportService::Synchronize] %d passports\n", count);
    return count;
}

} // namespace VelixServer
