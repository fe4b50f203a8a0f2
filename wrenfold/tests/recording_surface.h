#pragma once
// A surface that keeps the controls' state in memory, answers message boxes
// and file dialogs from a script, and records what the dialog showed. Its
// own changes of a control are reported to the dialog as a view reports
// them, so the dialog meets the same notifications it meets in a window.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qe/secure_buf.h"
#include "wrenfold/control_ids.h"
#include "wrenfold/dialog_surface.h"

namespace wrenfold_test {

struct ShownBox {
    std::wstring text;
    unsigned style;
};

class RecordingSurface : public wrenfold::IDialogSurface {
public:
    wrenfold::IDialogEvents* events = nullptr;
    std::map<int, std::wstring> texts;
    std::map<int, qe::SecureBuf<wchar_t>> secrets;
    std::map<int, bool> enabled;
    std::vector<ShownBox> boxes;
    // The answers to boxes with a Cancel button, in order; IDOK when none is left.
    std::deque<int> answers;
    // The answers to file dialogs, in order; nothing (cancelled) when none is left.
    std::deque<std::optional<std::wstring>> files;
    std::vector<wrenfold::FileOpenRequest> fileRequests;
    // The controls read and written, in order.
    mutable std::vector<int> reads;
    std::vector<int> writes;
    // Controls the window lacks.
    std::vector<int> missing;

    bool HasControl(int id) const override
    {
        return std::find(missing.begin(), missing.end(), id) == missing.end();
    }
    std::wstring GetText(int id) const override
    {
        EXPECT_FALSE(wrenfold::IsSecretControl(id)) << id;
        reads.push_back(id);
        auto const found = texts.find(id);
        return found == texts.end() ? std::wstring() : found->second;
    }
    void SetText(int id, std::wstring const& text) override
    {
        EXPECT_FALSE(wrenfold::IsSecretControl(id)) << id;
        writes.push_back(id);
        bool const changed = texts[id] != text;
        texts[id] = text;
        if (changed && events && id != wrenfold::IDC_STATIC_HEADER)
            events->OnEnChange(id);
    }
    qe::SecureBuf<wchar_t> GetSecret(int id) const override
    {
        EXPECT_TRUE(wrenfold::IsSecretControl(id)) << id;
        reads.push_back(id);
        auto const found = secrets.find(id);
        return found == secrets.end() ? qe::SecureBuf<wchar_t>() : found->second;
    }
    void ClearSecret(int id) override
    {
        EXPECT_TRUE(wrenfold::IsSecretControl(id)) << id;
        writes.push_back(id);
        bool const changed = !secrets[id].IsEmpty();
        secrets[id] = qe::SecureBuf<wchar_t>();
        if (changed && events)
            events->OnEnChange(id);
    }
    void Enable(int id, bool on) override { enabled[id] = on; }
    int MessageBox(std::wstring const& text, unsigned style) override
    {
        boxes.push_back({text, style});
        if ((style & wrenfold::MB_TYPEMASK) != wrenfold::MB_OKCANCEL || answers.empty())
            return wrenfold::IDOK;
        int const answer = answers.front();
        answers.pop_front();
        return answer;
    }
    std::optional<std::wstring> OpenFile(wrenfold::FileOpenRequest const& request) override
    {
        fileRequests.push_back(request);
        if (files.empty())
            return std::nullopt;
        std::optional<std::wstring> const file = files.front();
        files.pop_front();
        return file;
    }

    // What a user typing into a control does.
    void Type(int id, std::wstring const& text)
    {
        if (wrenfold::IsSecretControl(id)) {
            std::wstring copy = text;
            secrets[id] = qe::SecureBuf<wchar_t>(copy);
        } else {
            texts[id] = text;
        }
        if (events)
            events->OnEnChange(id);
    }
    std::wstring Secret(int id) const
    {
        auto const found = secrets.find(id);
        if (found == secrets.end())
            return {};
        auto const plain = found->second.GetPlainText();
        return std::wstring(plain.Data(), plain.Length());
    }
    bool IsEnabled(int id) const
    {
        auto const found = enabled.find(id);
        return found != enabled.end() && found->second;
    }
};

} // namespace wrenfold_test
