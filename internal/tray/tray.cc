#include "internal/tray/tray.h"

#if defined(_WIN32)
#include "internal/winargs/windows/wide.h"
#endif

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "internal/tray/host.h"

namespace tray {

namespace {

std::string OrDefault(std::string_view given, std::string_view fallback) {
  return std::string(given.empty() ? fallback : given);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view TrimBlanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

uint32_t ReadU16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8);
}

uint32_t ReadU32(std::span<const uint8_t> b, size_t at) {
  return ReadU16(b, at) | (ReadU16(b, at + 2) << 16);
}

}  // namespace

Instance::Instance(Options options) : options_(std::move(options)) {
  labels_.tooltip = OrDefault(options_.tooltip, kDefaultTooltip);
  labels_.show = OrDefault(options_.show_label, kDefaultShowLabel);
  labels_.sync = OrDefault(options_.sync_label, kDefaultSyncLabel);
  labels_.quit = OrDefault(options_.quit_label, kDefaultQuitLabel);
}

Instance::~Instance() { Close(); }

void Instance::AttachHost(std::unique_ptr<detail::Host> host) { host_ = std::move(host); }

bool Instance::HasIcon() const { return host_ != nullptr; }

void Instance::Stop() {
  std::call_once(stop_once_, [this] {
    if (host_) host_->Stop();
  });
}

void Instance::Close() {
  Stop();
  {
    std::lock_guard lock(tasks_mu_);
    closed_ = true;
  }
  JoinTasks();
}

void Instance::SetLabels(std::string_view show, std::string_view sync, std::string_view quit) {
  {
    std::unique_lock lock(mu_);
    if (!show.empty()) labels_.show = show;
    if (!sync.empty()) labels_.sync = sync;
    if (!quit.empty()) labels_.quit = quit;
  }
  if (host_) host_->LabelsChanged();
}

void Instance::SetQuitLabel(std::string_view quit) { SetLabels("", "", quit); }

Labels Instance::labels() const {
  std::shared_lock lock(mu_);
  return labels_;
}

std::vector<std::string> Instance::MenuTexts() {
  if (!host_) return {};
  return host_->MenuTexts();
}

void Instance::Choose(Command command) {
  const std::function<void()>* callback = nullptr;
  switch (command) {
    case Command::kShow:
      callback = &options_.on_show;
      break;
    case Command::kSyncNow:
      callback = &options_.on_sync_now;
      break;
    case Command::kQuit:
      callback = &options_.on_quit;
      break;
  }
  if (callback == nullptr || !*callback) return;

  std::lock_guard lock(tasks_mu_);
  if (closed_) return;
  // Finished tasks are joined here so that the list stays short.
  std::erase_if(tasks_, [](Task& t) {
    if (!t.finished->load()) return false;
    t.thread.join();
    return true;
  });
  auto finished = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::thread([callback, finished] {
                          (*callback)();
                          finished->store(true);
                        }),
                        finished});
}

void Instance::JoinTasks() {
  std::vector<Task> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.thread.join();
}

std::unique_ptr<Instance> Start(Options options) {
  auto instance = std::make_unique<Instance>(std::move(options));
  instance->AttachHost(detail::StartHost(*instance));
  return instance;
}

std::string NormalizeLocale(std::string_view locale) {
  std::string s(locale);
  std::replace(s.begin(), s.end(), '_', '-');
  s = Lower(TrimBlanks(s));
  if (auto cut = s.find_first_of(".@"); cut != std::string::npos) s.resize(cut);
  if (s == "zh-tw" || s == "zh-hk" || s == "zh-mo") return "zh-TW";
  if (s.size() >= 7 && s.starts_with("zh-hant")) return "zh-TW";
  if (s == "zh" || s.starts_with("zh-")) return "zh-CN";
  return "en";
}

