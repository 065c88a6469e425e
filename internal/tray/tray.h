// The desktop client's notification-area icon with its small menu: open
// the main window, synchronise DNS now, quit. The icon lives on a thread of
// its own (Windows: a hidden window and its message loop; Linux: an
// Ayatana application indicator on the GTK main context), and every menu
// choice runs its callback on a new task of the instance, never on the
// tray thread. Also the menu texts in English, Simplified and Traditional
// Chinese and the locale choice they are picked by.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/env/env.h"

namespace tray {

// What Start is given.
struct Options {
  std::string tooltip;
  std::string show_label;
  std::string sync_label;
  std::string quit_label;
  // The complete bytes of an ICO file; empty or invalid bytes give the
  // system's stock application icon.
  std::vector<uint8_t> icon_ico;
  // Each optional; an unset callback makes its item do nothing. They run
  // on tasks of their own and may run at the same time.
  std::function<void()> on_show;
  std::function<void()> on_sync_now;
  std::function<void()> on_quit;
};

// The texts of the icon and its menu.
struct Labels {
  std::string tooltip;
  std::string show;
  std::string sync;
  std::string quit;

  bool operator==(const Labels&) const = default;
};

// The menu's commands.
enum class Command : int { kShow = 1001, kSyncNow = 1002, kQuit = 1003 };

inline constexpr std::string_view kDefaultTooltip = "Quorel";
inline constexpr std::string_view kDefaultShowLabel = "Open Quorel";
inline constexpr std::string_view kDefaultSyncLabel = "Sync DNS Now";
inline constexpr std::string_view kDefaultQuitLabel = "Quit Quorel";

namespace detail {
class Host;
}

// A started tray. Owned by the caller; destroying it closes it (so it must
// not be destroyed from inside one of its own callbacks; Stop may be called
// from there).
class Instance {
 public:
  explicit Instance(Options options);
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;
  ~Instance();

  // Removes the icon and ends the tray thread, waiting for it. Only the
  // first call acts; without an icon it returns at once.
  void Stop();
  // Stops the tray and waits for the callbacks still running; a command
  // chosen afterwards does nothing. Must not be called from one of the
  // instance's own callbacks.
  void Close();

  // Replaces the menu labels; an empty argument keeps that label. Takes
  // effect the next time the menu opens (Linux: at once). The tooltip stays.
  void SetLabels(std::string_view show, std::string_view sync, std::string_view quit);
  // Replaces the quit label when quit is not empty.
  void SetQuitLabel(std::string_view quit);

  // The effective texts (defaults in place of empty ones).
  Labels labels() const;
  // Whether the icon was shown (the platform tray could be started).
  bool HasIcon() const;
  const Options& options() const { return options_; }

  // Runs the command's callback on a new task, as a click on the menu
  // would; nothing when the callback is unset.
  void Choose(Command command);
  // The labels of the menu the platform shows right now, in order, with ""
  // for the separator; empty without an icon.
  std::vector<std::string> MenuTexts();

  // For Start only.
  void AttachHost(std::unique_ptr<detail::Host> host);

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  void JoinTasks();

  const Options options_;
  mutable std::shared_mutex mu_;
  Labels labels_;

  std::once_flag stop_once_;
  std::unique_ptr<detail::Host> host_;

  std::mutex tasks_mu_;
  std::vector<Task> tasks_;
  bool closed_ = false;  // guarded by tasks_mu_
};

// Creates the instance and shows the icon; returns when the icon is there
// or could not be shown (no notification area, no display): such an
// instance has no icon and its Stop does nothing.
std::unique_ptr<Instance> Start(Options options);

// "en", "zh-CN" or "zh-TW" for a locale tag (zh_TW.UTF-8, zh-Hant-HK...).
std::string NormalizeLocale(std::string_view locale);

// The texts for a locale; controls_service selects the quit label of a
// window that only controls the installed service.
Labels LabelsForLocale(std::string_view locale, bool controls_service);

// The user's interface language as "en", "zh-CN" or "zh-TW".
std::string DetectSystemLocale();
// The same from a Windows language identifier.
std::string LocaleFromLanguageId(uint16_t language_id);
// The same from the POSIX locale variables (LC_ALL, LC_MESSAGES, LANG: the
// first one set and not empty; "C" and "POSIX" are English).
std::string LocaleFromEnvironment(const env::Env& environment);

// The image of an ICO file that suits an icon of the wanted width: the
// offset and size of its bytes within the file and its width.
struct IconImage {
  size_t offset = 0;
  size_t size = 0;
  int width = 0;
  bool operator==(const IconImage&) const = default;
};
// Nothing when the bytes are no ICO or hold no usable image. The nearest
// width wins, an image at least as wide as wanted preferred (a smaller one
// counts 64 further away); on a tie the earlier entry.
std::optional<IconImage> ChooseIconImage(std::span<const uint8_t> ico, int wanted_width);

// UTF-8 as UTF-16 (invalid bytes become U+FFFD).
std::u16string ToUTF16(std::string_view text);
// The tooltip as the notification area holds it: empty when the text holds
// a NUL character, else at most 127 UTF-16 units.
std::u16string TooltipUnits(std::string_view text);
// Whether a menu label can be shown (it holds no NUL character).
bool MenuLabelUsable(std::string_view label);

}  // namespace tray
