#pragma once
// The product description "product.xml" that a distributive carries in
// setup\client\x64 and the local cache keeps: what the product is, where it
// goes, and for each component its tarball and the SHA-256 of every file in
// it. The engine installs nothing the description does not list.
//
//   <product code="{GUID}" upgradeCode="{GUID}" name="Vantorel"
//            version="8.8.15891.0" installDir="C:\Program Files\..."
//            localCache="C:\ProgramData\...\Setup">
//     <component number="1" section="core" flagKey="" tarball="payload\core.tar.gz">
//       <file path="bin/core.dll" sha256="<64 lower-case hex digits>"/>
//     </component>
//     <module name="Tovrin.exe" sha256="<64 lower-case hex digits>"/>
//   </product>
//
// A module is a program file of the client setup folder itself, named
// plainly; the agent checks the ones it runs from a copied package.
//
// A component is chosen in the response file by "<flagKey>=1" in its section,
// or, without a flag key, by the section's "Action=install".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Pendrel {

struct ManifestFile {
    // The member name as the tarball holds it ("bin/core.dll").
    std::string member;
    // Its relative Windows form ("bin\core.dll").
    std::wstring relative;
    std::string sha256;
};

struct ManifestComponent {
    std::uint32_t number = 0;
    std::wstring section;
    std::wstring flagKey;
    // Relative to the distributive root (or the local cache), backslashes.
    std::wstring tarball;
    std::vector<ManifestFile> files;
};

struct ManifestModule {
    std::wstring name;
    std::string sha256;
};

struct ProductManifest {
    std::wstring productCode;
    std::wstring upgradeCode;
    std::wstring name;
    std::wstring version;
    std::wstring installDir;
    std::wstring localCache;
    std::vector<ManifestComponent> components;
    std::vector<ManifestModule> modules;

    ManifestComponent const* Find(std::uint32_t number) const;
    // The module's entry, its name compared without regard to case.
    ManifestModule const* FindModule(std::wstring const& name) const;
};

// Caps on what a description may ask for.
inline constexpr std::size_t kManifestMaxBytes = 8u << 20;
inline constexpr std::size_t kManifestMaxFiles = 65536;

// "C:\a\b": a drive, a backslash and plain components (CheckMemberPath's
// rules), nothing that climbs or names a device.
bool IsPlainDrivePath(std::wstring const& text);

// The description in the bytes; nothing and the reason in error when they are
// no well-formed document of this form: a document type declaration (entity
// tricks), codes that are no braced GUIDs, a number outside 1 to 21 or given
// twice, a tarball or install path that is not a plain drive path, a file
// path CheckMemberPath refuses or given twice, a hash that is not 64 hex
// digits, a module name with a folder or given twice, more than the caps
// above.
std::optional<ProductManifest> ReadManifest(std::string_view bytes, std::wstring* error);

} // namespace Pendrel
