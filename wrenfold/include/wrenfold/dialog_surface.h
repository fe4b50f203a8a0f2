#pragma once
// What the credentials dialog's logic needs of a window: the text and the
// enabled state of its controls by id, message boxes and a file-open dialog.
// The logic (CWrenfoldDlg) owns every rule; a view only draws and asks.
//
// Texts cross as wide strings. The three password controls (IsSecretControl)
// never cross as plain text: the view hands their content over as a
// protected buffer and is only ever told to empty them.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qe/secure_buf.h"

namespace wrenfold {

// One file-open dialog as the logic asks for it.
struct FileOpenRequest {
    // Appended to a typed name that has no extension ("xml").
    std::wstring defaultExtension;
    // Pairs of a display name and its patterns, ';'-separated, in order; the
    // first is the one shown first.
    std::vector<std::pair<std::wstring, std::wstring>> filters;
    // OFN_* bits (control_ids.h).
    unsigned flags = 0;
};

class IDialogSurface {
public:
    virtual ~IDialogSurface() = default;

    // Whether the window has the control: a missing control is skipped.
    virtual bool HasControl(int controlId) const = 0;

    // The text of a plain control (not a secret one).
    virtual std::wstring GetText(int controlId) const = 0;
    virtual void SetText(int controlId, std::wstring const& text) = 0;

    // The content of a secret control as a protected buffer; the view keeps
    // no plain copy of what it hands over.
    virtual qe::SecureBuf<wchar_t> GetSecret(int controlId) const = 0;
    // Empties a secret control, wiping what it held.
    virtual void ClearSecret(int controlId) = 0;

    virtual void Enable(int controlId, bool enabled) = 0;

    // A modal message box. style is MB_OK or MB_OKCANCEL with one MB_ICON*
    // bit (control_ids.h); returns IDOK or IDCANCEL.
    virtual int MessageBox(std::wstring const& text, unsigned style) = 0;

    // A modal file-open dialog: the chosen path, or nothing when cancelled.
    // The path is a Windows path, as the program names files (a host file
    // below the machine root: platform::WindowsPathFromHost).
    virtual std::optional<std::wstring> OpenFile(FileOpenRequest const& request) = 0;
};

// What the view calls on the logic: once when the window is up, then for each
// button press and each edit change of a control.
class IDialogEvents {
public:
    virtual ~IDialogEvents() = default;

    virtual void OnInitDialog() = 0;
    virtual void OnBnClickedBrowse() = 0;
    virtual void OnBnClickedSave() = 0;
    virtual void OnBnClickedCreate() = 0;
    // The text of an edit control changed (typed, or set through SetText /
    // ClearSecret).
    virtual void OnEnChange(int controlId) = 0;
};

// What a view gives the application to run the dialog: its surface, and a
// modal run that shows the window, calls events.OnInitDialog() once it is
// up, forwards button presses and edit changes to events, and returns when
// the window is closed.
class IDialogHost {
public:
    virtual ~IDialogHost() = default;

    virtual IDialogSurface& Surface() = 0;
    virtual void RunModal(IDialogEvents& events) = 0;
};

} // namespace wrenfold
