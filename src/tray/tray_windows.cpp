#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "tray/icons.h"
#include "tray/tray.h"

namespace kiv::tray {

namespace {

constexpr UINT kIconId = 1;
constexpr UINT kMsgIcon = WM_APP + 1;    // mouse events on the icon
constexpr UINT kMsgStatus = WM_APP + 2;  // wParam: 1 connected, 0 not
constexpr UINT kMsgQuit = WM_APP + 3;    // from the console control handler
constexpr UINT_PTR kClickTimer = 1;

enum : UINT { kCmdDashboard = 100, kCmdSettings, kCmdQuit };

// Windows menus show no tooltip per item; the texts are kept with the items all the same,
// so the menu is described in one place.
struct MenuEntry {
  UINT id;  // 0: separator
  const char* text;
  const char* tooltip;
};
constexpr MenuEntry kMenu[] = {
    {kCmdDashboard, "打开 Dashboard", "在浏览器中打开控制台"},
    {kCmdSettings, "打开设置", "在浏览器中打开设置页"},
    {0, nullptr, nullptr},
    {kCmdQuit, "退出", "退出程序"},
};

std::wstring Widen(const char* utf8) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
  if (n <= 1) return {};
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8, -1, w.data(), n);
  w.resize(static_cast<size_t>(n - 1));
  return w;
}

// Runs menu and click actions one after the other away from the window's thread: they
// start processes, and the icon must stay responsive meanwhile.
class ActionRunner {
 public:
  ActionRunner()
      : thread_([this](std::stop_token stop) {
          std::unique_lock lock(mu_);
          while (cv_.wait(lock, stop, [this] { return !queue_.empty(); })) {
            auto action = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            if (action) action();
            lock.lock();
          }
        }) {}

  void Post(const std::function<void()>& action) {
    std::lock_guard lock(mu_);
    queue_.push_back(action);
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> queue_;
  std::jthread thread_;  // last: stops and joins before the queue goes
};

struct TrayState {
  std::function<void()> open_dashboard;
  std::function<void()> open_settings;
  ActionRunner* actions = nullptr;
  HICON icon_connected = nullptr;
  HICON icon_disconnected = nullptr;
  bool connected = false;
  bool skip_next_up = false;  // the button release that ends a double click
  UINT taskbar_created = 0;
};

TrayState* g_state = nullptr;  // touched on the window's thread only
std::atomic<HWND> g_hwnd{nullptr};
std::atomic<bool> g_quit_requested{false};
HANDLE g_quit_event = nullptr;  // set by the console handler, for a run without a window
std::atomic<bool> g_connected{false};

HICON IconFromIco(const std::string& ico) {
  // One directory entry: the image's length at 14, its offset at 18.
  auto le32 = [&](size_t at) {
    return uint32_t{static_cast<uint8_t>(ico[at])} | (uint32_t{static_cast<uint8_t>(ico[at + 1])} << 8) |
           (uint32_t{static_cast<uint8_t>(ico[at + 2])} << 16) | (uint32_t{static_cast<uint8_t>(ico[at + 3])} << 24);
  };
  if (ico.size() < 22) return nullptr;
  const uint32_t len = le32(14), offset = le32(18);
  if (offset > ico.size() || len > ico.size() - offset) return nullptr;
  auto* bits = reinterpret_cast<PBYTE>(const_cast<char*>(ico.data() + offset));
  return CreateIconFromResourceEx(bits, len, TRUE, 0x00030000, GetSystemMetrics(SM_CXSMICON),
                                  GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR);
}

NOTIFYICONDATAW IconData(HWND hwnd) {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof(nid);
  nid.hWnd = hwnd;
  nid.uID = kIconId;
  return nid;
}

// Adds the icon (add) or changes it to the current state.
void ShowState(HWND hwnd, bool add) {
  NOTIFYICONDATAW nid = IconData(hwnd);
  nid.uFlags = NIF_ICON | NIF_TIP | NIF_MESSAGE;
  nid.uCallbackMessage = kMsgIcon;
  nid.hIcon = g_state->connected ? g_state->icon_connected : g_state->icon_disconnected;
  const std::wstring tip = Widen(g_state->connected ? kTooltipConnected : kTooltipDisconnected);
  lstrcpynW(nid.szTip, tip.c_str(), ARRAYSIZE(nid.szTip));
  Shell_NotifyIconW(add ? NIM_ADD : NIM_MODIFY, &nid);
  g_connected = g_state->connected;
}

void RemoveIcon(HWND hwnd) {
  NOTIFYICONDATAW nid = IconData(hwnd);
  Shell_NotifyIconW(NIM_DELETE, &nid);
}

void ShowMenu(HWND hwnd) {
  HMENU menu = CreatePopupMenu();
  if (!menu) return;
  for (const auto& e : kMenu) {
    if (e.id == 0) {
      AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    } else {
      AppendMenuW(menu, MF_STRING, e.id, Widen(e.text).c_str());
    }
  }
  POINT pt{};
  GetCursorPos(&pt);
  // Without the foreground the menu would not close when the user clicks elsewhere.
  SetForegroundWindow(hwnd);
  const UINT cmd = static_cast<UINT>(
      TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, pt.x, pt.y, 0, hwnd, nullptr));
  PostMessageW(hwnd, WM_NULL, 0, 0);
  DestroyMenu(menu);
  switch (cmd) {
    case kCmdDashboard: g_state->actions->Post(g_state->open_dashboard); break;
    case kCmdSettings: g_state->actions->Post(g_state->open_settings); break;
    case kCmdQuit: DestroyWindow(hwnd); break;
    default: break;
  }
}

LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (g_state && g_state->taskbar_created != 0 && msg == g_state->taskbar_created) {
    // Explorer restarted: its notification area forgot the icon.
    ShowState(hwnd, true);
    return 0;
  }
  switch (msg) {
    case kMsgIcon:
      switch (LOWORD(lparam)) {
        case WM_LBUTTONUP:
          if (g_state->skip_next_up) {
            g_state->skip_next_up = false;
          } else {
            // The menu waits until a double click is no longer possible.
            SetTimer(hwnd, kClickTimer, GetDoubleClickTime(), nullptr);
          }
          break;
        case WM_LBUTTONDBLCLK:
          KillTimer(hwnd, kClickTimer);
          g_state->skip_next_up = true;
          g_state->actions->Post(g_state->open_dashboard);
          break;
        case WM_RBUTTONUP:
          KillTimer(hwnd, kClickTimer);
          ShowMenu(hwnd);
          break;
        default: break;
      }
      return 0;
    case WM_TIMER:
      if (wparam == kClickTimer) {
        KillTimer(hwnd, kClickTimer);
        ShowMenu(hwnd);
      }
      return 0;
    case kMsgStatus:
      g_state->connected = wparam != 0;
      ShowState(hwnd, false);
      return 0;
    case kMsgQuit:
      DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      KillTimer(hwnd, kClickTimer);
      RemoveIcon(hwnd);
      g_hwnd = nullptr;
      PostQuitMessage(0);
      return 0;
    default: break;
  }
  return DefWindowProcW(hwnd, msg, wparam, lparam);
}

BOOL WINAPI ConsoleHandler(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      // Quit as the menu would; before the window exists Run quits as soon as it starts.
      g_quit_requested = true;
      if (g_quit_event) SetEvent(g_quit_event);
      if (HWND hwnd = g_hwnd.load()) PostMessageW(hwnd, kMsgQuit, 0, 0);
      // A closed console ends the process as soon as this returns; waiting here gives the
      // shutdown its few seconds (the process ending ends the wait).
      if (event == CTRL_CLOSE_EVENT) Sleep(INFINITE);
      return TRUE;
    default: return FALSE;
  }
}

}  // namespace

void PrepareProcess() {
  g_quit_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(ConsoleHandler, TRUE);
}

void Run(std::function<void()> open_dashboard, std::function<void()> open_settings, std::function<void()> quit,
         StatusQueue& status) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  static const wchar_t kClassName[] = L"KivTrayWindow";
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = WindowProc;
  wc.hInstance = instance;
  wc.lpszClassName = kClassName;
  RegisterClassExW(&wc);

  {
    ActionRunner actions;
    TrayState state;
    state.open_dashboard = std::move(open_dashboard);
    state.open_settings = std::move(open_settings);
    state.actions = &actions;
    state.icon_connected = IconFromIco(toTrayIcon(ConnectedPng()));
    state.icon_disconnected = IconFromIco(toTrayIcon(DisconnectedPng()));
    state.taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
    g_state = &state;

    // A hidden top-level window rather than a message-only one: only top-level windows
    // receive the "TaskbarCreated" broadcast.
    HWND hwnd = CreateWindowExW(0, kClassName, L"KIV", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, instance, nullptr);
    std::jthread watcher;
    if (hwnd) {
      g_hwnd = hwnd;
      ShowState(hwnd, true);
      watcher = std::jthread([&status, hwnd] {
        while (auto v = status.Pop()) PostMessageW(hwnd, kMsgStatus, *v ? 1 : 0, 0);
      });
      if (g_quit_requested) PostMessageW(hwnd, kMsgQuit, 0, 0);
      MSG msg;
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
    } else if (g_quit_event) {
      // No desktop to show an icon on (a service session, Wine without a display): the
      // agent still serves, and Ctrl+C ends it as on other systems.
      g_connected = false;
      watcher = std::jthread([&status] {
        while (auto v = status.Pop()) g_connected = *v;
      });
      WaitForSingleObject(g_quit_event, INFINITE);
    }
    g_hwnd = nullptr;
    g_state = nullptr;
    if (quit) quit();
    status.Close();
    if (watcher.joinable()) watcher.join();
    if (state.icon_connected) DestroyIcon(state.icon_connected);
    if (state.icon_disconnected) DestroyIcon(state.icon_disconnected);
  }  // the action runner finishes the action in progress and stops
  UnregisterClassW(kClassName, instance);
}

std::string CurrentTooltip() { return g_connected ? kTooltipConnected : kTooltipDisconnected; }

}  // namespace kiv::tray
