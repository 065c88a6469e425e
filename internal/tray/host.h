// The platform side of a tray: one implementation per system, chosen at
// build time (Win32, Ayatana on Linux, or none).
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace tray {

class Instance;

namespace detail {

class Host {
 public:
  virtual ~Host() = default;
  // Removes the icon and ends the tray thread; waits for it. Called once.
  virtual void Stop() = 0;
  // The instance's menu labels changed.
  virtual void LabelsChanged() = 0;
  // The labels of the menu as shown ("" for the separator).
  virtual std::vector<std::string> MenuTexts() = 0;
};

// Shows the instance's icon; null when it cannot be shown. The host keeps
// a reference to the instance, which outlives it.
std::unique_ptr<Host> StartHost(Instance& instance);

// Where the system's host is built as a module beside the program: its file
// and its entry, which returns a started host owned by the caller, or null.
inline constexpr char kModuleFile[] = "quorel-tray.so";
inline constexpr char kModuleEntry[] = "quorel_tray_start_host";
using ModuleEntry = Host* (*)(Instance& instance);

}  // namespace detail
}  // namespace tray
