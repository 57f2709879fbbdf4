// The folder picker on Windows: the shell's own file dialog in folder mode. It is part of the
// system, so the toolkit is never missing here.
#include "os/folder_dialog.h"

#include <windows.h>

#include <shobjidl.h>

#include <string>

#include <fmt/format.h>

#include "os/win32_text.h"

namespace sonquill {

namespace {

// Joins the calling thread to a single-threaded COM apartment for the life of the object, as the
// shell's dialogs require, and leaves it again.
struct com_apartment {
    HRESULT status = E_FAIL;
    com_apartment()
        : status(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
    com_apartment(const com_apartment&) = delete;
    com_apartment& operator=(const com_apartment&) = delete;
    ~com_apartment() {
        if (SUCCEEDED(status)) {
            ::CoUninitialize();
        }
    }
};

// Owns one reference to a COM object.
template <typename Interface>
struct com_reference {
    Interface* object = nullptr;
    com_reference() = default;
    com_reference(const com_reference&) = delete;
    com_reference& operator=(const com_reference&) = delete;
    ~com_reference() {
        if (object != nullptr) {
            object->Release();
        }
    }
};

// A string that the shell allocated with CoTaskMemAlloc.
struct co_task_string {
    PWSTR text = nullptr;
    co_task_string() = default;
    co_task_string(const co_task_string&) = delete;
    co_task_string& operator=(const co_task_string&) = delete;
    ~co_task_string() {
        ::CoTaskMemFree(text);
    }
};

// "what: system text (0x80070005)".
std::string describe_failure(const char* what, HRESULT code) {
    return fmt::format("{}: {} (0x{:08X})", what, describe_win32_error(static_cast<DWORD>(code)),
                       static_cast<unsigned long>(code));
}

folder_dialog_result make_failure(const char* what, HRESULT code) {
    folder_dialog_result result;
    result.status = folder_dialog_status::failed;
    result.message = describe_failure(what, code);
    return result;
}

}  // namespace

std::string get_folder_dialog_toolkit_name() {
    return "the Windows shell";
}

folder_dialog_result select_folder(const std::string& title, const std::string&) {
    const com_apartment apartment;
    if (FAILED(apartment.status) && apartment.status != RPC_E_CHANGED_MODE) {
        return make_failure("COM could not be initialised", apartment.status);
    }

    com_reference<IFileOpenDialog> dialog;
    HRESULT status = ::CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                                        IID_PPV_ARGS(&dialog.object));
    if (FAILED(status)) {
        return make_failure("the folder dialog could not be created", status);
    }
    FILEOPENDIALOGOPTIONS options = 0;
    status = dialog.object->GetOptions(&options);
    if (SUCCEEDED(status)) {
        status = dialog.object->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM);
    }
    if (SUCCEEDED(status)) {
        status = dialog.object->SetTitle(widen(title).c_str());
    }
    if (FAILED(status)) {
        return make_failure("the folder dialog could not be set up", status);
    }

    // No owner window: the console program has no window of its own to show.
    status = dialog.object->Show(nullptr);
    if (status == HRESULT_FROM_WIN32(ERROR_CANCELLED)) {
        folder_dialog_result result;
        result.status = folder_dialog_status::cancelled;
        return result;
    }
    if (FAILED(status)) {
        return make_failure("the folder dialog could not be shown", status);
    }

    com_reference<IShellItem> item;
    status = dialog.object->GetResult(&item.object);
    co_task_string path;
    if (SUCCEEDED(status)) {
        status = item.object->GetDisplayName(SIGDN_FILESYSPATH, &path.text);
    }
    if (FAILED(status)) {
        return make_failure("the chosen folder has no file-system path", status);
    }
    folder_dialog_result result;
    result.status = folder_dialog_status::chosen;
    result.path = narrow(path.text);
    return result;
}

}  // namespace sonquill
