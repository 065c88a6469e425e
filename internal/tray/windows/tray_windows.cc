// The Windows tray: a hidden window with its own message loop on a thread
// of the tray, a notification-area icon that comes back when the taskbar is
// re-created, and a popup menu. Built only for Windows.
// First: brings <windows.h> in with the lean settings the others expect.
#include "internal/winargs/windows/wide.h"

#include <shellapi.h>

#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/tray/host.h"
#include "internal/tray/tray.h"

namespace tray::detail {

namespace {

// The full record of current Windows versions; the shell checks its size.
static_assert(sizeof(void*) != 8 || sizeof(NOTIFYICONDATAW) == 976);

constexpr UINT kCallbackMessage = WM_USER + 0x44;  // 1092
constexpr UINT kIconId = 1;
constexpr UINT kTrackFlags = TPM_RETURNCMD | TPM_NONOTIFY | TPM_BOTTOMALIGN | TPM_RIGHTBUTTON;
static_assert(kTrackFlags == 418);
constexpr wchar_t kClassName[] = L"QuorelTrayHiddenWindow";
constexpr wchar_t kWindowName[] = L"QuorelTray";

// One per started tray; lives on the tray thread's stack for the whole
// loop and is found by the window procedure through the window's user data.
struct WindowState {
  Instance* instance = nullptr;
  HWND hwnd = nullptr;
  NOTIFYICONDATAW record{};
  UINT taskbar_created = 0;
  HICON owned_icon = nullptr;
};

WindowState* StateOf(HWND hwnd) {
  return reinterpret_cast<WindowState*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
}

int SmallIconMetric(int index) {
  const int value = GetSystemMetrics(index);
  return value < 1 ? 16 : value;
}

// The icon for the small-icon size from the ICO bytes; the stock
// application icon when they give none (then owned stays null).
HICON LoadTrayIcon(const std::vector<uint8_t>& ico, HICON* owned) {
  *owned = nullptr;
  const int width = SmallIconMetric(SM_CXSMICON);
  const int height = SmallIconMetric(SM_CYSMICON);
  if (auto image = ChooseIconImage(ico, width); image) {
    HICON icon = CreateIconFromResourceEx(const_cast<PBYTE>(ico.data() + image->offset),
                                          static_cast<DWORD>(image->size), TRUE, 0x30000, width,
                                          height, LR_DEFAULTCOLOR);
    if (icon != nullptr) {
      *owned = icon;
      return icon;
    }
  }
  return LoadIconW(nullptr, MAKEINTRESOURCEW(32512));  // IDI_APPLICATION
}

void CopyTooltip(std::string_view text, NOTIFYICONDATAW& record) {
  const std::u16string units = TooltipUnits(text);
  size_t i = 0;
  for (; i < units.size() && i + 1 < std::size(record.szTip); ++i) {
    record.szTip[i] = static_cast<wchar_t>(units[i]);
  }
  record.szTip[i] = L'\0';
}

void AppendItem(HMENU menu, UINT id, const std::string& label) {
  if (!MenuLabelUsable(label)) return;
  const std::wstring wide = winargs::Widen(label);
  AppendMenuW(menu, MF_STRING, id, wide.c_str());
}

void ShowMenu(WindowState& state) {
  HMENU menu = CreatePopupMenu();
  if (menu == nullptr) return;
  const Labels labels = state.instance->labels();
  AppendItem(menu, static_cast<UINT>(Command::kShow), labels.show);
  AppendItem(menu, static_cast<UINT>(Command::kSyncNow), labels.sync);
  AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  AppendItem(menu, static_cast<UINT>(Command::kQuit), labels.quit);
  SetMenuDefaultItem(menu, static_cast<UINT>(Command::kShow), FALSE);

  POINT cursor{};
  GetCursorPos(&cursor);
  // Foreground first, so that the menu closes on a click elsewhere.
  SetForegroundWindow(state.hwnd);
  const int chosen = static_cast<int>(
      TrackPopupMenu(menu, kTrackFlags, cursor.x, cursor.y, 0, state.hwnd, nullptr));
  PostMessageW(state.hwnd, WM_NULL, 0, 0);
  DestroyMenu(menu);
  switch (chosen) {
    case static_cast<int>(Command::kShow):
    case static_cast<int>(Command::kSyncNow):
    case static_cast<int>(Command::kQuit):
      state.instance->Choose(static_cast<Command>(chosen));
      break;
    default:
      break;
  }
}

LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  WindowState* state = StateOf(hwnd);
  if (state != nullptr && state->taskbar_created != 0 && message == state->taskbar_created) {
    Shell_NotifyIconW(NIM_ADD, &state->record);
    return 0;
  }
  switch (message) {
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    case WM_NCDESTROY:
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      break;
    case kCallbackMessage:
      switch (LOWORD(lparam)) {
        case WM_CONTEXTMENU:
        case WM_RBUTTONUP:
          if (state != nullptr) ShowMenu(*state);
          return 0;
        case WM_LBUTTONUP:
        case WM_LBUTTONDBLCLK:
          if (state != nullptr) state->instance->Choose(Command::kShow);
          return 0;
        default:
          break;
      }
      break;
    default:
      break;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

class Win32Host final : public Host {
 public:
  explicit Win32Host(Instance& instance) : instance_(instance) {}
  ~Win32Host() override {
    if (thread_.joinable()) thread_.join();
  }

  bool Start() {
    std::promise<HWND> ready;
    auto window = ready.get_future();
    thread_ = std::thread([this, &ready] { Loop(ready); });
    hwnd_ = window.get();
    if (hwnd_ == nullptr) {
      thread_.join();
      return false;
    }
    return true;
  }

  void Stop() override {
    PostMessageW(hwnd_, WM_CLOSE, 0, 0);
    if (thread_.joinable()) thread_.join();
  }

  // The menu reads the labels each time it opens.
  void LabelsChanged() override {}

  std::vector<std::string> MenuTexts() override {
    if (!thread_.joinable()) return {};
    const Labels labels = instance_.labels();
    std::vector<std::string> texts;
    if (MenuLabelUsable(labels.show)) texts.push_back(labels.show);
    if (MenuLabelUsable(labels.sync)) texts.push_back(labels.sync);
    texts.emplace_back();
    if (MenuLabelUsable(labels.quit)) texts.push_back(labels.quit);
    return texts;
  }

 private:
  void Loop(std::promise<HWND>& ready) {
    HINSTANCE module = GetModuleHandleW(nullptr);
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof(window_class);
    window_class.lpfnWndProc = &WindowProc;
    window_class.hInstance = module;
    window_class.lpszClassName = kClassName;
    RegisterClassExW(&window_class);  // fails harmlessly when registered

    WindowState state;
    state.instance = &instance_;
    HWND hwnd = CreateWindowExW(0, kClassName, kWindowName, 0, 0, 0, 0, 0, nullptr, nullptr,
                                module, &state);
    if (hwnd == nullptr) {
      ready.set_value(nullptr);
      return;
    }
    state.hwnd = hwnd;
    state.taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");

    NOTIFYICONDATAW& record = state.record;
    record.cbSize = sizeof(NOTIFYICONDATAW);
    record.hWnd = hwnd;
    record.uID = kIconId;
    record.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    record.uCallbackMessage = kCallbackMessage;
    record.hIcon = LoadTrayIcon(instance_.options().icon_ico, &state.owned_icon);
    CopyTooltip(instance_.labels().tooltip, record);
    Shell_NotifyIconW(NIM_ADD, &record);
    ready.set_value(hwnd);

    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    Shell_NotifyIconW(NIM_DELETE, &record);
    if (state.owned_icon != nullptr) DestroyIcon(state.owned_icon);
  }

  Instance& instance_;
  std::thread thread_;
  HWND hwnd_ = nullptr;
};

}  // namespace

std::unique_ptr<Host> StartHost(Instance& instance) {
  auto host = std::make_unique<Win32Host>(instance);
  if (!host->Start()) return nullptr;
  return host;
}

}  // namespace tray::detail
