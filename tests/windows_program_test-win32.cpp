// What the built sonquill.exe carries.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "os/win32_handle.h"
#include "os/win32_text.h"

namespace sonquill {
namespace {

namespace fs = std::filesystem;

// The program is built one folder above the test binary.
std::wstring get_program_path() {
    return (fs::path(get_own_executable()).parent_path().parent_path() / L"sonquill.exe").wstring();
}

TEST(WindowsProgram, ManifestDeclaresLongPathsDpiAwarenessAndWindows10) {
    const HMODULE image = LoadLibraryExW(get_program_path().c_str(), nullptr,
                                         LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(image, nullptr) << describe_win32_error(GetLastError());
    const HRSRC found = FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    ASSERT_NE(found, nullptr) << "no application manifest";
    const auto* bytes = static_cast<const char*>(LockResource(LoadResource(image, found)));
    const std::string manifest(bytes, SizeofResource(image, found));
    FreeLibrary(image);
    for (const char* declaration :
         {">true</longPathAware>", "<dpiAwareness", "PerMonitorV2", ">true/pm</dpiAware>",
          R"(<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>)"}) {
        EXPECT_NE(manifest.find(declaration), std::string::npos) << declaration;
    }
}

}  // namespace
}  // namespace sonquill
