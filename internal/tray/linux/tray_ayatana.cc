// The Linux tray: an Ayatana application indicator with a GTK menu, built
// as the module the program opens when it shows a tray (so a headless run
// never loads GTK). GTK objects live on the thread that owns GLib's default
// main context. When a GTK application loop already runs there (the desktop
// window), the icon is built through that loop; otherwise the tray starts a
// thread of its own that takes the default context and runs a loop on it
// until Stop.
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>
#include <array>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "internal/tray/host.h"
#include "internal/tray/tray.h"

namespace tray::detail {

namespace {

// Panels draw indicator icons at 22 to 24 pixels.
constexpr int kIndicatorIconWidth = 24;
constexpr const char* kIconFileName = "quorel-tray.png";
constexpr const char* kStockIconName = "application-x-executable";

bool IsPNG(std::span<const uint8_t> bytes) {
  static constexpr std::array<uint8_t, 8> kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  return bytes.size() >= kSignature.size() &&
         std::equal(kSignature.begin(), kSignature.end(), bytes.begin());
}

// The chosen image of the ICO as a pixbuf: a PNG image directly, a bitmap
// image as a one-entry ICO file.
GdkPixbuf* LoadIcon(std::span<const uint8_t> ico) {
  auto chosen = ChooseIconImage(ico, kIndicatorIconWidth);
  if (!chosen) return nullptr;
  auto image = ico.subspan(chosen->offset, chosen->size);
  std::vector<uint8_t> bytes;
  if (IsPNG(image)) {
    bytes.assign(image.begin(), image.end());
  } else {
    // Header: reserved 0, type 1, one entry; the entry is copied from the
    // original directory with the image moved to offset 22.
    bytes = {0, 0, 1, 0, 1, 0};
    const size_t count = static_cast<size_t>(ico[4]) | (static_cast<size_t>(ico[5]) << 8);
    for (size_t i = 0; i < count; ++i) {
      const size_t at = 6 + 16 * i;
      const uint32_t offset = static_cast<uint32_t>(ico[at + 12]) |
                              (static_cast<uint32_t>(ico[at + 13]) << 8) |
                              (static_cast<uint32_t>(ico[at + 14]) << 16) |
                              (static_cast<uint32_t>(ico[at + 15]) << 24);
      if (offset != chosen->offset) continue;
      bytes.insert(bytes.end(), ico.begin() + static_cast<ptrdiff_t>(at),
                   ico.begin() + static_cast<ptrdiff_t>(at + 12));
      break;
    }
    if (bytes.size() != 18) return nullptr;
    bytes.insert(bytes.end(), {22, 0, 0, 0});
    bytes.insert(bytes.end(), image.begin(), image.end());
  }
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf != nullptr) g_object_ref(pixbuf);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pixbuf;
}

class AyatanaHost final : public Host {
 public:
  explicit AyatanaHost(Instance& instance) : instance_(instance) {}
  ~AyatanaHost() override {
    if (thread_.joinable()) thread_.join();
  }

  bool Start();
  void Stop() override;
  void LabelsChanged() override;
  std::vector<std::string> MenuTexts() override;

 private:
  enum class Outcome { kOwnLoop, kNoDisplay, kForeignLoop };
  struct Entry {
    AyatanaHost* host;
    Command command;
  };

  // Runs fn on the thread that owns the default context and waits for it.
  void OnContext(const std::function<void()>& fn);
  static void Activate(GtkMenuItem* item, gpointer data);

  // Only on the context's thread.
  void Build();
  void Destroy();
  void ApplyLabels();

  Instance& instance_;
  GMainContext* const context_ = g_main_context_default();
  std::thread thread_;
  GMainLoop* loop_ = nullptr;  // set when thread_ runs the loop