Labels LabelsForLocale(std::string_view locale, bool controls_service) {
  const std::string normalized = NormalizeLocale(locale);
  if (normalized == "zh-CN") {
    return {"Quorel - 动态 DNS 与节点解析", "打开主界面", "立即同步解析",
            controls_service ? "关闭控制窗口（后台服务继续运行）" : "退出 Quorel"};
  }
  if (normalized == "zh-TW") {
    return {"Quorel - 動態 DNS 與節點解析", "開啟主介面", "立即同步解析",
            controls_service ? "關閉控制視窗（背景服務繼續執行）" : "退出 Quorel"};
  }
  return {"Quorel - Dynamic DNS & Node Routing", "Open Quorel", "Sync DNS Now",
          controls_service ? "Close Window (Service Keeps Running)" : "Quit Quorel"};
}

std::string LocaleFromLanguageId(uint16_t language_id) {
  switch (language_id) {
    case 0x0404:
    case 0x0C04:
    case 0x1404:
      return "zh-TW";
    case 0x0804:
    case 0x1004:
      return "zh-CN";
    default:
      break;
  }
  return (language_id & 0x3FF) == 0x04 ? "zh-CN" : "en";
}

std::string LocaleFromEnvironment(const env::Env& environment) {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto value = environment.Lookup(name);
    if (!value || value->empty()) continue;
    if (*value == "C" || *value == "POSIX" || value->starts_with("C.")) return "en";
    return NormalizeLocale(*value);
  }
  return "en";
}

std::string DetectSystemLocale() {
#if defined(_WIN32)
  return LocaleFromLanguageId(static_cast<uint16_t>(GetUserDefaultUILanguage()));
#else
  return LocaleFromEnvironment(env::OsEnv());
#endif
}

std::optional<IconImage> ChooseIconImage(std::span<const uint8_t> ico, int wanted_width) {
  if (ico.size() <= 5 || ReadU16(ico, 0) != 0 || ReadU16(ico, 2) != 1) return std::nullopt;
  const size_t count = ReadU16(ico, 4);
  if (count == 0 || ico.size() < 6 + 16 * count) return std::nullopt;
  std::optional<IconImage> best;
  int best_distance = 0;
  for (size_t i = 0; i < count; ++i) {
    const size_t entry = 6 + 16 * i;
    const uint64_t size = ReadU32(ico, entry + 8);
    const uint64_t offset = ReadU32(ico, entry + 12);
    if (size == 0 || offset + size > ico.size()) continue;
    const int width = ico[entry] == 0 ? 256 : ico[entry];
    const int distance =
        width >= wanted_width ? width - wanted_width : wanted_width - width + 64;
    if (!best || distance < best_distance) {
      best = IconImage{static_cast<size_t>(offset), static_cast<size_t>(size), width};
      best_distance = distance;
    }
  }
  return best;
}

std::u16string ToUTF16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    uint32_t cp = 0xFFFD;
    size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else {
      size_t need = 0;
      uint32_t min = 0;
      if ((c & 0xE0) == 0xC0) {
        need = 1, cp = c & 0x1F, min = 0x80;
      } else if ((c & 0xF0) == 0xE0) {
        need = 2, cp = c & 0x0F, min = 0x800;
      } else if ((c & 0xF8) == 0xF0) {
        need = 3, cp = c & 0x07, min = 0x10000;
      }
      size_t k = 0;
      while (k < need && i + 1 + k < n && (s[i + 1 + k] & 0xC0) == 0x80) {
        cp = (cp << 6) | (s[i + 1 + k] & 0x3F);
        ++k;
      }
      if (need == 0 || k < need || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        cp = 0xFFFD;
        len = need == 0 ? 1 : std::max<size_t>(1, k + 1);
      } else {
        len = need + 1;
      }
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

std::u16string TooltipUnits(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return {};
  std::u16string units = ToUTF16(text);
  if (units.size() > 127) units.resize(127);
  return units;
}

bool MenuLabelUsable(std::string_view label) { return label.find('\0') == std::string_view::npos; }

}  // namespace tray
