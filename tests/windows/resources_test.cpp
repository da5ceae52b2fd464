// What Explorer, the Start menu and Task Manager read from the programs:
// tarnwick.exe's icon at every size they draw, both programs' version, and
// the manifest, whose UTF-8 code page this test (built with the same one)
// sees take effect.
#include <gtest/gtest.h>
// The resource types as wide strings.
#define UNICODE
#include <windows.h>

#include <set>
#include <string>
#include <vector>

namespace {

// Reads resources straight out of the built executables, loaded as data so that none of their code
// runs, and compares them with what the build should have put in. A Module keeps a file mapped
// while resource() copies one resource out of it; version_text() works from a path and needs no
// Module. Both return a value even when nothing is found, an empty string or a text in brackets,
// so a failed comparison shows what was missing.
struct Module {
  HMODULE handle;
  explicit Module(const wchar_t* path)
      : handle(::LoadLibraryExW(path, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) {}
  ~Module() {
    if (handle != nullptr) ::FreeLibrary(handle);
  }
};

// Finds only the resource numbered 1 of the type. The length comes from SizeofResource, not from a
// terminator, so binary data with zero bytes is copied whole, and the copy may outlive the module.
std::string resource(HMODULE module, const wchar_t* type) {
  HRSRC found = ::FindResourceW(module, MAKEINTRESOURCEW(1), type);
  if (found == nullptr) return {};
  const void* data = ::LockResource(::LoadResource(module, found));
  return std::string(static_cast<const char*>(data), ::SizeofResource(module, found));
}

std::wstring version_text(const wchar_t* path, const wchar_t* name) {
  const DWORD size = ::GetFileVersionInfoSizeW(path, nullptr);
  std::vector<char> info(size);
  if (size == 0 || !::GetFileVersionInfoW(path, 0, size, info.data())) return L"(no version information)";
  void* value = nullptr;
  UINT length = 0;
  // Only the string table under this key is asked; strings stored under another one count as
  // missing.
  const std::wstring key = std::wstring(L"\\StringFileInfo\\040904b0\\") + name;
  if (!::VerQueryValueW(info.data(), key.c_str(), &value, &length) || length == 0) return L"(no " + key + L")";
  // value points into info, which is gone after the return; the wstring made here is the copy that
  // lasts.
  return static_cast<const wchar_t*>(value);
}

// The empty wide literal joins the macro's narrow one and makes the whole wide, which works only
// while the macro is a string literal.
const std::wstring version = L"" TARNWICK_VERSION;

TEST(Resources, TheProgramHasItsIconAtEverySizeExplorerDraws) {
  const Module exe(TARNWICK_EXE);
  ASSERT_NE(exe.handle, nullptr);
  const std::string group = resource(exe.handle, RT_GROUP_ICON);
  ASSERT_GE(group.size(), 6u);
  const auto* bytes = reinterpret_cast<const unsigned char*>(group.data());
  // The count is little-endian: bytes 8 and 0 give 8 images, and so a group of 6 + 14 * 8 = 118
  // bytes. The size check below keeps the loop's reads inside the group.
  const int count = bytes[4] | bytes[5] << 8;
  ASSERT_EQ(group.size(), 6u + 14u * count);
  std::set<int> sizes;
  for (int i = 0; i < count; ++i) {
    const unsigned char* entry = bytes + 6 + 14 * i;
    EXPECT_EQ(entry[0], entry[1]) << "square";
    EXPECT_EQ(entry[6], 32) << "full colour";
    // A width is stored in one byte, which cannot hold 256, so the format writes that as 0.
    sizes.insert(entry[0] == 0 ? 256 : entry[0]);
  }
  EXPECT_EQ(sizes, (std::set<int>{16, 20, 24, 32, 40, 48, 64, 256}));
}

TEST(Resources, BothProgramsSayWhatTheyAreAndTheirVersion) {
  for (const wchar_t* path : {TARNWICK_EXE, TARNWICK_ENGINE_EXE}) {
    SCOPED_TRACE(std::string(path, path + wcslen(path)));
    EXPECT_EQ(version_text(path, L"ProductName"), L"tarnwick");
    EXPECT_EQ(version_text(path, L"ProductVersion"), version);
    EXPECT_EQ(version_text(path, L"FileVersion"), version);
    EXPECT_EQ(version_text(path, L"CompanyName"), L"The tarnwick developers");
    EXPECT_GT(version_text(path, L"FileDescription").size(), 20u);
  }
  const Module engine(TARNWICK_ENGINE_EXE);
  EXPECT_TRUE(resource(engine.handle, RT_GROUP_ICON).empty()) << "the engine is never shown; it needs no icon";
}

TEST(Resources, TheManifestAsksForWhatADesktopProgramNeeds) {
  const Module exe(TARNWICK_EXE);
  const std::string manifest = resource(exe.handle, RT_MANIFEST);
  for (const char* wanted : {"level=\"asInvoker\"", ">PerMonitorV2<", ">UTF-8<", "Microsoft.Windows.Common-Controls",
                             "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",
                             "<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">true<"}) {
    // A plain text search: quoting, attribute order and spacing must match the embedded manifest
    // exactly.
    EXPECT_NE(manifest.find(wanted), std::string::npos) << wanted << " missing from\n" << manifest;
  }
  // Built with the program's own manifest, this process has its code page.
  EXPECT_EQ(::GetACP(), 65001u);
}

}  // namespace