  std::mutex mu_;  // orders Stop against label changes and reads
  bool stopped_ = false;

  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::array<GtkWidget*, 3> items_{nullptr, nullptr, nullptr};
  GtkWidget* separator_ = nullptr;
  std::array<Entry, 3> entries_{Entry{this, Command::kShow}, Entry{this, Command::kSyncNow},
                                Entry{this, Command::kQuit}};
  std::string icon_dir_;   // the private folder of the icon file
  std::string icon_file_;  // its absolute path
};

void AyatanaHost::OnContext(const std::function<void()>& fn) {
  if (g_main_context_is_owner(context_)) {
    fn();
    return;
  }
  struct Call {
    const std::function<void()>* fn;
    std::promise<void> done;
  };
  Call call{&fn, {}};
  auto finished = call.done.get_future();
  g_main_context_invoke(
      context_,
      [](gpointer data) -> gboolean {
        auto* c = static_cast<Call*>(data);
        (*c->fn)();
        c->done.set_value();
        return G_SOURCE_REMOVE;
      },
      &call);
  finished.wait();
}

bool AyatanaHost::Start() {
  if (g_main_context_is_owner(context_)) {
    if (!gtk_init_check(nullptr, nullptr)) return false;
    Build();
    return true;
  }
  std::promise<Outcome> ready;
  auto outcome = ready.get_future();
  thread_ = std::thread([this, &ready] {
    if (!g_main_context_acquire(context_)) {
      ready.set_value(Outcome::kForeignLoop);
      return;
    }
    if (!gtk_init_check(nullptr, nullptr)) {
      g_main_context_release(context_);
      ready.set_value(Outcome::kNoDisplay);
      return;
    }
    loop_ = g_main_loop_new(context_, FALSE);
    Build();
    ready.set_value(Outcome::kOwnLoop);
    g_main_loop_run(loop_);
    g_main_loop_unref(loop_);
    g_main_context_release(context_);
  });
  switch (outcome.get()) {
    case Outcome::kOwnLoop:
      return true;
    case Outcome::kNoDisplay:
      thread_.join();
      return false;
    case Outcome::kForeignLoop:
      thread_.join();
      OnContext([this] { Build(); });
      return true;
  }
  return false;
}

void AyatanaHost::Stop() {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  stopped_ = true;
  OnContext([this] {
    Destroy();
    if (loop_ != nullptr) g_main_loop_quit(loop_);
  });
  if (thread_.joinable()) thread_.join();
}

void AyatanaHost::LabelsChanged() {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  OnContext([this] { ApplyLabels(); });
}

std::vector<std::string> AyatanaHost::MenuTexts() {
  std::lock_guard lock(mu_);
  std::vector<std::string> texts;
  if (stopped_) return texts;
  OnContext([this, &texts] {
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu_));
    for (GList* c = children; c != nullptr; c = c->next) {
      auto* widget = GTK_WIDGET(c->data);
      if (!gtk_widget_get_visible(widget)) continue;
      if (GTK_IS_SEPARATOR_MENU_ITEM(widget)) {
        texts.emplace_back();
        continue;
      }
      const gchar* label = gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
      texts.emplace_back(label != nullptr ? label : "");
    }
    g_list_free(children);
  });
  return texts;
}

void AyatanaHost::Activate(GtkMenuItem* /*item*/, gpointer data) {
  auto* entry = static_cast<Entry*>(data);
  entry->host->instance_.Choose(entry->command);
}

void AyatanaHost::Build() {
  const Labels labels = instance_.labels();
  const auto& ico = instance_.options().icon_ico;
  // The icon is named by the absolute path of a PNG file in a private
  // folder (mode 0700), which both the indicator host and the library's own
  // fallback icon (without a host) load as a file. No icon theme path is
  // set: with one, that fallback reads past the end of the theme's search
  // path list and may crash the process.
  const char* icon = kStockIconName;
  if (GdkPixbuf* pixbuf = LoadIcon(ico); pixbuf != nullptr) {
    if (gchar* dir = g_dir_make_tmp("quorel-tray-XXXXXX", nullptr); dir != nullptr) {
      gchar* absolute = g_canonicalize_filename(dir, nullptr);
      icon_dir_ = absolute;
      g_free(absolute);
      g_free(dir);
      const std::string file = icon_dir_ + "/" + kIconFileName;
      if (gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr)) {
        icon_file_ = file;
        icon = icon_file_.c_str();
      }
    }
    g_object_unref(pixbuf);
  }
  indicator_ = app_indicator_new("quorel", icon, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (MenuLabelUsable(labels.tooltip)) {
    app_indicator_set_icon_full(indicator_, icon, labels.tooltip.c_str());
    app_indicator_set_title(indicator_, labels.tooltip.c_str());
  }

  menu_ = gtk_menu_new();
  g_object_ref_sink(menu_);
  for (size_t i = 0; i < items_.size(); ++i) {
    items_[i] = gtk_menu_item_new_with_label("");
    g_signal_connect(items_[i], "activate", G_CALLBACK(&AyatanaHost::Activate), &entries_[i]);
    if (i == 2) {
      separator_ = gtk_separator_menu_item_new();
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), separator_);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), items_[i]);
  }
  gtk_widget_show_all(menu_);
  ApplyLabels();
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  // A middle click (the panel's secondary activation) opens the window.
  app_indicator_set_secondary_activate_target(indicator_, items_[0]);
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

void AyatanaHost::ApplyLabels() {
  if (menu_ == nullptr) return;
  const Labels labels = instance_.labels();
  const std::string* texts[3] = {&labels.show, &labels.sync, &labels.quit};
  for (size_t i = 0; i < items_.size(); ++i) {
    const bool usable = MenuLabelUsable(*texts[i]);
    gtk_menu_item_set_label(GTK_MENU_ITEM(items_[i]), usable ? texts[i]->c_str() : "");
    gtk_widget_set_visible(items_[i], usable);
  }
}

void AyatanaHost::Destroy() {
  if (indicator_ != nullptr) {
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
    indicator_ = nullptr;
  }
  if (menu_ != nullptr) {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
    menu_ = nullptr;
  }
  if (!icon_file_.empty()) {
    g_remove(icon_file_.c_str());
    icon_file_.clear();
  }
  if (!icon_dir_.empty()) {
    g_rmdir(icon_dir_.c_str());
    icon_dir_.clear();
  }
}

}  // namespace

}  // namespace tray::detail

// The module's entry: the started host, owned by the caller, or null.
extern "C" __attribute__((visibility("default"))) tray::detail::Host* quorel_tray_start_host(
    tray::Instance& instance) {
  auto host = std::make_unique<tray::detail::AyatanaHost>(instance);
  if (!host->Start()) return nullptr;
  return host.release();
}
