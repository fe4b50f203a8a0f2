#pragma once
// The credentials dialog's control ids (they are the widget names of the
// window's layout), the message-box style bits the dialog asks for and the
// buttons a box returns. The numbers are those of the Windows dialog, so the
// logic reads as it does there whatever view draws it.

namespace wrenfold {

// Dialog template of the credentials dialog.
constexpr int IDD_WRENFOLD_DIALOG = 102;
// The window icon.
constexpr int IDR_MAINFRAME = 128;

// Controls of the dialog.
constexpr int IDC_STATIC_HEADER = 1000;     // heading text
constexpr int IDC_BUTTON_SAVE = 1001;       // Save
constexpr int IDC_EDIT_CONFIG_PATH = 1002;  // configuration file path
constexpr int IDC_BUTTON_BROWSE = 1003;     // Browse
constexpr int IDC_EDIT_USER = 1006;         // the server's database user
constexpr int IDC_EDIT_PASSWORD = 1007;     // its password (secret)
constexpr int IDC_EDIT_CONFIRM = 1008;      // the password typed again (secret)
constexpr int IDC_EDIT_DATA_SOURCE = 1009;  // the database server
constexpr int IDC_EDIT_ADMIN_LOGIN = 1010;  // administrator's database login
constexpr int IDC_EDIT_ADMIN_PASSWORD = 1011; // its password (secret)
constexpr int IDC_BUTTON_CREATE = 1012;     // Create
constexpr int IDC_EDIT_SCHEMA = 1023;       // the schema (database) name

// True for the controls whose text is a secret: the view hands it over only
// as a protected buffer and can only be told to empty it.
constexpr bool IsSecretControl(int id)
{
    return id == IDC_EDIT_PASSWORD || id == IDC_EDIT_CONFIRM || id == IDC_EDIT_ADMIN_PASSWORD;
}

// The edit controls in the order of the dialog's data exchange.
constexpr int kExchangeOrder[] = {IDC_EDIT_CONFIG_PATH, IDC_EDIT_USER,        IDC_EDIT_PASSWORD,
                                  IDC_EDIT_CONFIRM,     IDC_EDIT_DATA_SOURCE, IDC_EDIT_SCHEMA,
                                  IDC_EDIT_ADMIN_LOGIN, IDC_EDIT_ADMIN_PASSWORD};

// Message-box style: buttons (low nibble) and icon (second nibble).
constexpr unsigned MB_OK = 0x00000000u;
constexpr unsigned MB_OKCANCEL = 0x00000001u;
constexpr unsigned MB_TYPEMASK = 0x0000000Fu;
constexpr unsigned MB_ICONERROR = 0x00000010u;       // also MB_ICONSTOP / MB_ICONHAND
constexpr unsigned MB_ICONQUESTION = 0x00000020u;
constexpr unsigned MB_ICONEXCLAMATION = 0x00000030u; // also MB_ICONWARNING
constexpr unsigned MB_ICONINFORMATION = 0x00000040u;
constexpr unsigned MB_ICONMASK = 0x000000F0u;

// The button a message box was closed with. A box closed without a button
// (window closed, Escape) answers IDCANCEL when it has a Cancel button and
// IDOK when it has only OK.
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;

// File-open dialog flags the dialog passes (the view may ignore those it
// cannot honour; a file-open dialog never overwrites anything).
constexpr unsigned OFN_OVERWRITEPROMPT = 0x00000002u;
constexpr unsigned OFN_HIDEREADONLY = 0x00000004u;
constexpr unsigned OFN_EXPLORER = 0x00080000u;

} // namespace wrenfold
